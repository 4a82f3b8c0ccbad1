// `ModulePolicy`: the Python face of a module policy (frozen: it is never
// changed after construction).
#pragma once

#include <Python.h>

#include "core/src/loader/module_policy.hpp"
#include "engine/src/binding/class.hpp"

namespace ombrel {

struct ModulePolicyClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::ModulePolicy);
  using Record = ModulePolicy;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using ModulePolicyType = py::Class<ModulePolicyClass>;

}  // namespace ombrel
