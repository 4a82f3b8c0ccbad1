#include "engine/src/vm/host/worker_parts.hpp"

#include "engine/src/value/value.hpp"
#include "engine/src/vm/frame/classes.hpp"
#include "engine/src/vm/frame/native_scope.hpp"

namespace ombrel {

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
  for (size_t i = 0; i < code->nargs && i < code->varnames.size(); ++i) out.params.push_back(code->varnames[i]);
  if (const NativeScopeRef& scope = (*g)->closure) {
    for (const auto& [name, value] : scope->captured) {
      auto frozen = value.to_frozen();
      if (!frozen) return std::nullopt;
      out.captured.emplace_back(name, std::move(*frozen));
    }
  }
  return out;
}

HostResult<py::Owned> collect_future_results(std::span<PyObject* const> items,
                                             const std::function<HostResult<py::Owned>(PyObject*)>& submit) {
  std::vector<py::Owned> futures;
  futures.reserve(items.size());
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
    if (!answer || PyList_Append(list.get(), answer.get()) < 0)
      return std::unexpected(VmError::runtime_from_display(PyError::fetch()));
  }
  return list;
}

}  // namespace ombrel
