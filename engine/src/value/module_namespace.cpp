#include "engine/src/value/module_namespace.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Args;
using py::Owned;

namespace {

// std::string compares by unsigned bytes, so this is UTF-8 byte order.
std::vector<std::string> sorted_names(const ModuleNamespaceRecord& r) {
  std::vector<std::string> names;
  names.reserve(r.attrs.size());
  for (const auto& [k, v] : r.attrs) names.push_back(k);
  std::sort(names.begin(), names.end());
  return names;
}

py::Result<ModuleNamespaceRecord> make(const Args& a) {
  auto name = a.as<std::string>(0);
  if (!name) return py::err();
  return ModuleNamespaceRecord{std::move(*name), {}};
}

PyObject* dir(const ModuleNamespaceRecord& r, PyObject*) {
  std::vector<std::string> names = sorted_names(r);
  Owned list = Owned::steal(PyList_New(Py_ssize_t(names.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* s = py::new_str(names[i]);
    if (!s) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), s);
  }
  return list.release();
}

PyObject* repr(const ModuleNamespaceRecord& r, PyObject*) {
  std::vector<std::string> names = sorted_names(r);
  std::string list;
  std::size_t shown = std::min<std::size_t>(names.size(), 10);
  for (std::size_t i = 0; i < shown; ++i) list += (i ? ", " : "") + names[i];
  if (names.size() > 10) list = fmt::format("{}, ... ({} total)", list, names.size());
  return py::new_str(fmt::format("<ModuleNamespace '{}' [{}]>", r.name, list));
}

PyObject* missing(const ModuleNamespaceRecord& r, std::string_view key) {
  PyErr_SetString(PyExc_AttributeError, fmt::format("Module '{}' has no attribute '{}'", r.name, key).c_str());
  return nullptr;
}

PyObject* attribute(const ModuleNamespaceRecord& r, PyObject*, PyObject* name) {
  auto key = py::to_string(name);
  if (!key) return nullptr;
  auto it = r.attrs.find(*key);
  if (it == r.attrs.end()) return missing(r, *key);
  if (!r.live) return it->second.new_ref();
  PyObject* now = r.live->get(*key);
  return now || PyErr_Occurred() ? now : missing(r, *key);
}
PyObject* lookup(PyObject* self, PyObject* name) {
  return py::on_record<ModuleNamespaceClass, &attribute>(self, name);
}

// The names of a module whose code has ended are fixed once it is loaded: a
// store names the module and what the program tried to change. A store into
// a running module sets its variable, which its own functions then see.
int store(ModuleNamespaceRecord& r, PyObject*, PyObject* name, PyObject* value) {
  auto key = py::to_string(name);
  if (!key || !r.live->set(*key, value)) return -1;
  r.attrs.try_emplace(*key, Owned::borrow(Py_None));
  return 0;
}
int refuse_store(const ModuleNamespaceRecord& r, PyObject*, PyObject* name, PyObject*) {
  auto key = py::to_string(name);
  if (!key) return -1;
  std::string text = r.attrs.contains(*key)
                         ? fmt::format("Module '{}' attribute '{}' is read-only", r.name, *key)
                         : fmt::format("Module '{}' is read-only: cannot add attribute '{}'", r.name, *key);
  PyErr_SetString(PyExc_AttributeError, text.c_str());
  return -1;
}
int setattro(PyObject* self, PyObject* name, PyObject* value) noexcept {
  if (value && ModuleNamespaceType::record(self).live)
    return py::on_record<ModuleNamespaceClass, &store, py::Borrow::Exclusive>(self, name, value);
  return py::on_record<ModuleNamespaceClass, &refuse_store>(self, name, value);
}

// The generic lookup finds only what the type defines (instances carry no
// dictionary), so a str name the type does not know goes straight to the
// table: reading `math.sqrt` makes and discards no AttributeError.
PyObject* getattro(PyObject* self, PyObject* name) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  if (PyUnicode_CheckExact(name) && type->tp_dictoffset == 0 && !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) &&
      !_PyType_Lookup(type, name)) [[likely]]
    return lookup(self, name);
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return lookup(self, name);
}

// The record of a module object whose attribute `py_name` is a variable
// rather than one of the type's own methods; null for anything else.
const ModuleNamespaceRecord* namespace_record(PyObject* o, PyObject* py_name) {
  PyTypeObject* type = ModuleNamespaceType::type_object();
  if (!type) {
    PyErr_Clear();
    return nullptr;
  }
  return Py_TYPE(o) != type || _PyType_Lookup(type, py_name) ? nullptr : &ModuleNamespaceType::record(o);
}

}  // namespace

PyObject* module_namespace_entry(PyObject* o, const std::string& name, PyObject* py_name) {
  const ModuleNamespaceRecord* r = namespace_record(o, py_name);
  if (!r || r->live) return nullptr;
  auto it = r->attrs.find(name);
  return it == r->attrs.end() ? nullptr : it->second.get();
}

const LiveVariables* module_namespace_live(PyObject* o, const std::string& name, PyObject* py_name) {
  const ModuleNamespaceRecord* r = namespace_record(o, py_name);
  return r && r->live && r->attrs.contains(name) ? r->live.get() : nullptr;
}

PyMethodDef* ModuleNamespaceClass::methods() {
  static PyMethodDef defs[] = {py::method<ModuleNamespaceClass, "__dir__()", &dir>(), {}};
  return defs;
}

void ModuleNamespaceClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<ModuleNamespaceClass, &make>));
  s.push_back(py::slot<Py_tp_repr, ModuleNamespaceClass, &repr>());
  s.push_back(py::slot(Py_tp_getattro, &getattro));
  s.push_back(py::slot(Py_tp_setattro, &setattro));
}

}  // namespace ombrel
