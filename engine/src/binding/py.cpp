/*
 * Builds Python strings, reads type names and annotates the pending exception. Python errors
 * raised by the helpers' own calls are cleared before they fault, fall back or carry on.
 */
#include "engine/src/binding/py.hpp"

#include "engine/src/binding/fault.hpp"

namespace ombrel::py {

PyObject* new_str(std::string_view s) {
  PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) {
    PyErr_Clear();
    fault("could not create a Python str");
  }
  return o;
}

std::string type_name(PyObject* o) {
  Owned name = Owned::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  // The text belongs to `name`; the return copies it before `name` is released.
  const char* s = PyUnicode_AsUTF8(name.get());
  if (!s) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  return s;
}

void add_note_to_current(const std::string& note) {
  // Taken out of the indicator because the calls below must not run with an exception set.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  Owned text = Owned::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
  if (text) {
    Owned r = Owned::steal(PyObject_CallMethod(exc, "add_note", "O", text.get()));
    if (!r) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);
}

}  // namespace ombrel::py
