#pragma once
// `ModuleNamespace`: the read-only module object an import of a Python
// module, of `io` or `sys`, or of a package with an export list yields.
#include <Python.h>

#include <string>
#include <unordered_map>

#include "engine/src/binding/class.hpp"

namespace ombrel {

struct ModuleNamespaceRecord {
  std::string name;
  std::unordered_map<std::string, py::Owned> attrs;
};

struct ModuleNamespaceClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::ModuleNamespace);
  using Record = ModuleNamespaceRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using ModuleNamespaceType = py::Class<ModuleNamespaceClass>;

// The entry a namespace's attribute read of `name` (`py_name` as a str)
// gives, borrowed, when `o` is a namespace of the exact class and its type
// does not answer the name itself; null, with no error set, otherwise. The
// entries never change, so the answer holds while `o` lives.
PyObject* module_namespace_entry(PyObject* o, const std::string& name, PyObject* py_name);

}  // namespace ombrel
