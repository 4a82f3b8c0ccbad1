// The bridge between IR trees and the Python node objects of the package:
// `python_to_ir` reads node-like objects, literals and IRNode wrappers into a
// tree; `ir_to_python_nodes` builds `ombrel.nodes` objects from a tree. The
// two are not inverses (Call and Slice come back as Op, Identifier as str).
#pragma once

#include <Python.h>

#include <cstddef>

#include "core/src/ir/ir.hpp"
#include "core/src/ir/ir_json.hpp"
#include "engine/src/binding/py.hpp"

namespace ombrel {

// How deeply Python objects may nest in one conversion: every tree the JSON
// reader admits (it opens at most three containers per level), and a cycle
// (a list that holds itself) ends here instead of exhausting the stack.
inline constexpr std::size_t kMaxPythonIrDepth = kIrJsonMaxOpen / 3;
// Native stack kept free below the deepest conversion frame: enough for a
// Python call made from there (a repr, an attribute read).
inline constexpr std::size_t kConversionStackReserve = 64 * 1024;

// Fails with Python's own error, or ValueError
// "Cannot convert Python object to IR: {repr}".
py::Result<IR> python_to_ir(PyObject* obj);

// A new reference; the first failure anywhere is the result.
PyObject* ir_to_python_nodes(IR tree);

}  // namespace ombrel
