#pragma once
// `OmbrelMeta` (the writable META namespace of a program) and
// `FrozenNamespace` (the read-only RUNTIME and ND namespaces).
#include <Python.h>

#include <map>
#include <string>

#include "engine/src/binding/class.hpp"

namespace ombrel {

// Sorted by name: every listing of entries is in name order.
using NamespaceEntries = std::map<std::string, py::Owned, std::less<>>;

struct OmbrelMetaRecord {
  NamespaceEntries entries;
};

struct OmbrelMetaClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::OmbrelMeta);
  using Record = OmbrelMetaRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using OmbrelMetaType = py::Class<OmbrelMetaClass>;

struct FrozenNamespaceRecord {
  std::string name;
  NamespaceEntries entries;
};

struct FrozenNamespaceClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::FrozenNamespace);
  using Record = FrozenNamespaceRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using FrozenNamespaceType = py::Class<FrozenNamespaceClass>;

// New namespaces "RUNTIME" (the small-integer limits) and "ND" (the mode
// names); null with the error set.
PyObject* build_runtime_namespace();
PyObject* build_nd_namespace();

int add_build_nd(PyObject* module);
int add_build_runtime(PyObject* module);

}  // namespace ombrel
