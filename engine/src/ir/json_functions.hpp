// The module functions that expose the IR's JSON forms to Python.
#pragma once

#include <Python.h>

namespace ombrel {

// One adder per function, in registration order.
int add_ir_to_json(PyObject* module);
int add_ir_to_json_pretty(PyObject* module);
int add_ir_to_json_compact(PyObject* module);
int add_ir_to_json_compact_pretty(PyObject* module);
int add_ir_from_json(PyObject* module);

}  // namespace ombrel
