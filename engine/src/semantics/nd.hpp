// ND helpers both executors use: the arity check, the element-wise ND map
// kernel and the scheduler a context runs ND recursion on.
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
// of its results per element.
py::Result<py::Owned> nd_map_apply(PyObject* data, PyObject* fn);
// The context's `nd_scheduler`, made from its settings and stored when missing.
py::Result<py::Owned> nd_scheduler_of(PyObject* ctx);
// ND recursion of `fn` from `seed` on the context's scheduler, by its mode.
py::Result<py::Owned> run_on_scheduler(PyObject* ctx, PyObject* seed, PyObject* fn);

}  // namespace ombrel
