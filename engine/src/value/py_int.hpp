#pragma once
// Python ints made from machine integers. CPython keeps one object for each
// of -5 to 256 and PyLong_FromLongLong hands those out; the table here, taken
// once, gives the same objects without the call (small counts and sizes are
// most of what the VM converts).
#include <Python.h>

#include <cstdint>

namespace ombrel {

// The caller holds the interpreter lock.
// Inline wherever it is used: most conversions of a result are of a small int.
// The table below once int_to_py has made it (null before): read by paths
// that must make no call, which leave a word to int_to_py while it is null.
inline PyObject* const* small_int_objects = nullptr;
constexpr int64_t SMALL_INT_LOW = -5, SMALL_INT_HIGH = 257;

[[gnu::always_inline]] inline PyObject* int_to_py(int64_t v) {
  constexpr int64_t LOW = SMALL_INT_LOW, HIGH = SMALL_INT_HIGH;
  if (v >= LOW && v < HIGH) {
    static PyObject* const* const small = [] {
      static PyObject* t[HIGH - LOW];
      for (int64_t i = LOW; i < HIGH; ++i) t[i - LOW] = PyLong_FromLongLong(i);
      small_int_objects = t;
      return t;
    }();
    return Py_NewRef(small[v - LOW]);
  }
  return PyLong_FromLongLong(v);
}

}  // namespace ombrel
