// Small helpers shared by the executor's operations.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/py.hpp"

namespace ombrel::reg {

using py::Owned;
using py::Result;
using Evaluated = Result<Owned>;

// A new reference as a value; nullptr means the Python error is set.
inline Evaluated steal(PyObject* o) {
  if (!o) return py::err();
  return Owned::steal(o);
}
inline Evaluated new_ref(PyObject* o) { return Owned::borrow(o); }
inline Evaluated none_value() { return Owned::borrow(Py_None); }
inline Evaluated boolean(bool b) { return Owned::borrow(b ? Py_True : Py_False); }

// Drops the current error where the executor discards failures; errors that
// are not `Exception`s (KeyboardInterrupt, SystemExit, engine faults) stay
// set and the caller must pass them on. True when the error was dropped.
inline bool discard() {
  if (!PyErr_Occurred()) return true;
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return true;
  }
  return false;
}

// The exception currently raised, held while the caller looks at it.
struct Raised {
  Owned exc;
  Raised() : exc(Owned::steal(PyErr_GetRaisedException())) {}
  Evaluated again() {
    PyErr_SetRaisedException(exc.release());
    return py::err();
  }
};

// Interned attribute names, made once per process.
struct Names {
  PyObject *locals, *globals, *result, *ident, *args, *kwargs, *tail, *start_byte, *func, *value, *target,
      *op, *operand, *is_filter, *pass_context, *tco_enabled, *pending_super, *items, *get, *contains, *set_,
      *depth, *token, *frame_names, *push_scope, *pop_scope, *push_capture, *struct_mro, *is_pure, *name,
      *pure_functions, *add, *params, *vm_code, *nargs, *nd_scheduler, *nd_workers, *nd_mode, *nd_memoize,
      *mode, *closure_scope, *defining_token;
};
const Names& names();

// An attribute that is often missing: empty when absent (no exception is
// made for that); an error only for a failing lookup.
inline Evaluated optional_attr(PyObject* o, PyObject* name) {
  PyObject* r = nullptr;
  if (PyObject_GetOptionalAttr(o, name, &r) < 0) return py::err();
  return Owned::steal(r);
}

// Truth of an optional attribute: `absent` when missing; failures of the
// lookup or of the truth test count as `absent` too (dropped), except errors
// that are not `Exception`s.
inline Result<bool> optional_flag(PyObject* o, PyObject* name, bool absent) {
  auto v = optional_attr(o, name);
  if (!v) return discard() ? Result<bool>(absent) : Result<bool>(py::err());
  if (!*v) return absent;
  int t = PyObject_IsTrue(v->get());
  if (t < 0) return discard() ? Result<bool>(absent) : Result<bool>(py::err());
  return t > 0;
}

// Attribute read that returns a value.
inline Evaluated attr(PyObject* o, PyObject* name) { return steal(PyObject_GetAttr(o, name)); }

// The type name as a str view valid while the type lives ("int", "Op").
std::string_view type_name(PyTypeObject* t);
inline std::string_view type_name(PyObject* o) { return type_name(Py_TYPE(o)); }

// TypeError "'{}' object is not an instance of '{}'" (None: "'None' is not an instance of '{}'").
std::unexpected<py::ErrSet> not_instance(PyObject* o, const char* type);
Evaluated type_error(const std::string& msg);
Evaluated value_error(const std::string& msg);

// Raises `module.cls(message)`; the import or construction error otherwise.
Evaluated raise_package_error(const char* module, const char* cls, const std::string& message);
// A package module by name: the one in sys.modules when it is loaded,
// otherwise imported now. Returns a new reference or nullptr (error set).
PyObject* import_module(const char* name);
// An attribute of a package module, looked up at every call.
PyObject* module_attr(const char* module, const char* name);

// Raises an exception instance as it is; TypeError for any other object.
Evaluated raise_instance(PyObject* e);
// A new instance of `module.cls(*args)`.
Evaluated package_object(const char* module, const char* cls, PyObject* args);

// The items of an iterable, each converted to str (the conversion's TypeError otherwise).
Result<std::vector<std::string>> str_items(PyObject* iterable);

// The instance dict of an exception whose type defines nothing under `name`,
// where an attribute of that name lives: reading or writing it there is what
// the generic attribute access would do, without the descriptor search.
// Null when the attribute must go the generic way.
inline PyObject* exception_attr_dict(PyObject* e, PyObject* name) {
  if (!PyExceptionInstance_Check(e)) return nullptr;
  PyObject* dict = reinterpret_cast<PyBaseExceptionObject*>(e)->dict;
  if (!dict || !PyDict_CheckExact(dict) || _PyType_Lookup(Py_TYPE(e), name)) return nullptr;
  return dict;
}

// Python's texts for a division by zero where the VM's own differ
// ("integer modulo by zero", "float division by zero", "complex division by
// zero"): the pending ZeroDivisionError, when it is exactly one of those,
// takes the VM's text instead, so that both executors say one thing.
void use_vm_zero_division_text();

// Python truth; -1 with an error set.
inline int truth(PyObject* o) { return PyObject_IsTrue(o); }

// The UTF-8 text of a str; nullopt (error set) otherwise.
Result<std::string_view> utf8(PyObject* s);

}  // namespace ombrel::reg
