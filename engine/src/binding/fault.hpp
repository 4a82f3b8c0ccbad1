// Faults: conditions the code treats as impossible. They stop the current call
// and reach Python as `EngineFault`, a BaseException subclass that ordinary
// `except Exception` handlers do not catch.
#pragma once

#include <Python.h>

#include <string>

#include "vm/src/value/internal_fault.hpp"

namespace ombrel::py {

// The Python-free core throws the same type, so one catch at the boundary serves both.
using Fault = InternalFault;

[[noreturn]] inline void fault(const std::string& msg) { internal_fault(msg); }

// The exception class, created on first use and kept for the process.
PyObject* fault_type();
// Creates it now, as the module loads: it is first needed when something has
// gone wrong, memory perhaps. False when it could not be.
bool make_fault_type();

// Sets the Python error from a fault caught at the boundary.
void set_fault_error(const Fault& f);

}  // namespace ombrel::py
