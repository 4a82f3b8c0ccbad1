#pragma once
// The keys of a sort by a key function, held as machine numbers while every
// one is a number the sort could compare without calling code: a sort of a
// million records by a float field then keeps no million float objects.
#include <Python.h>

#include <cstdint>
#include <vector>

namespace ombrel {

class NumberKeys {
 public:
  explicit NumberKeys(size_t expected);

  // Takes the keys of `part` (an exact list), appended after those taken
  // before, while every key so far is an exact int that fits 64 bits, or
  // every key so far is an exact float other than NaN. Once a key is not,
  // false, and nothing of `part` is taken: the caller goes on with Python
  // objects (`restore`). `part` is left as it was.
  bool take(PyObject* part);
  // The keys taken, as new Python objects of the same values, appended to
  // the exact list `out` (with room for them): 0, or -1 with the error set.
  int restore(PyObject* out);
  // Puts `items` (an exact list, one item per key, in the order of the
  // keys) in the order Python's `list.sort` gives with these keys and
  // `reverse`: ascending by key, or descending with `reverse`, items of
  // equal keys in the order they had. No code runs.
  void order(PyObject* items, bool reverse);

 private:
  enum class Kind : uint8_t { None, Int, Float };
  // The bits of each key (an int64_t or a double, after `kind_`); reused
  // for the ordered items once the keys are compared.
  std::vector<uint64_t> words_;
  Kind kind_ = Kind::None;
};

}  // namespace ombrel
