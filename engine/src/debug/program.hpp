// Preparing a program for a debug run, shared by DebugSession and
// run_debugger: the package object parses it, its executor gets a VM, the
// compiler gives the line tables that place the breakpoints.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/src/binding/py.hpp"

namespace ombrel::debug {

struct PreparedProgram {
  py::Owned executor;  // the package's VMExecutor
  py::Owned vm;        // its inner VM, on which the program runs
  py::Owned code;      // the program as the package parsed it (what the executor runs)
  py::Owned compiled;  // the same compiled: its line tables place breakpoints
  py::Owned globals;   // the package context's globals
  std::vector<std::uint32_t> offsets;  // the start bytes of the breakpoint lines
};

// Parses `source` with the package object, sets its vm_mode to "on",
// builds the executor over its registry and context, hands the VM the
// source under `filename` and compiles the code. `globals_out`, when given,
// receives the context's globals as soon as they are read. Interpreter lock
// held; a failure leaves the Python error set.
py::Result<PreparedProgram> prepare_program(PyObject* ombrel, const std::string& source, const std::string& filename,
                                            const std::vector<std::uint32_t>& lines, py::Owned* globals_out = nullptr);

// Installs the pause callback and the breakpoints on the inner VM.
bool install(PyObject* vm, PyObject* callback, const std::vector<std::uint32_t>& offsets);

// ombrel._engine.SourceMap(source) with the default file name.
PyObject* new_python_source_map(const std::string& source);

}  // namespace ombrel::debug
