/*
 * Moves a raised Python exception between the thread state and an owning object, and renders it as
 * text.
 */
#include "engine/src/value/py_error.hpp"

#include <Python.h>

#include "engine/src/binding/py.hpp"

namespace ombrel {

PyError PyError::fetch() { return PyError(PyErr_GetRaisedException()); }

// The call steals the reference, so exc_ becomes null and the destructor releases nothing.
void PyError::restore() && { PyErr_SetRaisedException(std::exchange(exc_, nullptr)); }

std::string PyError::type_name() const {
  std::string text;
  if (PyObject* qual = PyType_GetQualName(Py_TYPE(exc_))) {
    if (const char* q = PyUnicode_AsUTF8(qual)) text = q;
    Py_DECREF(qual);
  }
  PyErr_Clear();
  return text;
}

std::string PyError::message() const {
  PyObject* str = PyObject_Str(exc_);
  const char* s = str ? PyUnicode_AsUTF8(str) : nullptr;
  // Copied before the decref below, since s points into the string object's own buffer.
  std::string text = s ? s : "<exception str() failed>";
  Py_XDECREF(str);
  PyErr_Clear();
  return text;
}

std::string PyError::display() const { return type_name() + ": " + message(); }

PyError::~PyError() {
  if (exc_) py::decref(exc_);
}

}  // namespace ombrel
