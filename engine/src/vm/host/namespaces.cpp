/*
 * Implements two Python namespace types over sorted name-to-object maps: one that programs can
 * write to and one that is filled once by the builder functions here. Attribute reads of both go
 * through one lookup helper, which differs only in the error raised for an absent name. Writes,
 * deletions and comparisons of the writable type take an explicit borrow of its record, so code
 * that can run arbitrary Python, such as a finalizer, has to be placed with that borrow in mind.
 * The slot and method tables at the end connect these functions to the Python types.
 */
#include "engine/src/vm/host/namespaces.hpp"

#include <fmt/format.h>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/function_docs.hpp"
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
    // The append takes its own reference, so `s` still drops the one it holds at the end of each
    // pass.
    if (PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

// An entry of a namespace by name; `missing` raises for an absent one.
template <class R, class Missing>
PyObject* entry_of(const R& r, std::string_view name, Missing missing) {
  // The map's transparent comparator lets the view be looked up directly; a `std::string` is built
  // only for the error path.
  auto it = r.entries.find(name);
  if (it != r.entries.end()) return it->second.new_ref();
  return missing(r, std::string(name));
}

// --- OmbrelMeta -------------------------------------------------------------------

py::Result<OmbrelMetaRecord> make_meta(const py::Args&) { return OmbrelMetaRecord{}; }

PyObject* meta_no_attr(const OmbrelMetaRecord&, const std::string& name) {
  return PyErr_Format(PyExc_AttributeError, "'OmbrelMeta' object has no attribute '%s'", name.c_str());
}

PyObject* meta_entry(const OmbrelMetaRecord& r, PyObject*, std::string_view name) {
  return entry_of(r, name, &meta_no_attr);
}

// Python calls this slot for deletion too, with a null `value`. Deleting an absent name raises
// AttributeError, while assigning to one creates it.
int meta_setattr(PyObject* self, PyObject* name, PyObject* value) {
  // Dropping the last reference to a replaced value can run a Python finalizer that touches this
  // same namespace. Declared outside the lambda, `old` is destroyed only after the exclusive
  // borrow is gone.
  Owned old;  // released after the borrow ends
  return py::with_borrow<OmbrelMetaClass, py::Borrow::Exclusive>(self, [&](OmbrelMetaRecord& r) -> int {
    auto n = py::to_string(name);
    if (!n) return -1;
    auto it = r.entries.find(*n);
    if (!value) {
      if (it == r.entries.end()) return meta_no_attr(r, *n), -1;
      // Moved out before the erase, so that erasing the node destroys an empty holder and not the
      // object itself.
      old = std::move(it->second);
      r.entries.erase(it);
    } else if (it != r.entries.end()) {
      old = std::exchange(it->second, Owned::borrow(value));
    } else {
      r.entries.emplace(std::move(*n), Owned::borrow(value));
    }
    return 0;
  });
}

// Expects `a` to be borrowed already by `meta_compare`. Identity is tested before the second
// borrow, so comparing a namespace with itself needs only the first.
PyObject* meta_equal(const OmbrelMetaRecord& a, PyObject* self, PyObject* other) {
  if (!OmbrelMetaType::check(other)) Py_RETURN_FALSE;
  if (other == self) Py_RETURN_TRUE;
  // When `other` cannot be borrowed, the error is dropped and the two count as unequal, so `==`
  // gives False here and does not raise.
  if (!OmbrelMetaType::acquire_shared(other)) {
    PyErr_Clear();
    Py_RETURN_FALSE;
  }
  OmbrelMetaType::Guard<false, false> g(other);
  // With equal sizes, finding each key of `a` in the other map proves that the key sets match, so
  // no reverse pass is needed.
  if (a.entries.size() != g->entries.size()) Py_RETURN_FALSE;
  for (const auto& [k, v] : a.entries) {
    auto it = g->entries.find(k);
    if (it == g->entries.end()) Py_RETURN_FALSE;
    // This call treats identical objects as equal without asking them, so a NaN object stored in
    // both namespaces matches itself.
    int eq = PyObject_RichCompareBool(v.get(), it->second.get(), Py_EQ);
    if (eq < 0) return nullptr;
    if (!eq) Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

// != goes through Python's own ==; only == reads the record.
PyObject* meta_compare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) {
    int eq = PyObject_RichCompareBool(self, other, Py_EQ);
    return eq < 0 ? nullptr : PyBool_FromLong(!eq);
  }
  // Ordering operators have no meaning here; NotImplemented lets Python try the other operand and
  // then raise TypeError.
  if (op != Py_EQ) return py::not_implemented();
  return py::with_borrow<OmbrelMetaClass, py::Borrow::Shared>(
      self, [&](const OmbrelMetaRecord& a) { return meta_equal(a, self, other); });
}

// Always true, but refused while the namespace is being written.
int meta_bool(const OmbrelMetaRecord&, PyObject*) { return 1; }

PyObject* meta_repr(const OmbrelMetaRecord& r, PyObject*) {
  std::string out;
  for (const auto& [k, v] : r.entries) {
    if (!out.empty()) out += ", ";
    Owned text = Owned::steal(PyObject_Repr(v.get()));
    // `s` points into the buffer of `text`, which therefore has to live until the append below.
    const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // A value whose repr fails, or cannot be encoded as UTF-8, shows as `...`, so one bad entry
    // does not fail the whole repr. With a="x" and such a b the result is `OmbrelMeta(a='x',
    // b=...)`.
    if (!s) PyErr_Clear();
    out += k + "=" + (s ? s : "...");
  }
  return py::new_str("OmbrelMeta(" + out + ")");
}

PyObject* meta_dir(const OmbrelMetaRecord& r, PyObject*) { return names_list(r.entries); }

PyObject* resolve_exports(const OmbrelMetaRecord& r, PyObject*, const py::Args& a) {
  auto it = r.entries.find(std::string_view("exports"));
  // An absent `exports` gives None, whereas an empty list gives an empty dict, so callers can tell
  // the two apart.
  if (it == r.entries.end()) return py::none();
  PyObject* exports = it->second.get();
  // A plain string is iterable as well: without this check "ab" would be read as the symbols "a"
  // and "b".
  if (!PyList_Check(exports) && !PyTuple_Check(exports) && !PySet_Check(exports))
    return PyErr_Format(PyExc_TypeError, "META.exports must be a list, tuple, or set of symbol names");
  Owned out = Owned::steal(PyDict_New());
  Owned iter = Owned::steal(PyObject_GetIter(exports));
  if (!out || !iter) return nullptr;
  while (Owned item = Owned::steal(PyIter_Next(iter.get()))) {
    if (!PyUnicode_Check(item.get())) return PyErr_Format(PyExc_TypeError, "META.exports entries must be strings");
    Owned value = Owned::steal(PyObject_GetItem(a[0], item.get()));
    if (!value) {
      // Whatever error the lookup raised is replaced by the AttributeError that names the symbol.
      PyErr_Clear();
      return PyErr_Format(PyExc_AttributeError, "META.exports references unknown symbol: '%U'", item.get());
    }
    if (PyDict_SetItem(out.get(), item.get(), value.get()) < 0) return nullptr;
  }
  // `PyIter_Next` returns null both at the end and on failure; only the error indicator tells a
  // finished loop from a broken one.
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// --- FrozenNamespace ----------------------------------------------------------------

PyObject* frozen_no_attr(const FrozenNamespaceRecord& r, const std::string& name) {
  return PyErr_Format(PyExc_AttributeError, "'%s' has no attribute '%s'", r.name.c_str(), name.c_str());
}

PyObject* frozen_entry(const FrozenNamespaceRecord& r, PyObject*, std::string_view name) {
  return entry_of(r, name, &frozen_no_attr);
}

PyObject* frozen_repr(const FrozenNamespaceRecord& r, PyObject*) {
  std::string out;
  // Entries come in name order, not insertion order: the ND namespace prints as `ND(ND.process,
  // ND.sequential, ND.thread)`.
  for (const auto& [k, v] : r.entries) out += (out.empty() ? "" : ", ") + r.name + "." + k;
  return py::new_str(r.name + "(" + out + ")");
}

PyObject* frozen_dir(const FrozenNamespaceRecord& r, PyObject*) { return names_list(r.entries); }

PyObject* build_runtime_fn(PyObject*) { return build_runtime_namespace(); }
PyObject* build_nd_fn(PyObject*) { return build_nd_namespace(); }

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
  // Each mode name maps to a string of the same text, so `ND.thread` reads as "thread".
  for (const char* mode : {"sequential", "thread", "process"}) r.entries.emplace(mode, Owned::steal(py::new_str(mode)));
  auto o = FrozenNamespaceType::create(std::move(r));
  return o ? *o : nullptr;
}

int add_build_nd(PyObject* module) {
  // Static because a Python function object keeps a pointer to its `PyMethodDef` and does not copy
  // it.
  static PyMethodDef def = py::function<docs::build_nd, &build_nd_fn>();
  return py::add_function(module, &def);
}

int add_build_runtime(PyObject* module) {
  static PyMethodDef def = py::function<docs::build_runtime, &build_runtime_fn>();
  return py::add_function(module, &def);
}

PyMethodDef* OmbrelMetaClass::methods() {
  // The table must outlive the type that refers to it, hence static; the empty last entry marks
  // its end.
  static PyMethodDef defs[] = {py::method<OmbrelMetaClass, "__dir__()", &meta_dir>(),
                               py::method<OmbrelMetaClass, "resolve_exports(globals)", &resolve_exports>(),
                               {}};
  return defs;
}

void OmbrelMetaClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<OmbrelMetaClass, &make_meta>));
  s.push_back(py::own_names_getattr_slot<OmbrelMetaClass, &meta_entry>());
  s.push_back(py::entry_slot<Py_tp_setattro, &meta_setattr>());
  s.push_back(py::entry_slot<Py_tp_richcompare, &meta_compare>());
  s.push_back(py::slot<Py_nb_bool, OmbrelMetaClass, &meta_bool>());
  s.push_back(py::slot<Py_tp_repr, OmbrelMetaClass, &meta_repr>());
  // Equality depends on contents that can change, so instances are unhashable and cannot serve as
  // dict keys or set members.
  s.push_back(py::slot(Py_tp_hash, &PyObject_HashNotImplemented));
}

PyMethodDef* FrozenNamespaceClass::methods() {
  static PyMethodDef defs[] = {py::method<FrozenNamespaceClass, "__dir__()", &frozen_dir>(), {}};
  return defs;
}

void FrozenNamespaceClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::own_names_getattr_slot<FrozenNamespaceClass, &frozen_entry>());
  s.push_back(py::slot<Py_tp_repr, FrozenNamespaceClass, &frozen_repr>());
}

}  // namespace ombrel
