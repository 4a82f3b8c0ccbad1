#pragma once
// The REPL helpers as module functions.
#include <Python.h>

namespace ombrel {

// 0 should_continue_multiline, 1 preprocess_multiline, 2 parse_repl_command, 3 repl_exit_message.
int add_repl_function(PyObject* module, int which);

}  // namespace ombrel
