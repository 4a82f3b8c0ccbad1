#pragma once
// `OmbrelMethod` (a descriptor over a function) and `BoundOmbrelMethod` (a
// function with its instance prepended on every call).
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/binding/class.hpp"

namespace ombrel {

struct OmbrelMethodRecord {
  py::Owned func;
};

struct OmbrelMethodClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::OmbrelMethod);
  using Record = OmbrelMethodRecord;
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using OmbrelMethodType = py::Class<OmbrelMethodClass>;

struct BoundOmbrelMethodRecord {
  std::optional<std::string> source;      // the struct that supplied it (super only)
  std::optional<uint32_t> registry_handle;  // a plain number: no count held
  py::Owned func;
  py::Owned instance;
};

struct BoundOmbrelMethodClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::BoundOmbrelMethod);
  using Record = BoundOmbrelMethodRecord;
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using BoundOmbrelMethodType = py::Class<BoundOmbrelMethodClass>;

// A new bound method, or null with the error set.
PyObject* make_bound_method(std::optional<std::string> source, std::optional<uint32_t> handle, PyObject* func,
                            PyObject* instance);

}  // namespace ombrel
