/*
 * Exposes the unified compiler to Python as a class with two methods, one for whole programs and
 * one for a function body with parameters. Arguments are checked and converted here, then compiled
 * with the state held in the object's record, and wrap turns the resulting code record into a
 * Python object. Programs made of pure IR nodes take the pipeline's compile step instead, while
 * other objects go to the unified compiler as they are.
 */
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

Result<CompilerRecord> make_compiler(const Args&) { return CompilerRecord{}; }

// Returns null with the Python error left set, as the C API expects, when compiling or wrapping
// failed.
PyObject* wrap(py::Result<CodeRef> code) {
  if (!code) return nullptr;
  auto o = code_object_to_py(std::move(*code));
  return o ? *o : nullptr;
}

// The program an `IRNode`, or a list of them, holds (a pipeline's prepared
// program); none for any other node.
std::optional<IR> held_program(PyObject* node) {
  if (IRNodeType::check(node)) return IRNodeType::record(node);
  // An empty list holds no node to tell its form, so it is compiled as a Python object. One item
  // that is not an `IRNode` sends the whole list the same way.
  if (!PyList_Check(node) || PyList_GET_SIZE(node) == 0) return std::nullopt;
  ir::Program program;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(node); ++i) {
    PyObject* item = PyList_GET_ITEM(node, i);
    if (!IRNodeType::check(item)) return std::nullopt;
    program.items.push_back(IRNodeType::record(item));
  }
  return IR(std::move(program));
}

PyObject* compiler_compile(CompilerRecord& r, PyObject*, const Args& a) {
  std::optional<std::string> name;
  if (a[1] && a[1] != Py_None) {
    auto s = a.as<std::string>(1);
    if (!s) return nullptr;
    name = std::move(*s);
  }
  // Pure IR compiles as the pipeline compiles it, so that a debugger's
  // program, and what its `p` evaluates, run as the program runs.
  std::optional<IR> program = held_program(a[0]);
  auto code = program ? compile_ir_to_code(*r.compiler, *program) : r.compiler->compile_module(a[0]);
  // The name is put on the finished record before wrap moves it away; it replaces whatever name
  // the compiler gave.
  if (code && name) (*code)->name = *name;
  return wrap(std::move(code));
}

PyObject* compiler_compile_function(CompilerRecord& r, PyObject*, const Args& a) {
  // A str is itself a sequence, so without this test "ab" would be read as the two parameters a
  // and b.
  if (PyUnicode_Check(a[0]) || !PySequence_Check(a[0]))
    return a.wrong_type(0, py::Conv<py::SequenceArg>::expected(a[0])), nullptr;
  std::vector<std::string> params;
  Py_ssize_t n = PySequence_Size(a[0]);
  if (n < 0) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Owned item = py::Owned::steal(PySequence_GetItem(a[0], i));
    if (!item) return nullptr;
    auto s = a.noted(0, py::to_string(item.get()));
    if (!s) return nullptr;
    params.push_back(std::move(*s));
  }
  auto name = a.as<std::string>(2);
  if (!name) return nullptr;
  std::vector<Value> defaults;
  // The vector holds bare counts that nothing releases by itself, so a failure midway must give
  // back those already taken. Once the vector is moved into compile_function, that function owns
  // them.
  auto drop = [&] {
    for (Value v : defaults) v.decref();
  };
  auto given = a.opt<py::ListArg>(3);
  if (!given) return nullptr;
  if (*given) {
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
      py::method<CompilerClass, "compile(node, name=None)", &compiler_compile, B::Exclusive>(
          "Compile IR to bytecode and return PyCodeObject."),
      py::method<CompilerClass, "compile_function(params, body, name, defaults=None)",
                 &compiler_compile_function, B::Exclusive>("Compile a function body with parameters."),
      {}};
  return defs;
}

void CompilerClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<CompilerClass, &make_compiler>));
}

}  // namespace ombrel
