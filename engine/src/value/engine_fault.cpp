#include "engine/src/value/engine_fault.hpp"

#include <Python.h>

#include <string>

namespace ombrel {

// Stand-in until the binding layer provides the fault class: a
// BaseException subclass created once per process.
void raise_engine_fault(std::string_view message) {
  static PyObject* fault_type = PyErr_NewException("ombrel._engine.EngineFault", PyExc_BaseException, nullptr);
  std::string text(message);
  PyErr_SetString(fault_type ? fault_type : PyExc_SystemError, text.c_str());
}

}  // namespace ombrel
