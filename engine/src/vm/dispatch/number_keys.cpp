/*
 * Sorts a list of items by numeric keys held as raw 64-bit words, without calling back into Python
 * comparisons. Keys arrive in batches through take, which accepts a batch whole or not at all;
 * restore turns the words back into Python numbers, and order permutes the items. Since order
 * reuses the words as scratch space, restore has to come before it.
 */
#include "engine/src/vm/dispatch/number_keys.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "engine/src/value/py_list.hpp"

namespace ombrel {

NumberKeys::NumberKeys(size_t expected) { words_.reserve(expected); }

bool NumberKeys::take(PyObject* part) {
  Py_ssize_t n = PyList_GET_SIZE(part);
  // Indexes of the order are 32 bits wide.
  if (words_.size() + size_t(n) > UINT32_MAX) return false;
  size_t before = words_.size();
  // Worked on as a local copy, so a refused batch leaves kind_ as it was.
  Kind kind = kind_;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* k = PyList_GET_ITEM(part, i);
    PyTypeObject* t = Py_TYPE(k);
    // Exact type match: bool and other subclasses, which may compare differently, are refused.
    if (t == &PyLong_Type && kind != Kind::Float) {
      int overflow = 0;
      long long v = PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(k))
                        ? PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(k))
                        : PyLong_AsLongLongAndOverflow(k, &overflow);
      // An int beyond 64 bits refuses the whole batch.
      if (overflow) break;
      kind = Kind::Int;
      words_.push_back(std::bit_cast<uint64_t>(int64_t(v)));
    } else if (t == &PyFloat_Type && kind != Kind::Int && !std::isnan(PyFloat_AS_DOUBLE(k))) {
      kind = Kind::Float;
      words_.push_back(std::bit_cast<uint64_t>(PyFloat_AS_DOUBLE(k)));
    } else {
      break;
    }
  }
  if (words_.size() - before == size_t(n)) {
    kind_ = kind;
    return true;
  }
  // For [1, 2.5] the 1 was already pushed when the float stopped the loop; drop it.
  words_.resize(before);
  return false;
}

int NumberKeys::restore(PyObject* out) {
  for (uint64_t w : words_) {
    PyObject* o = kind_ == Kind::Int ? PyLong_FromLongLong(std::bit_cast<int64_t>(w))
                                     : PyFloat_FromDouble(std::bit_cast<double>(w));
    if (!o || append_taking(out, o) < 0) return -1;
  }
  return 0;
}

namespace {
// Item indexes ordered by key, equal keys by index: the one order a stable
// sort gives, whatever the algorithm.
template <class Key>
void order_indexes(std::vector<uint32_t>& idx, const std::vector<uint64_t>& words, bool reverse) {
  auto key = [&](uint32_t i) { return std::bit_cast<Key>(words[i]); };
  if (reverse)
    std::sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
      Key ka = key(a), kb = key(b);
      // Ties still go by ascending index: keys 5, 7, 5 give 1, 0, 2.
      return kb < ka || (!(ka < kb) && a < b);
    });
  else
    std::sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
      Key ka = key(a), kb = key(b);
      return ka < kb || (!(kb < ka) && a < b);
    });
}
}  // namespace

void NumberKeys::order(PyObject* items, bool reverse) {
  size_t n = words_.size();
  if (n < 2) return;
  std::vector<uint32_t> idx(n);
  std::iota(idx.begin(), idx.end(), uint32_t{0});
  if (kind_ == Kind::Int) order_indexes<int64_t>(idx, words_, reverse);
  else order_indexes<double>(idx, words_, reverse);
  // The keys are done with: their words take the items in their new order.
  PyObject** item = reinterpret_cast<PyListObject*>(items)->ob_item;
  for (size_t j = 0; j < n; ++j) words_[j] = reinterpret_cast<uintptr_t>(item[idx[j]]);
  // A pure permutation of the same pointers, so no reference counts change.
  std::memcpy(item, words_.data(), n * sizeof(PyObject*));
}

}  // namespace ombrel
