// run_debugger: the console debugger on standard input and standard error.
#pragma once

#include <Python.h>

namespace ombrel::debug {

int add_run_debugger(PyObject* module);

}  // namespace ombrel::debug
