/*
 * Resolves package names to engine values at run time, through the Python C API. Both functions
 * import a module and take an attribute from it, and at the first failed step they return with
 * that step's Python error still set.
 */
#include "engine/src/core/opcode_table.hpp"

#include "engine/src/binding/convert.hpp"

namespace ombrel {

using py::Owned;

py::Result<OpCodeTable> load_opcode_table() {
  Owned module = Owned::steal(PyImport_ImportModule("ombrel.semantic.opcode"));
  if (!module) return py::err();
  Owned opcode = Owned::steal(PyObject_GetAttrString(module.get(), "OpCode"));
  if (!opcode) return py::err();
  OpCodeTable table;
  // Index 0 is skipped because IROpCode 0 stands for no operation. Entries that the tree walker
  // does not read keep their initial 0.
  for (int n = 1; n <= kIROpCodeCount; ++n) {
    if (!tree_walker_reads(IROpCode(n))) continue;
    // The names are string literals, so terminated.
    Owned member = Owned::steal(PyObject_GetAttrString(opcode.get(), IR_OP_INFO[n].package_name.data()));
    if (!member) return py::err();
    auto v = py::to_i32(member.get());
    if (!v) return py::err();
    table.numbers[n] = *v;
  }
  return table;
}

py::ErrSet continue_loop_class() {
  Owned module = Owned::steal(PyImport_ImportModule("ombrel.nodes"));
  if (!module) return {};
  Owned cls = Owned::steal(PyObject_GetAttrString(module.get(), "ContinueLoop"));
  if (!cls) return {};
  // The class is called first and the result decides what is raised, so an exception instance
  // keeps its own type and state.
  Owned signal = Owned::steal(PyObject_CallNoArgs(cls.get()));
  if (!signal) return {};
  // Raising gives the interpreter's own TypeError for an object that is no exception.
  if (PyExceptionInstance_Check(signal.get()))
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(signal.get())), signal.get());
  else if (PyExceptionClass_Check(signal.get()))
    PyErr_SetNone(signal.get());
  else
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  return {};
}

}  // namespace ombrel

