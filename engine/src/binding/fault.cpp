/*
 * Creates the Python exception class for engine faults once per process and sets it as the current
 * error with a fault's message.
 */
#include "engine/src/binding/fault.hpp"

#include <mutex>

namespace ombrel::py {

namespace {
PyObject* type = nullptr;
std::once_flag once;
}  // namespace

bool make_fault_type() {
  // A failed creation is not retried: the lambda returns normally, so later calls find type still
  // null.
  std::call_once(once, [] {
    type = PyErr_NewExceptionWithDoc(
        "ombrel._engine.EngineFault",
        "Raised when native code of the engine faults.\n\n"
        "Like SystemExit it derives from BaseException, so that it normally\n"
        "propagates to the top and ends the interpreter.",
        PyExc_BaseException, nullptr);
  });
  return type != nullptr;
}

PyObject* fault_type() {
  if (!make_fault_type()) std::terminate();  // no memory for one class object: nothing sane remains
  return type;
}

void set_fault_error(const Fault& f) { PyErr_SetString(fault_type(), f.what()); }

}  // namespace ombrel::py
