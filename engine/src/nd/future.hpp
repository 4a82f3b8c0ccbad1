// `NDState` and `NDFuture`: the record of one ND computation that the
// package's Python code drives (state, result or exception, a dependency
// graph between futures). Nothing here runs work; every transition is a call.
#pragma once

#include <Python.h>

#include <cstdint>

#include "engine/src/binding/class.hpp"
#include "engine/src/binding/enum_class.hpp"

namespace ombrel {

enum class NdFutureState : std::uint8_t { Pending = 0, Running = 1, Completed = 2, Failed = 3 };

struct NDStateClass : py::SimpleEnum<NDStateClass> {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::NDState);
  static constexpr py::EnumMember members[] = {{"PENDING", 0}, {"RUNNING", 1}, {"COMPLETED", 2}, {"FAILED", 3}};
  static void slots(std::vector<PyType_Slot>& s);
};
using NDStateType = py::Class<NDStateClass>;

struct NDFutureRecord {
  std::uint8_t state = 0;
  py::Owned value;
  py::Owned exception;
  py::Owned task;
  py::Owned py_future;
  py::Owned dependencies;  // a Python list, shared by reference
  py::Owned dependents;
};

struct NDFutureClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::NDFuture);
  using Record = NDFutureRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using NDFutureType = py::Class<NDFutureClass>;

}  // namespace ombrel
