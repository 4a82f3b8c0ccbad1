#include "engine/src/value/py_error.hpp"

#include <Python.h>

namespace ombrel {

PyError PyError::fetch() { return PyError(PyErr_GetRaisedException()); }

void PyError::restore() && { PyErr_SetRaisedException(std::exchange(exc_, nullptr)); }

PyError::~PyError() { Py_XDECREF(exc_); }

}  // namespace ombrel
