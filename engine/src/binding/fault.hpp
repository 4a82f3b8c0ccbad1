// Faults: conditions the code treats as impossible. They stop the current call
// and reach Python as `EngineFault`, a BaseException subclass that ordinary
// `except Exception` handlers do not catch.
#pragma once

#include <Python.h>

#include <stdexcept>
#include <string>

namespace ombrel::py {

struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fault(const std::string& msg) { throw Fault(msg); }

// The exception class, created on first use and kept for the process.
PyObject* fault_type();

// Sets the Python error from a fault caught at the boundary.
void set_fault_error(const Fault& f);

}  // namespace ombrel::py
