#pragma once
// The exception a program's failure reaches Python as: a RuntimeError whose
// str() is the error's display text and whose attributes say the rest, so
// that no caller reads the text back. A run that meets one through Python
// (an import, a pipeline run inside a program) turns it back into the error
// it was, with its kind and its places.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/vm/code/vm_error.hpp"

namespace ombrel {

// One place an error passed, as a report shows it.
struct ShownPlace {
  std::string file;  // the name the text was compiled under
  uint32_t line = 0;
  uint32_t column = 0;  // counts bytes, as the snippet's caret does
  std::string snippet;  // the numbered line with a caret under the column
  // What the code there was doing when the error passed it ("calling f",
  // "on item 1 of ~>", "importing m.omb"); empty where it arose.
  std::string label;
};

struct ProgramFailure {
  std::string text;     // str(): the display text, then the places
  std::string kind;     // the name `except` catches it by
  std::string message;  // what follows the kind in a report, on one line
  std::optional<int32_t> exit_code;
  std::vector<ShownPlace> places;  // outermost first
  bool is_syntax = false;          // the text did not parse or compile
  // What a run that meets the exception through Python turns it back into;
  // none for an exit request, which such a run reads from `exit_code`.
  std::optional<VmError> error;
};

// Raises the failure as the RuntimeError subclass of programs' failures;
// returns null for the raising call.
PyObject* raise_program_error(const ProgramFailure& failure);
// The exit status a program's exception asked for, when it is one.
std::optional<int32_t> program_exit_code(PyObject* exc);
// Creates the exception's classes now, as the module loads, rather than
// when the first failure is reported (a failure for want of memory, it may
// be). False when they could not be.
bool make_program_error_classes();


}  // namespace ombrel
