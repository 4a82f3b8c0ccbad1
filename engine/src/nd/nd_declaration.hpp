// `NDDeclaration`: what a seedless `~~` makes when a context is at hand.
// Calling it with a seed runs the recursion: on the context's scheduler, or
// in the VM's frames for a lambda of the virtual machine.
#pragma once

#include <Python.h>

#include "engine/src/binding/class.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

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
