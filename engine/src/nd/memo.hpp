// The memo table of one ND recursion, shared by the recur handles of the VM
// and of the thread pool.
#pragma once

#include <Python.h>

#include <optional>
#include <unordered_map>
#include <utility>

#include "engine/src/binding/py.hpp"
#include "engine/src/value/value.hpp"

namespace ombrel {

// Results of finished calls by the Python hash of their argument. The entry
// keeps the argument too: a hit needs an equal argument, so values whose
// hashes collide (-1 and -2) do not share a result while equal ones (1, 1.0,
// True) do.
class NdMemo {
 public:
  // The hash of `arg`, or none (its error discarded) for an unhashable value.
  static std::optional<Py_hash_t> key_of(PyObject* arg);
  // The stored result for `arg`, or empty; a failing comparison counts as a
  // miss. The comparison may run code that stores into this table.
  py::Owned find(Py_hash_t key, PyObject* arg) const;
  // One entry per hash: a later store replaces the earlier one, which is
  // handed back so that a caller holding a lock can release it afterwards.
  std::pair<py::Owned, py::Owned> store(Py_hash_t key, PyObject* arg, PyObject* result);

  // The two halves of `find` for a table behind a lock: the entry of a hash
  // taken under the lock, then the comparison outside it.
  std::optional<std::pair<py::Owned, py::Owned>> entry(Py_hash_t key) const;
  static py::Owned result_if_same(const std::pair<py::Owned, py::Owned>& entry, PyObject* arg);

  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<Py_hash_t, std::pair<py::Owned, py::Owned>> entries_;
};

// The key of a plain-word argument (a small integer, float, boolean or nil)
// in a memo's word table: the word itself, with equal numbers of different
// kinds (1, 1.0, True) made one word. None for any other value and for NaN,
// which equals nothing. Needs no interpreter lock.
std::optional<uint64_t> nd_word_key(Value v);
// Whether a word table may keep `v` as a result: a word whose count is
// atomic or absent (numbers, booleans, nil, Python objects, big integers).
// Struct, symbol and function words mean something only in their run's
// tables.
bool nd_word_result(Value v);

}  // namespace ombrel
