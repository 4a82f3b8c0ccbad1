#pragma once
// `ModuleNamespace`: the read-only module object an import of a Python
// module, of `io` or `sys`, or of a package with an export list yields.
#include <Python.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "engine/src/binding/class.hpp"

namespace ombrel {

// The variables of a module whose code runs on (a source module): its
// namespace reads them as they are now and its attribute stores write them,
// as the module's own functions do. Filled by the VM's globals.
struct LiveVariables {
  virtual ~LiveVariables() = default;
  // A new reference; null with the error set, or without one for a name
  // the module does not bind now.
  virtual PyObject* get(const std::string& name) const = 0;
  // False with the error set.
  virtual bool set(const std::string& name, PyObject* value) = 0;
};

struct ModuleNamespaceRecord {
  std::string name;
  // The names it shows; without `live`, their values (fixed once loaded).
  std::unordered_map<std::string, py::Owned> attrs;
  std::shared_ptr<LiveVariables> live;
};

struct ModuleNamespaceClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::ModuleNamespace);
  using Record = ModuleNamespaceRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using ModuleNamespaceType = py::Class<ModuleNamespaceClass>;

// The entry a namespace's attribute read of `name` (`py_name` as a str)
// gives, borrowed, when `o` is a namespace of the exact class over fixed
// values and its type does not answer the name itself; null, with no error
// set, otherwise. The entries never change, so the answer holds while `o`
// lives.
PyObject* module_namespace_entry(PyObject* o, const std::string& name, PyObject* py_name);
// The live variables behind `o` when it is a namespace of the exact class
// over a running module's variables and its type does not answer
// `py_name` itself, and the name is one it shows; null otherwise.
const LiveVariables* module_namespace_live(PyObject* o, const std::string& name, PyObject* py_name);

}  // namespace ombrel
