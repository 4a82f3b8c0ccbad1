/*
 * Connects the engine to definitions kept on the Python side: it copies the integer values of
 * OpCode members into a native table and raises ContinueLoop as a Python exception. Both import
 * their module on each call and leave the Python error set on failure.
 */
#include "engine/src/treewalk/opcode_table.hpp"

#include "engine/src/binding/convert.hpp"

namespace ombrel {

using py::Owned;

py::Result<OpCodeTable> load_opcode_table() {
  Owned module = Owned::steal(PyImport_ImportModule("ombrel.semantic.opcode"));
  if (!module) return py::err();
  Owned opcode = Owned::steal(PyObject_GetAttrString(module.get(), "OpCode"));
  if (!opcode) return py::err();
  OpCodeTable table;
  // Writes the field only once the member has been found and converted to a 32-bit integer; the
  // first failure abandons the whole table.
  auto read = [&](std::int32_t& field, const char* name) {
    Owned member = Owned::steal(PyObject_GetAttrString(opcode.get(), name));
    if (!member) return false;
    auto v = py::to_i32(member.get());
    if (!v) return false;
    field = *v;
    return true;
  };
#define OMBREL_OPCODE_READ(field, name) \
  if (!read(table.field, name)) return py::err();
  OMBREL_OPCODE_TABLE(OMBREL_OPCODE_READ)
#undef OMBREL_OPCODE_READ
  return table;
}

// Every path returns with a Python error set, be it the signal or the failure to build it.
py::ErrSet continue_loop_class() {
  Owned module = Owned::steal(PyImport_ImportModule("ombrel.nodes"));
  if (!module) return {};
  Owned cls = Owned::steal(PyObject_GetAttrString(module.get(), "ContinueLoop"));
  if (!cls) return {};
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

namespace ombrel {
#define OMBREL_OPCODE_COUNT(field, name) +1
// Expands to 0 +1 +1 and so on, one per entry, so adding or removing an opcode stops the build
// until this count is changed too.
static_assert(0 OMBREL_OPCODE_TABLE(OMBREL_OPCODE_COUNT) == 66);
#undef OMBREL_OPCODE_COUNT
}  // namespace ombrel
