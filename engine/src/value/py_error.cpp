#include "engine/src/value/py_error.hpp"

#include <Python.h>

#include "engine/src/binding/py.hpp"

namespace ombrel {

PyError PyError::fetch() { return PyError(PyErr_GetRaisedException()); }

void PyError::restore() && { PyErr_SetRaisedException(std::exchange(exc_, nullptr)); }

PyError::~PyError() {
  if (exc_) py::decref(exc_);
}

}  // namespace ombrel
