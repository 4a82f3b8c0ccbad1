#include "engine/src/vm/compile/compiler_class.hpp"

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/ir/ir_node.hpp"
#include "engine/src/vm/compile/compile_step.hpp"
#include "engine/src/vm/state/py_classes.hpp"

namespace ombrel {

using py::Args;
using py::Result;

namespace {

constexpr std::string_view no_params[] = {""};
constexpr py::Sig new_sig{"Compiler.__new__", std::span(no_params, 0), 0};
Result<CompilerRecord> make_compiler(const Args&) { return CompilerRecord{}; }

PyObject* wrap(py::Result<CodeRef> code) {
  if (!code) return nullptr;
  auto o = code_object_to_py(std::move(*code));
  return o ? *o : nullptr;
}

// The program an `IRNode`, or a list of them, holds (a pipeline's prepared
// program); none for any other node.
std::optional<IR> held_program(PyObject* node) {
  if (IRNodeType::check(node)) return IRNodeType::record(node);
  if (!PyList_Check(node) || PyList_GET_SIZE(node) == 0) return std::nullopt;
  ir::Program program;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(node); ++i) {
    PyObject* item = PyList_GET_ITEM(node, i);
    if (!IRNodeType::check(item)) return std::nullopt;
    program.items.push_back(IRNodeType::record(item));
  }
  return IR(std::move(program));
}

constexpr std::string_view compile_params[] = {"node", "name"};
constexpr py::Sig compile_sig{"Compiler.compile", compile_params, 1};
PyObject* compiler_compile(CompilerRecord& r, PyObject*, const Args& a) {
  std::optional<std::string> name;
  if (a[1] && a[1] != Py_None) {
    auto s = py::noted(py::to_string(a[1]), "name");
    if (!s) return nullptr;
    name = std::move(*s);
  }
  // Pure IR compiles as the pipeline compiles it, so that a debugger's
  // program, and what its `p` evaluates, run as the program runs.
  std::optional<IR> program = held_program(a[0]);
  auto code = program ? compile_ir_to_code(*r.compiler, *program) : r.compiler->compile_module(a[0]);
  if (code && name) (*code)->name = *name;
  return wrap(std::move(code));
}

constexpr std::string_view function_params[] = {"params", "body", "name", "defaults"};
constexpr py::Sig function_sig{"Compiler.compile_function", function_params, 3};
PyObject* compiler_compile_function(CompilerRecord& r, PyObject*, const Args& a) {
  if (PyUnicode_Check(a[0]) || !PySequence_Check(a[0])) {
    (void)py::noted(Result<int>(py::detail::downcast_error(a[0], "Sequence")), "params");
    return nullptr;
  }
  std::vector<std::string> params;
  Py_ssize_t n = PySequence_Size(a[0]);
  if (n < 0) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Owned item = py::Owned::steal(PySequence_GetItem(a[0], i));
    if (!item) return nullptr;
    auto s = py::noted(py::to_string(item.get()), "params");
    if (!s) return nullptr;
    params.push_back(std::move(*s));
  }
  auto name = py::noted(py::to_string(a[2]), "name");
  if (!name) return nullptr;
  std::vector<Value> defaults;
  auto drop = [&] {
    for (Value v : defaults) v.decref();
  };
  if (a[3] && a[3] != Py_None) {
    if (!PyList_Check(a[3])) {
      (void)py::noted(Result<int>(py::detail::downcast_error(a[3], "PyList")), "defaults");
      return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a[3]); ++i) {
      auto v = Value::from_py(PyList_GET_ITEM(a[3], i));
      if (!v) {
        drop();
        std::move(v.error()).restore();
        return nullptr;
      }
      defaults.push_back(*v);
    }
  }
  return wrap(r.compiler->compile_function(params, std::move(defaults), a[1], *name));
}

}  // namespace

PyMethodDef* CompilerClass::methods() {
  using B = py::Borrow;
  static PyMethodDef defs[] = {
      py::def<CompilerClass, compile_sig, &compiler_compile, B::Exclusive>(
          "compile",
          "compile($self, node, name=None)\n--\n\nCompile IR to bytecode and return PyCodeObject."),
      py::def<CompilerClass, function_sig, &compiler_compile_function, B::Exclusive>(
          "compile_function",
          "compile_function($self, params, body, name, defaults=None)\n--\n\nCompile a function body with "
          "parameters."),
      {}};
  return defs;
}

void CompilerClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<CompilerClass, new_sig, &make_compiler>));
}

}  // namespace ombrel
