// Type slots: each is declared by its slot id, the class and a body that
// runs on the record of self under a borrow (shared unless said otherwise):
//
//   static void slots(std::vector<PyType_Slot>& s) {
//     s.push_back(py::slot<Py_tp_repr, RefClass, &repr>());
//   }
//
// The body takes the record and self, then the slot's other arguments, and
// returns what the slot returns in CPython (a new reference or nullptr, 0 or
// -1, a length), except that tp_hash's body returns Result<Py_hash_t>.
// `py::entry_slot<Id, Fn>()` declares a slot that only enters the engine:
// its body takes the slot's own arguments (a number operator's self may be
// either operand, so it has no record to borrow).
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"

namespace ombrel::py {

namespace detail {
// A slot's C form: what it returns (R) and takes after self (A...).
template <class R, class... A>
struct Form {
  // Runs Fn(record, self, a...) under borrow B.
  template <class C, auto Fn, Borrow B>
  static R on_record(PyObject* self, A... a) noexcept {
    return guarded(
        [&]() -> R { return with_borrow<C, B>(self, [&](auto& rec) -> R { return Fn(rec, self, a...); }); });
  }
  // Runs Fn(self, a...) as an entry.
  template <auto Fn>
  static R entered(PyObject* self, A... a) noexcept {
    return guarded([&]() -> R { return Fn(self, a...); });
  }
};
// A number operator: its self may be either operand, so there is no record to borrow.
struct Operator : Form<PyObject*, PyObject*> {};
struct NoForm {};

template <int Id, int... Ids>
inline constexpr bool one_of = ((Id == Ids) || ...);

template <int Id>
constexpr auto form_of() {
  if constexpr (one_of<Id, Py_tp_repr, Py_tp_str, Py_tp_iter, Py_tp_iternext, Py_nb_int, Py_nb_index,
                       Py_nb_float, Py_nb_negative, Py_nb_positive, Py_nb_absolute, Py_nb_invert>)
    return Form<PyObject*>{};
  else if constexpr (one_of<Id, Py_tp_getattro, Py_mp_subscript>)
    return Form<PyObject*, PyObject*>{};
  else if constexpr (one_of<Id, Py_tp_setattro, Py_mp_ass_subscript>)
    return Form<int, PyObject*, PyObject*>{};
  else if constexpr (Id == Py_sq_contains)
    return Form<int, PyObject*>{};
  else if constexpr (Id == Py_nb_bool)
    return Form<int>{};
  else if constexpr (one_of<Id, Py_mp_length, Py_sq_length>)
    return Form<Py_ssize_t>{};
  else if constexpr (Id == Py_tp_hash)
    return Form<Py_hash_t>{};
  else if constexpr (Id == Py_tp_richcompare)
    return Form<PyObject*, PyObject*, int>{};
  else if constexpr (one_of<Id, Py_tp_call, Py_tp_descr_get, Py_nb_power>)
    return Form<PyObject*, PyObject*, PyObject*>{};
  else if constexpr (one_of<Id, Py_nb_add, Py_nb_subtract, Py_nb_multiply, Py_nb_true_divide,
                            Py_nb_floor_divide, Py_nb_remainder, Py_nb_and, Py_nb_or, Py_nb_xor, Py_nb_lshift,
                            Py_nb_rshift, Py_nb_matrix_multiply>)
    return Operator{};
  else
    return NoForm{};
}
template <int Id>
using FormOf = decltype(form_of<Id>());

inline Py_hash_t hash_result(const Result<Py_hash_t>& h) {
  if (!h) return -1;
  return *h == -1 ? -2 : *h;  // -1 is CPython's error value
}
template <class C, auto Fn, Borrow B>
Py_hash_t hash_of(PyObject* self) noexcept {
  return hash_result(guarded([&]() -> Result<Py_hash_t> {
    return with_borrow<C, B>(self, [&](auto& rec) -> Result<Py_hash_t> { return Fn(rec, self); });
  }));
}
template <auto Fn>
Py_hash_t hash_entered(PyObject* self) noexcept {
  return hash_result(guarded([&]() -> Result<Py_hash_t> { return Fn(self); }));
}
}  // namespace detail

// A slot whose body runs on the record of self under borrow B.
template <int Id, class C, auto Fn, Borrow B = Borrow::Shared>
PyType_Slot slot() {
  using F = detail::FormOf<Id>;
  static_assert(!std::is_same_v<F, detail::NoForm>, "a slot the binding layer does not declare");
  static_assert(!std::is_same_v<F, detail::Operator> && Id != Py_nb_power,
                "a number operator's self may be its right operand: declare it with entry_slot");
  if constexpr (Id == Py_tp_hash)
    return {Id, reinterpret_cast<void*>(&detail::hash_of<C, Fn, B>)};
  else
    return {Id, reinterpret_cast<void*>(&F::template on_record<C, Fn, B>)};
}

// A slot that enters the engine and runs Fn on the slot's own arguments
// (tp_hash's Fn returns Result<Py_hash_t>).
template <int Id, auto Fn>
PyType_Slot entry_slot() {
  using F = detail::FormOf<Id>;
  static_assert(!std::is_same_v<F, detail::NoForm>, "a slot the binding layer does not declare");
  if constexpr (Id == Py_tp_hash)
    return {Id, reinterpret_cast<void*>(&detail::hash_entered<Fn>)};
  else
    return {Id, reinterpret_cast<void*>(&F::template entered<Fn>)};
}

// The call of an instance (tp_call) with the parameters of S (as a rule
// `method_sig<C, "__call__(...)">`): Fn(Record&, PyObject* self, const
// Args&) under borrow B. The arguments are matched before the borrow is
// taken.
template <class C, const Sig& S, auto Fn, Borrow B = Borrow::Shared>
PyType_Slot call_slot() {
  constexpr auto call = [](PyObject* self, PyObject* args, PyObject* kwargs) noexcept -> PyObject* {
    return detail::guarded([&]() -> PyObject* {
      Class<C>::check_thread(self);
      Args a;
      if (!match_args(S, args, kwargs, a)) return nullptr;
      return detail::borrowed<C, B>(self, [&](auto& rec) -> PyObject* { return Fn(rec, self, a); });
    });
  };
  return {Py_tp_call, reinterpret_cast<void*>(+call)};
}

// The getattr of a class whose instances answer names of their own: a name
// the class itself defines (and a name that is not a str) goes to Python's
// generic lookup; any other is Own(const Record&, PyObject* self,
// std::string_view name) under a shared borrow, so that reading an
// instance's own name raises and drops no AttributeError on the way.
template <class C, auto Own>
PyObject* own_names_getattr(PyObject* self, PyObject* name) noexcept {
  return detail::guarded([&]() -> PyObject* {
    if (!PyUnicode_Check(name) || _PyType_Lookup(Py_TYPE(self), name))
      return PyObject_GenericGetAttr(self, name);
    return detail::with_borrow<C, Borrow::Shared>(self, [&](const auto& rec) -> PyObject* {
      Py_ssize_t n = 0;
      const char* text = PyUnicode_AsUTF8AndSize(name, &n);
      return text ? Own(rec, self, std::string_view(text, std::size_t(n))) : nullptr;
    });
  });
}
template <class C, auto Own>
PyType_Slot own_names_getattr_slot() {
  return {Py_tp_getattro, reinterpret_cast<void*>(&own_names_getattr<C, Own>)};
}

namespace detail {
// Whether a function takes CPython's own arguments: a body written for a
// record (its first parameter the record) would be called with an object.
template <class F>
inline constexpr bool c_form = false;
template <class R, class First, class... A>
inline constexpr bool c_form<R(First, A...) noexcept> = std::is_pointer_v<First>;
template <class R, class First, class... A>
inline constexpr bool c_form<R(First, A...)> = std::is_pointer_v<First>;
}  // namespace detail

// A slot written in CPython's own form (a constructor, a traversal).
template <class F>
PyType_Slot slot(int id, F* fn) {
  static_assert(detail::c_form<F>, "a body on a record is declared with slot<Id, Class, Fn>()");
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
