#include "engine/src/vm/host/namespaces.hpp"

#include <fmt/format.h>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/slots.hpp"
#include "vm/src/value/word.hpp"

namespace ombrel {

using py::Owned;

namespace {

PyObject* names_list(const NamespaceEntries& entries) {
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [k, v] : entries) {
    Owned s = Owned::steal(py::new_str(k));
    if (PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

// Generic lookup first (class attributes), then the entries; `missing`
// raises for an absent name.
template <class C, class Missing>
PyObject* entries_getattr(PyObject* self, PyObject* name, Missing&& missing) {
  return py::detail::guarded([&]() -> PyObject* {
    if (!PyUnicode_Check(name) || _PyType_Lookup(Py_TYPE(self), name)) return PyObject_GenericGetAttr(self, name);
    return py::detail::with_borrow<C, py::Borrow::Shared>(self, [&](const auto& r) -> PyObject* {
      const char* s = PyUnicode_AsUTF8(name);
      if (!s) return nullptr;
      auto it = r.entries.find(std::string_view(s));
      if (it != r.entries.end()) return it->second.new_ref();
      return missing(r, s);
    });
  });
}

// --- OmbrelMeta -------------------------------------------------------------------

constexpr py::Sig meta_sig{"OmbrelMeta.__new__", {}, 0};
py::Result<OmbrelMetaRecord> make_meta(const py::Args&) { return OmbrelMetaRecord{}; }

PyObject* meta_no_attr(const char* name) {
  return PyErr_Format(PyExc_AttributeError, "'OmbrelMeta' object has no attribute '%s'", name);
}

PyObject* meta_getattr(PyObject* self, PyObject* name) noexcept {
  return entries_getattr<OmbrelMetaClass>(self, name, [](const auto&, const char* s) { return meta_no_attr(s); });
}

int meta_setattr(PyObject* self, PyObject* name, PyObject* value) noexcept {
  Owned old;  // released after the borrow ends
  PyObject* ok = py::detail::guarded([&]() -> PyObject* {
    return py::detail::with_borrow<OmbrelMetaClass, py::Borrow::Exclusive>(
        self, [&](OmbrelMetaRecord& r) -> PyObject* {
          auto n = py::to_string(name);
          if (!n) return nullptr;
          auto it = r.entries.find(*n);
          if (!value) {
            if (it == r.entries.end()) return meta_no_attr(n->c_str());
            old = std::move(it->second);
            r.entries.erase(it);
          } else if (it != r.entries.end()) {
            old = std::exchange(it->second, Owned::borrow(value));
          } else {
            r.entries.emplace(std::move(*n), Owned::borrow(value));
          }
          return Py_None;
        });
  });
  return ok ? 0 : -1;
}

PyObject* meta_compare(PyObject* self, PyObject* other, int op) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    if (op == Py_NE) {
      int eq = PyObject_RichCompareBool(self, other, Py_EQ);
      return eq < 0 ? nullptr : PyBool_FromLong(!eq);
    }
    if (op != Py_EQ) return py::not_implemented();
    return py::detail::with_borrow<OmbrelMetaClass, py::Borrow::Shared>(
        self, [&](const OmbrelMetaRecord& a) -> PyObject* {
          if (!OmbrelMetaType::check(other)) Py_RETURN_FALSE;
          if (other == self) Py_RETURN_TRUE;
          if (!OmbrelMetaType::acquire_shared(other)) {
            PyErr_Clear();
            Py_RETURN_FALSE;
          }
          OmbrelMetaType::Guard<false, false> g(other);
          if (a.entries.size() != g->entries.size()) Py_RETURN_FALSE;
          for (const auto& [k, v] : a.entries) {
            auto it = g->entries.find(k);
            if (it == g->entries.end()) Py_RETURN_FALSE;
            int eq = PyObject_RichCompareBool(v.get(), it->second.get(), Py_EQ);
            if (eq < 0) return nullptr;
            if (!eq) Py_RETURN_FALSE;
          }
          Py_RETURN_TRUE;
        });
  });
}

int meta_bool(PyObject* self) noexcept {
  PyObject* ok = py::detail::guarded([&]() -> PyObject* {
    return py::detail::with_borrow<OmbrelMetaClass, py::Borrow::Shared>(self,
                                                                        [](const OmbrelMetaRecord&) { return Py_None; });
  });
  return ok ? 1 : -1;
}

PyObject* meta_repr(const OmbrelMetaRecord& r, PyObject*) {
  std::string out;
  for (const auto& [k, v] : r.entries) {
    if (!out.empty()) out += ", ";
    Owned text = Owned::steal(PyObject_Repr(v.get()));
    const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!s) PyErr_Clear();
    out += k + "=" + (s ? s : "...");
  }
  return py::new_str("OmbrelMeta(" + out + ")");
}

PyObject* meta_dir(const OmbrelMetaRecord& r, PyObject*) { return names_list(r.entries); }

constexpr std::string_view exports_params[] = {"globals"};
constexpr py::Sig exports_sig{"OmbrelMeta.resolve_exports", exports_params, 1};

PyObject* resolve_exports(const OmbrelMetaRecord& r, PyObject*, const py::Args& a) {
  auto it = r.entries.find(std::string_view("exports"));
  if (it == r.entries.end()) return py::none();
  PyObject* exports = it->second.get();
  if (!PyList_Check(exports) && !PyTuple_Check(exports) && !PySet_Check(exports))
    return PyErr_Format(PyExc_TypeError, "META.exports must be a list, tuple, or set of symbol names");
  Owned out = Owned::steal(PyDict_New());
  Owned iter = Owned::steal(PyObject_GetIter(exports));
  if (!out || !iter) return nullptr;
  while (Owned item = Owned::steal(PyIter_Next(iter.get()))) {
    if (!PyUnicode_Check(item.get())) return PyErr_Format(PyExc_TypeError, "META.exports entries must be strings");
    Owned value = Owned::steal(PyObject_GetItem(a[0], item.get()));
    if (!value) {
      PyErr_Clear();
      return PyErr_Format(PyExc_AttributeError, "META.exports references unknown symbol: '%U'", item.get());
    }
    if (PyDict_SetItem(out.get(), item.get(), value.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// --- FrozenNamespace ----------------------------------------------------------------

PyObject* frozen_getattr(PyObject* self, PyObject* name) noexcept {
  return entries_getattr<FrozenNamespaceClass>(self, name, [](const FrozenNamespaceRecord& r, const char* s) {
    return PyErr_Format(PyExc_AttributeError, "'%s' has no attribute '%s'", r.name.c_str(), s);
  });
}

PyObject* frozen_repr(const FrozenNamespaceRecord& r, PyObject*) {
  std::string out;
  for (const auto& [k, v] : r.entries) out += (out.empty() ? "" : ", ") + r.name + "." + k;
  return py::new_str(r.name + "(" + out + ")");
}

PyObject* frozen_dir(const FrozenNamespaceRecord& r, PyObject*) { return names_list(r.entries); }

PyObject* build_runtime_fn(PyObject*, PyObject*) noexcept {
  return py::detail::guarded([] { return build_runtime_namespace(); });
}
PyObject* build_nd_fn(PyObject*, PyObject*) noexcept {
  return py::detail::guarded([] { return build_nd_namespace(); });
}

}  // namespace

PyObject* build_runtime_namespace() {
  FrozenNamespaceRecord r{"RUNTIME", {}};
  r.entries.emplace("smallint_max", Owned::steal(PyLong_FromLongLong(SMALL_INT_MAX)));
  r.entries.emplace("smallint_min", Owned::steal(PyLong_FromLongLong(SMALL_INT_MIN)));
  auto o = FrozenNamespaceType::create(std::move(r));
  return o ? *o : nullptr;
}

PyObject* build_nd_namespace() {
  FrozenNamespaceRecord r{"ND", {}};
  for (const char* mode : {"sequential", "thread", "process"}) r.entries.emplace(mode, Owned::steal(py::new_str(mode)));
  auto o = FrozenNamespaceType::create(std::move(r));
  return o ? *o : nullptr;
}

int add_build_nd(PyObject* module) {
  static PyMethodDef def = {"build_nd", &build_nd_fn, METH_NOARGS, "build_nd()\n--\n\n"};
  return py::add_function(module, &def);
}

int add_build_runtime(PyObject* module) {
  static PyMethodDef def = {"build_runtime", &build_runtime_fn, METH_NOARGS, "build_runtime()\n--\n\n"};
  return py::add_function(module, &def);
}

PyMethodDef* OmbrelMetaClass::methods() {
  static PyMethodDef defs[] = {
      py::def_noargs<OmbrelMetaClass, &meta_dir>("__dir__", "__dir__($self)\n--\n\n"),
      py::def<OmbrelMetaClass, exports_sig, &resolve_exports>("resolve_exports",
                                                              "resolve_exports($self, globals)\n--\n\n"),
      {}};
  return defs;
}

void OmbrelMetaClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<OmbrelMetaClass, meta_sig, &make_meta>));
  s.push_back(py::slot(Py_tp_getattro, &meta_getattr));
  s.push_back(py::slot(Py_tp_setattro, &meta_setattr));
  s.push_back(py::slot(Py_tp_richcompare, &meta_compare));
  s.push_back(py::slot(Py_nb_bool, &meta_bool));
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<OmbrelMetaClass, &meta_repr>));
  s.push_back(py::slot(Py_tp_hash, &PyObject_HashNotImplemented));
}

PyMethodDef* FrozenNamespaceClass::methods() {
  static PyMethodDef defs[] = {py::def_noargs<FrozenNamespaceClass, &frozen_dir>("__dir__", "__dir__($self)\n--\n\n"),
                               {}};
  return defs;
}

void FrozenNamespaceClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_getattro, &frozen_getattr));
  s.push_back(py::slot(Py_tp_repr, &py::repr_slot<FrozenNamespaceClass, &frozen_repr>));
}

}  // namespace ombrel
