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
[[gnu::always_inline]] inline PyObject* int_to_py(int64_t v) {
  constexpr int64_t LOW = -5, HIGH = 257;
  if (v >= LOW && v < HIGH) {
    static PyObject* const* const small = [] {
      static PyObject* t[HIGH - LOW];
      for (int64_t i = LOW; i < HIGH; ++i) t[i - LOW] = PyLong_FromLongLong(i);
      return t;
    }();
    return Py_NewRef(small[v - LOW]);
  }
  return PyLong_FromLongLong(v);
}

}  // namespace ombrel
