// The module functions behind internal-error reports.
#pragma once

#include <Python.h>

namespace ombrel {

int add_log_weird_error_py(PyObject* module);
int add_is_weird_log_enabled(PyObject* module);

}  // namespace ombrel
