/*
 * Implements the Python behaviour of two classes: a registry that owns a table of traits and can
 * be counted, tested for emptiness and cleared, and a proxy that stands for `super` in a method.
 * Attribute lookup on the proxy finds a parent method by name and returns it bound to the proxy's
 * instance, while calling the proxy gives the proxy back, so `super.m` and `super().m` take the
 * same path.
 */
#include "engine/src/vm/objects/trait_objects.hpp"

#include <fmt/format.h>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/vm/objects/methods.hpp"

namespace ombrel {

namespace {

py::Result<TraitRegistryRecord> make_registry(const py::Args&) { return TraitRegistryRecord{}; }

PyObject* registry_len(const TraitRegistryRecord& r, PyObject*) { return PyLong_FromSize_t(r.traits.size()); }
PyObject* registry_is_empty(const TraitRegistryRecord& r, PyObject*) { return PyBool_FromLong(r.traits.size() == 0); }
// The table leaves the record before its contents are released at the end of the function, so code
// run by a release meets an empty table rather than a half-cleared one.
PyObject* registry_clear(TraitRegistryRecord& r, PyObject*) {
  VmTraitTable gone = std::exchange(r.traits, {});
  return py::none();
}

// A parent method of the proxy's instance, by name, bound to the instance.
PyObject* super_method(const SuperProxyRecord& r, PyObject*, std::string_view name) {
  // A method with no entry in `method_sources` is still bound, with an empty source name.
  std::string s(name);
  auto it = r.methods.find(s);
  if (it == r.methods.end()) return PyErr_Format(PyExc_AttributeError, "super has no method '%s'", s.c_str());
  auto src = r.method_sources.find(s);
  return make_bound_method(src == r.method_sources.end() ? std::string() : src->second, r.registry_handle,
                           it->second.get(), r.instance.get());
}

// `super()` inside a method names the proxy itself, in both executors.
PyObject* super_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  // `kwargs` may be null or an empty dict; both count as no keywords.
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "super() takes no arguments");
    return nullptr;
  }
  return Py_NewRef(self);
}

PyObject* super_repr(const SuperProxyRecord& r, PyObject*) {
  return py::new_str(fmt::format("<SuperProxy ({} methods)>", r.methods.size()));
}

}  // namespace

PyMethodDef* TraitRegistryClass::methods() {
  static PyMethodDef defs[] = {
      py::method<TraitRegistryClass, "len()", &registry_len>("Get number of registered traits."),
      py::method<TraitRegistryClass, "is_empty()", &registry_is_empty>(),
      py::method<TraitRegistryClass, "clear()", &registry_clear, py::Borrow::Exclusive>(
          "Clear all trait definitions."),
      {}};
  return defs;
}

void TraitRegistryClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<TraitRegistryClass, &make_registry>));
}

// str() and repr() share one function, so both show the method count.
void SuperProxyClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::own_names_getattr_slot<SuperProxyClass, &super_method>());
  s.push_back(py::slot(Py_tp_call, &super_call));
  s.push_back(py::slot<Py_tp_repr, SuperProxyClass, &super_repr>());
  s.push_back(py::slot<Py_tp_str, SuperProxyClass, &super_repr>());
}

}  // namespace ombrel
