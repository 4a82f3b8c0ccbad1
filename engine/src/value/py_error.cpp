#include "engine/src/value/py_error.hpp"

#include <Python.h>

#include "engine/src/binding/py.hpp"

namespace ombrel {

PyError PyError::fetch() { return PyError(PyErr_GetRaisedException()); }

void PyError::restore() && { PyErr_SetRaisedException(std::exchange(exc_, nullptr)); }

std::string PyError::display() const {
  std::string text;
  if (PyObject* qual = PyType_GetQualName(Py_TYPE(exc_))) {
    if (const char* q = PyUnicode_AsUTF8(qual)) text = q;
    Py_DECREF(qual);
  }
  PyErr_Clear();
  PyObject* str = PyObject_Str(exc_);
  const char* s = str ? PyUnicode_AsUTF8(str) : nullptr;
  if (s) text += std::string(": ") + s;
  else text += ": <exception str() failed>";
  Py_XDECREF(str);
  PyErr_Clear();
  return text;
}

PyError::~PyError() {
  if (exc_) py::decref(exc_);
}

}  // namespace ombrel
