/*
 * Keeps one argument and result per hash value: callers take the key from key_of, look up with
 * entry or find, and put results back with store, which may push out an entry of equal hash.
 */
#include "engine/src/vm/nd/memo.hpp"

namespace ombrel {

using py::Owned;

std::optional<Py_hash_t> NdMemo::key_of(PyObject* arg) {
  Py_hash_t h = PyObject_Hash(arg);
  // Only -1 with an error set is a failure; an unhashable argument then simply goes without a
  // memo.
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
  auto [it, inserted] = entries_.try_emplace(key, std::move(fresh));
  if (inserted) return {};
  // After the swap `fresh` holds the displaced pair, so the caller decides where its references
  // are dropped.
  std::swap(it->second, fresh);
  return fresh;
}

}  // namespace ombrel
