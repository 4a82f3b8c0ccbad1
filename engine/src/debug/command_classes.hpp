#pragma once
// The Python surface of the debugger's command language and texts:
// DebugCommand, ParsedDebugCommand, parse_debug_command, format_debug_*.
#include <Python.h>

#include <cstdint>

namespace ombrel {

int add_debug_command_class(PyObject* module);
int add_parsed_debug_command_class(PyObject* module);
// 0 parse_debug_command, 1 help, 2 header, 3 pause, 4 vars, 5 backtrace, 6 unknown command.
int add_debug_text_function(PyObject* module, int which);

}  // namespace ombrel
