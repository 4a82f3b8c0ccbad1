/*
 * Reports an engine fault as a Python error, copying the view because PyErr_SetString needs a
 * null-terminated string.
 */
#include "engine/src/value/engine_fault.hpp"

#include "engine/src/binding/fault.hpp"

namespace ombrel {

void raise_engine_fault(std::string_view message) {
  PyErr_SetString(py::fault_type(), std::string(message).c_str());
}

}  // namespace ombrel
