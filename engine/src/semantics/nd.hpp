// The tree-walker's ND helpers shared with the hosts: the element-wise ND
// map kernel, the scheduler a context runs ND recursion on, and declarations.
#pragma once

#include <Python.h>

#include "engine/src/binding/class.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

// The function's result for a scalar `data`, else a list (tuple for a tuple)
// of its results per element.
py::Result<py::Owned> nd_map_apply(PyObject* data, PyObject* fn);
// The context's `nd_scheduler`, made from its settings and stored when missing.
py::Result<py::Owned> nd_scheduler_of(PyObject* ctx);
// ND recursion of `fn` from `seed` on the context's scheduler, by its mode.
py::Result<py::Owned> run_on_scheduler(PyObject* ctx, PyObject* seed, PyObject* fn);

struct NDDeclarationRecord {
  py::Owned function;
  py::Owned context;
};

// A seedless `~~`: calling it with a seed runs the recursion.
struct NDDeclarationClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::NDDeclaration);
  using Record = NDDeclarationRecord;
  static void slots(std::vector<PyType_Slot>& s);
};
using NDDeclarationType = py::Class<NDDeclarationClass>;

py::Result<py::Owned> nd_declaration(PyObject* fn, PyObject* ctx);

}  // namespace ombrel
