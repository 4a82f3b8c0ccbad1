// DebugSession: the Python-facing debugger. It runs a program on a thread
// of its own under the VM's pause hook and drives it through the event and
// command channels.
#pragma once

#include <Python.h>

namespace ombrel::debug {

// Adds DebugSession, DebugCallback and run_debugger to the module, in this order.
int register_debug_classes(PyObject* module);

}  // namespace ombrel::debug
