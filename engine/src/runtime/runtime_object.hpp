// `OmbrelRuntime`: the object programs of the tree-walking mode see as
// `ombrel`, reading the pragma state and the loaded extensions live.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "engine/src/binding/class.hpp"

namespace ombrel {

struct RuntimeRecord {
  std::vector<std::string> modules;  // in first-recorded order, no duplicates
  py::Owned pragma_context;          // a PragmaContext, or empty
  py::Owned context;                 // any object once set (None included)
  bool context_set = false;
};

struct OmbrelRuntimeClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::OmbrelRuntime);
  using Record = RuntimeRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};

int add_pragma_directives(PyObject* module);

}  // namespace ombrel
