#include "engine/src/vm/objects/trait_objects.hpp"

#include <fmt/format.h>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/vm/objects/methods.hpp"

namespace ombrel {

namespace {

constexpr py::Sig registry_sig{"TraitRegistry.__new__", {}, 0};
py::Result<TraitRegistryRecord> make_registry(const py::Args&) { return TraitRegistryRecord{}; }

PyObject* registry_len(const TraitRegistryRecord& r, PyObject*) { return PyLong_FromSize_t(r.traits.size()); }
PyObject* registry_is_empty(const TraitRegistryRecord& r, PyObject*) { return PyBool_FromLong(r.traits.size() == 0); }
PyObject* registry_clear(TraitRegistryRecord& r, PyObject*) {
  VmTraitTable gone = std::exchange(r.traits, {});
  return py::none();
}

PyObject* super_getattr(PyObject* self, PyObject* name) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    if (!PyUnicode_Check(name) || _PyType_Lookup(Py_TYPE(self), name)) return PyObject_GenericGetAttr(self, name);
    return py::detail::with_borrow<SuperProxyClass, py::Borrow::Shared>(
        self, [&](const SuperProxyRecord& r) -> PyObject* {
          const char* s = PyUnicode_AsUTF8(name);
          if (!s) return nullptr;
          auto it = r.methods.find(s);
          if (it == r.methods.end()) return PyErr_Format(PyExc_AttributeError, "super has no method '%s'", s);
          auto src = r.method_sources.find(s);
          return make_bound_method(src == r.method_sources.end() ? std::string() : src->second, r.registry_handle,
                                   it->second.get(), r.instance.get());
        });
  });
}

// `super()` inside a method names the proxy itself, in both executors.
PyObject* super_call(PyObject* self, PyObject* args, PyObject* kwargs) {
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
      py::def_noargs<TraitRegistryClass, &registry_len>("len", "len($self)\n--\n\nGet number of registered traits."),
      py::def_noargs<TraitRegistryClass, &registry_is_empty>("is_empty", "is_empty($self)\n--\n\n"),
      py::def_noargs<TraitRegistryClass, &registry_clear, py::Borrow::Exclusive>(
          "clear", "clear($self)\n--\n\nClear all trait definitions."),
      {}};
  return defs;
}

void TraitRegistryClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<TraitRegistryClass, registry_sig, &make_registry>));
}

void SuperProxyClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_getattro, &super_getattr));
  s.push_back(py::slot(Py_tp_call, &super_call));
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<SuperProxyClass, &super_repr>));
  s.push_back(py::slot(Py_tp_str, &py::repr_slot<SuperProxyClass, &super_repr>));
}

}  // namespace ombrel
