#pragma once
// Appending to an exact Python list without the call: the VM appends one
// item at a time in its hottest loops (a method call's `append`, a
// broadcast's results).
#include <Python.h>

namespace ombrel {

// Appends `item`, a new reference the list takes, to the exact list `list`
// as PyList_Append would: 0, or -1 with the Python error set (the item then
// released). The caller holds the interpreter lock.
inline int append_taking(PyObject* list, PyObject* item) {
  auto* l = reinterpret_cast<PyListObject*>(list);
  Py_ssize_t size = Py_SIZE(l);
  if (size < l->allocated) [[likely]] {
    l->ob_item[size] = item;
    Py_SET_SIZE(l, size + 1);
    return 0;
  }
  // A full list grows as Python's own append grows it.
  int r = PyList_Append(list, item);
  Py_DECREF(item);
  return r;
}

}  // namespace ombrel
