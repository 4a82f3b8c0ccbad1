// Type slots shared by the classes: text forms, hash and rich comparison.
// Each enters the engine like a method and reads the record under a shared
// borrow of self ("Already mutably borrowed" while a writer holds it).
//
//   static void slots(std::vector<PyType_Slot>& s) {
//     s.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr_slot<RefClass, &repr>)});
//   }
#pragma once

#include <Python.h>

#include <utility>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"

namespace ombrel::py {

// Fn(const Record&, PyObject* self) -> new reference or nullptr. Serves
// tp_repr and tp_str.
template <class C, auto Fn>
PyObject* repr_slot(PyObject* self) noexcept {
  return detail::guarded([&]() -> PyObject* {
    return detail::with_borrow<C, Borrow::Shared>(self, [&](const auto& rec) -> PyObject* { return Fn(rec, self); });
  });
}

// Fn(const Record&, PyObject* self) -> Result<Py_hash_t>.
template <class C, auto Fn>
Py_hash_t hash_slot(PyObject* self) noexcept {
  Py_hash_t h = -1;
  PyObject* ok = detail::guarded([&]() -> PyObject* {
    return detail::with_borrow<C, Borrow::Shared>(self, [&](const auto& rec) -> PyObject* {
      Result<Py_hash_t> r = Fn(rec, self);
      if (!r) return nullptr;
      h = *r == -1 ? -2 : *r;  // -1 is CPython's error value
      return Py_None;           // a marker only; never handed out
    });
  });
  return ok ? h : -1;
}

// Fn(const Record&, PyObject* self, PyObject* other, int op) -> new reference
// (Py_NotImplemented included) or nullptr.
template <class C, auto Fn>
PyObject* richcompare_slot(PyObject* self, PyObject* other, int op) noexcept {
  return detail::guarded([&]() -> PyObject* {
    return detail::with_borrow<C, Borrow::Shared>(
        self, [&](const auto& rec) -> PyObject* { return Fn(rec, self, other, op); });
  });
}

template <class F>
PyType_Slot slot(int id, F* fn) {
  return {id, reinterpret_cast<void*>(fn)};
}

inline PyObject* not_implemented() { return Py_NewRef(Py_NotImplemented); }

// The fault of a state dictionary that lacks one of its keys.
[[noreturn]] inline void missing_state_key() { fault("called `Option::unwrap()` on a `None` value"); }

// The value under `key` of a state dict (borrowed); a missing key is a fault.
inline Result<PyObject*> state_item(PyObject* state, const char* key) {
  PyObject* v = PyDict_GetItemString(state, key);  // borrowed, may be nullptr
  if (!v) {
    if (PyErr_Occurred()) return err();
    missing_state_key();
  }
  return v;
}

// A state dict for __setstate__; otherwise the argument error for "state".
inline bool require_state_dict(PyObject* state) {
  if (PyDict_Check(state)) return true;
  detail::downcast_error(state, "dict");
  add_note_to_current("while processing 'state'");
  return false;
}

// Reads `key` from a state dict, converts it as the field kind K writes it,
// and stores it at once: a later failure keeps the fields restored before it.
template <class K, class F>
bool restore_field(PyObject* state, const char* key, F& field) {
  auto v = state_item(state, key);
  if (!v) return false;
  auto converted = K::write(*v);
  if (!converted) return false;
  F incoming(std::move(*converted));
  std::swap(field, incoming);
  return true;
}

}  // namespace ombrel::py
