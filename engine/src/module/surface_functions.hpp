/*
 * Declares the functions that add the surface functions to the module.
 */
#pragma once

#include <Python.h>

namespace ombrel {

int add_process_input(PyObject* module);
int add_extract_name_from_error(PyObject* module);

}  // namespace ombrel
