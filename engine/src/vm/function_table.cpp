#include "engine/src/vm/function_table.hpp"

#include <Python.h>

namespace ombrel {

FunctionTable::~FunctionTable() {
  for (FunctionEntry& e : entries_) {
    Py_XDECREF(e.code);
    Py_XDECREF(e.closure);
    Py_XDECREF(e.context);
  }
}

uint32_t FunctionTable::add(PyObject* code, PyObject* closure, PyObject* context) {
  Py_XINCREF(code);
  Py_XINCREF(closure);
  Py_XINCREF(context);
  entries_.push_back({code, closure, context});
  return uint32_t(entries_.size() - 1);
}

}  // namespace ombrel
