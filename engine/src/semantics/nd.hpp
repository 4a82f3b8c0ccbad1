// ND helpers both executors use: the arity check and the element-wise ND map
// kernel.
#pragma once

#include <Python.h>

#include "engine/src/binding/py.hpp"

namespace ombrel {

// OmbrelTypeError unless `fn` declares `count` parameters (when that can be
// found); `symbol` names the operator in the message.
py::Result<void> check_nd_arity(PyObject* fn, long count, const char* symbol);
// The empty topology marker of a bare `~~` or `~>`.
py::Result<py::Owned> empty_topos();
// The function's result for a scalar `data`, else a list (tuple for a tuple)
// of its results per element. When the function fails on an element,
// `failed_item` (if given) receives that element's index.
py::Result<py::Owned> nd_map_apply(PyObject* data, PyObject* fn, size_t* failed_item = nullptr);

}  // namespace ombrel
