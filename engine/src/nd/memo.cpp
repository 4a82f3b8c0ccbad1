/*
 * Keeps finished results under the hash of their argument and confirms each hit by comparing the
 * arguments themselves. `find` joins the lookup and the comparison, which a caller with a lock can
 * also run apart. The word functions decide which plain values can serve as key or result without
 * Python objects.
 */
#include "engine/src/nd/memo.hpp"

#include <cmath>

namespace ombrel {

using py::Owned;

std::optional<Py_hash_t> NdMemo::key_of(PyObject* arg) {
  Py_hash_t h = PyObject_Hash(arg);
  if (h == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return h;
}

std::optional<std::pair<Owned, Owned>> NdMemo::entry(Py_hash_t key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Owned NdMemo::result_if_same(const std::pair<Owned, Owned>& entry, PyObject* arg) {
  int same = PyObject_RichCompareBool(entry.first.get(), arg, Py_EQ);
  if (same < 0) PyErr_Clear();
  return same == 1 ? entry.second : Owned();
}

Owned NdMemo::find(Py_hash_t key, PyObject* arg) const {
  // A copy of the entry: the comparison may replace it.
  auto e = entry(key);
  return e ? result_if_same(*e, arg) : Owned();
}

std::pair<Owned, Owned> NdMemo::store(Py_hash_t key, PyObject* arg, PyObject* result) {
  std::pair<Owned, Owned> fresh{Owned::borrow(arg), Owned::borrow(result)};
  // When the key is taken, `try_emplace` leaves `fresh` unmoved, so the swap below can put it in
  // and hand back the old pair.
  auto [it, inserted] = entries_.try_emplace(key, std::move(fresh));
  if (inserted) return {};
  std::swap(it->second, fresh);
  return fresh;
}

std::optional<uint64_t> nd_word_key(Value v) {
  if (v.is_double()) {
    // Thus 2.0 gets the key of the integer 2, while 0.5 keeps its own bits. The size test comes
    // before the integer cast and also stops infinity, which equals its own truncation.
    double d = v.as_double();
    if (std::isnan(d)) return std::nullopt;
    // An integral float is the integer it equals (-0.0 included).
    if (d == std::trunc(d) && std::fabs(d) < 0x1p62 && word::fits_small_int(int64_t(d)))
      return Value::small_int(int64_t(d)).bits();
    return v.bits();
  }
  if (v.is(ValueTag::Int) || v.is(ValueTag::Nil)) return v.bits();
  if (v.is(ValueTag::Bool)) return Value::small_int(v.as_bool() ? 1 : 0).bits();
  return std::nullopt;
}

bool nd_word_result(Value v) {
  if (v.is_double()) return true;
  return (v.is(ValueTag::Int) || v.is(ValueTag::Bool) || v.is(ValueTag::Nil) || v.is(ValueTag::Object) ||
          v.is(ValueTag::BigInt) || v.is(ValueTag::Complex)) &&
         !v.is_canary();
}

}  // namespace ombrel
