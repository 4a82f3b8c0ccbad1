#include "engine/src/nd/worker_parts.hpp"

#include <algorithm>

#include "core/src/ir/ir_binary.hpp"
#include "engine/src/value/value.hpp"
#include "engine/src/vm/classes/classes.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/py_interop/convert.hpp"

namespace ombrel {

namespace {

// Names of the methods that change a list, dict or set in place.
constexpr std::string_view MUTATORS[] = {"append", "extend", "insert", "pop", "remove", "clear", "sort", "reverse",
                                         "update", "setdefault", "popitem", "add", "discard", "difference_update",
                                         "intersection_update", "symmetric_difference_update"};

// The name of the struct type a MakeStruct constant declares when the type
// has methods of its own or gets them (from parents or traits); empty
// otherwise.
std::string type_with_methods(const CodeObject& code, uint32_t constant) {
  if (constant >= code.constants.size() || !code.constants[constant].is(ValueTag::Object)) return {};
  py::Owned t = py::Owned::steal(code.constants[constant].to_py());
  if (!t || !PyTuple_Check(t.get()) || PyTuple_GET_SIZE(t.get()) < 1 || !PyUnicode_Check(PyTuple_GET_ITEM(t.get(), 0))) {
    PyErr_Clear();
    return {};
  }
  for (Py_ssize_t i = 3; i < PyTuple_GET_SIZE(t.get()); ++i) {
    Py_ssize_t n = PyObject_Length(PyTuple_GET_ITEM(t.get(), i));
    if (n < 0) PyErr_Clear();
    if (n > 0) return PyUnicode_AsUTF8(PyTuple_GET_ITEM(t.get(), 0));
  }
  return {};
}

// The names `code` and the functions written inside it read, whether it
// may change a container in place, and the first struct type with methods
// it declares. False when code nested deeper than this walk goes was left
// out: then any name may be read.
bool collect_names(const CodeObject& code, FrozenFunction& out, int depth) {
  out.global_reads.insert(out.global_reads.end(), code.names.begin(), code.names.end());
  for (const auto& ins : code.bytecode) {
    if (ins.op == bytecode::VmOpcode::SetItem || ins.op == bytecode::VmOpcode::SetAttr) out.may_mutate = true;
    if (ins.op == bytecode::VmOpcode::MakeStruct && out.type_with_methods.empty())
      out.type_with_methods = type_with_methods(code, ins.arg);
  }
  for (const std::string& n : code.names)
    if (std::find(std::begin(MUTATORS), std::end(MUTATORS), n) != std::end(MUTATORS)) out.may_mutate = true;
  bool whole = true;
  for (Value c : code.constants) {
    if (!c.is(ValueTag::Object)) continue;
    py::Owned o = py::Owned::steal(c.to_py());
    if (!o) {
      PyErr_Clear();
      continue;
    }
    if (CodeRef inner = CodeObjectType::check(o.get()) ? code_of(o.get()) : CodeRef())
      whole = depth < 64 && collect_names(*inner, out, depth + 1) && whole;
  }
  return whole;
}

}  // namespace

bool is_mutable_container(Value value) {
  // A struct instance's fields change through SetAttr.
  if (value.is(ValueTag::Struct)) return true;
  if (!value.is(ValueTag::Object)) return false;
  py::Owned o = py::Owned::steal(value.to_py());
  if (!o) {
    PyErr_Clear();
    return false;
  }
  return PyList_Check(o.get()) || PyDict_Check(o.get()) || PySet_Check(o.get()) || PyByteArray_Check(o.get()) ||
         is_proxy_class(Py_TYPE(o.get()));
}

bool is_function_itself(Value value, PyObject* function) {
  py::Owned mine = py::Owned::steal(value.to_py());
  if (!mine) {
    PyErr_Clear();
    return false;
  }
  if (mine.get() == function) return true;
  auto a = vm_callee_of(mine.get());
  auto b = vm_callee_of(function);
  return a && b && a->code == b->code && a->closure == b->closure;
}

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
  const bool names_whole = collect_names(*code, out, 0);
  if (const NativeScopeRef& scope = (*g)->closure) {
    for (const auto& [name, value] : scope->captured) {
      // What the enclosing function holds and this one never reads stays
      // here: a local that cannot be frozen must not keep the work from
      // the workers.
      if (names_whole &&
          std::find(out.global_reads.begin(), out.global_reads.end(), name) == out.global_reads.end())
        continue;
      if (out.may_mutate && is_mutable_container(value)) return std::nullopt;
      auto frozen = value.to_frozen();
      if (!frozen) {
        // A named function's scope holds the function itself: left out of
        // the task, or no named function could reach a worker.
        if (is_function_itself(value, function)) {
          out.self_name = name;
          continue;
        }
        return std::nullopt;
      }
      out.captured.emplace_back(name, std::move(*frozen));
    }
  }
  return out;
}

namespace {
// `wrapped` with the encoding of the text `marker` replaced by `body`'s
// encoded form (past its leading 1): the binary form encodes every node in
// place, so a body can stand where a marker was written. Empty when the
// marker is not found.
std::string spliced(const std::vector<std::uint8_t>& wrapped, const std::string& marker, const std::string& body) {
  std::vector<std::uint8_t> hole = encode_ir_binary(make_string(marker));
  auto at = std::search(wrapped.begin(), wrapped.end(), hole.begin(), hole.end());
  if (at == wrapped.end()) return {};
  std::string out(wrapped.begin(), at);
  out.append(body, 1);
  out.append(at + std::ptrdiff_t(hole.size()), wrapped.end());
  return out;
}
}  // namespace

std::string self_binding_body(const std::string& body, const std::string& name, const std::vector<std::string>& params) {
  if (body.empty() || body[0] != 1) return {};
  // The original body goes in where this text's encoding stands: the
  // binary form encodes every node in place.
  const std::string marker = std::string("\x01ombrel task body ") + name;
  std::vector<IR> param_list, args;
  for (const std::string& p : params) {
    param_list.push_back(IR(ir::List{{make_string(p)}}));
    args.push_back(make_ref(p));
  }
  IR lambda = make_op(IROpCode::OpLambda, {IR(ir::List{std::move(param_list)}), make_string(marker)});
  IR bind = make_op(IROpCode::SetLocals, {IR(ir::Tuple{{make_ref(name)}}), std::move(lambda), IR(ir::Bool{false})});
  IR block = make_op(IROpCode::OpBlock, {std::move(bind), make_call(make_ref(name), std::move(args))});
  return spliced(encode_function_body(block), marker, body);
}

std::string module_binding_body(const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& modules) {
  if (body.empty() || body[0] != 1) return {};
  // As in `self_binding_body`: the original body goes in where a marker's
  // encoding stands.
  const std::string marker = "\x01ombrel task body with modules";
  std::vector<IR> statements;
  for (const auto& [name, module] : modules) {
    IR imported = make_call(make_ref("import"), {make_string(module)});
    statements.push_back(
        make_op(IROpCode::SetLocals, {IR(ir::Tuple{{make_ref(name)}}), std::move(imported), IR(ir::Bool{false})}));
  }
  statements.push_back(make_string(marker));
  return spliced(encode_function_body(make_op(IROpCode::OpBlock, std::move(statements))), marker, body);
}

HostResult<py::Owned> collect_future_results(std::span<PyObject* const> items, std::string_view form,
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
  static PyObject* result_name = nullptr;
  if (!py::interned(result_name, "result")) return std::unexpected(VmError::runtime_from_display(PyError::fetch()));
  for (size_t i = 0; i < futures.size(); ++i) {
    py::Owned answer = py::Owned::steal(PyObject_CallMethodNoArgs(futures[i].get(), result_name));
    // An item's own error keeps its kind and is named by its item, as it
    // would be in this process.
    if (!answer) {
      VmError e = vm_error_from_pyerr();
      name_nd_item(e, form, i);
      return std::unexpected(std::move(e));
    }
    if (PyList_Append(list.get(), answer.get()) < 0)
      return std::unexpected(VmError::runtime_from_display(PyError::fetch()));
  }
  return list;
}

}  // namespace ombrel
