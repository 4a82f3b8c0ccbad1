// `HotLoopDetector`: the Python face of the JIT's hot-loop detector.
#pragma once

#include <Python.h>

#include "vm/src/jit/record/detector.hpp"
#include "engine/src/binding/class.hpp"

namespace ombrel {

struct HotLoopDetectorClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::HotLoopDetector);
  using Record = jit::HotLoopDetector;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using HotLoopDetectorType = py::Class<HotLoopDetectorClass>;

}  // namespace ombrel
