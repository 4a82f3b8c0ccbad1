/*
 * Prepares a VM function for a worker process and gathers the answers of work submitted to
 * futures. Extraction copies the body, parameter names and frozen closure out of a borrowed
 * function, and walks its nested code objects for the names they use. Anything that cannot be
 * carried over gives an empty result with the Python error cleared, so the caller can choose
 * another route. Gathering does report errors, and stops at the first one.
 */
#include "engine/src/vm/host/worker_parts.hpp"

#include "engine/src/value/value.hpp"
#include "engine/src/vm/frame/classes.hpp"
#include "engine/src/vm/frame/native_scope.hpp"
#include "engine/src/vm/py_interop/convert.hpp"

namespace ombrel {

namespace {

// Names are appended before the depth test, so code at depth 65 still adds its own while its
// constants are not searched. Duplicates are kept.
void collect_names(const CodeObject& code, std::vector<std::string>& out, int depth) {
  out.insert(out.end(), code.names.begin(), code.names.end());
  if (depth > 64) return;
  for (Value c : code.constants) {
    if (!c.is(ValueTag::Object)) continue;
    py::Owned o = py::Owned::steal(c.to_py());
    if (!o) {
      PyErr_Clear();
      continue;
    }
    // The type check must come before code_of; a constant of another kind gives an empty CodeRef
    // and is passed over.
    if (CodeRef inner = CodeObjectType::check(o.get()) ? code_of(o.get()) : CodeRef()) collect_names(*inner, out, depth + 1);
  }
}

}  // namespace

std::optional<FrozenFunction> extract_vm_function(PyObject* function) {
  if (!VMFunctionType::check(function)) return std::nullopt;
  auto g = VMFunctionType::try_borrow(function);
  if (!g) {
    PyErr_Clear();
    return std::nullopt;
  }
  CodeRef code = code_of((*g)->code.get());
  if (!code || !code->body_ir || code->body_ir->empty()) return std::nullopt;
  FrozenFunction out;
  out.body = *code->body_ir;
  // Both bounds matter: with nargs 3 and two varnames, only two parameters are copied.
  for (size_t i = 0; i < code->nargs && i < code->varnames.size(); ++i) out.params.push_back(code->varnames[i]);
  collect_names(*code, out.global_reads, 0);
  if (const NativeScopeRef& scope = (*g)->closure) {
    for (const auto& [name, value] : scope->captured) {
      auto frozen = value.to_frozen();
      if (!frozen) {
        // A named function's scope holds the function itself: left out of
        // the task, or no named function could reach a worker.
        py::Owned self = py::Owned::steal(value.to_py());
        if (!self) PyErr_Clear();
        // Compared by identity, so another function that fails to freeze still refuses the whole
        // extraction, as does a failed conversion, which leaves self null.
        if (self.get() == function) continue;
        return std::nullopt;
      }
      out.captured.emplace_back(name, std::move(*frozen));
    }
  }
  return out;
}

HostResult<py::Owned> collect_future_results(std::span<PyObject* const> items,
                                             const std::function<HostResult<py::Owned>(PyObject*)>& submit) {
  std::vector<py::Owned> futures;
  futures.reserve(items.size());
  // Everything is submitted before a result is asked for; merging the two loops would make each
  // item wait for the one before it.
  for (PyObject* item : items) {
    auto future = submit(item);
    if (!future) return std::unexpected(std::move(future.error()));
    futures.push_back(std::move(*future));
  }
  py::Owned list = py::Owned::steal(PyList_New(0));
  if (!list) return std::unexpected(VmError::runtime_from_display(PyError::fetch()));
  static PyObject* const result_name = PyUnicode_InternFromString("result");
  for (const py::Owned& future : futures) {
    py::Owned answer = py::Owned::steal(PyObject_CallMethodNoArgs(future.get(), result_name));
    // An item's own error keeps its kind, as it would in this process.
    if (!answer) return std::unexpected(vm_error_from_pyerr());
    // PyList_Append takes its own reference, so answer still releases the one it holds.
    if (PyList_Append(list.get(), answer.get()) < 0)
      return std::unexpected(VmError::runtime_from_display(PyError::fetch()));
  }
  return list;
}

}  // namespace ombrel
