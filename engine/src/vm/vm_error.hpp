#pragma once
// Errors and control signals of the main virtual machine.
#include <cstdint>
#include <string>

#include "engine/src/value/value.hpp"
#include "vm/src/value/exception_kind.hpp"

namespace ombrel {

struct VmError {
  enum class Kind : uint8_t {
    StackUnderflow, FrameOverflow, NameError, AttributeError, TypeError, RuntimeError, ValueError,
    IndexError, KeyError, ZeroDivisionError, MemoryLimitExceeded, UserException, Interrupted, Exit,
    Return, Break, Continue,
  };

  Kind kind;
  std::string message;      // NameError .. MemoryLimitExceeded
  ExceptionInfo exception;  // UserException
  int32_t exit_code = 0;    // Exit
  Value value;              // Return

  static VmError simple(Kind k) { return {k, {}, {}, 0, {}}; }
  static VmError with_message(Kind k, std::string m) { return {k, std::move(m), {}, 0, {}}; }
  static VmError user(ExceptionInfo info) { return {Kind::UserException, {}, std::move(info), 0, {}}; }
  static VmError exit(int32_t code) { return {Kind::Exit, {}, {}, code, {}}; }
  static VmError returning(Value v) { return {Kind::Return, {}, {}, 0, v}; }

  // The variant's name, with its payload in parentheses: `NameError("x")`,
  // `Exit(2)`, `Return(5)`. Finally handlers surface it as a RuntimeError.
  std::string debug() const;
  // The display text: the message of a RuntimeError raised for the error and
  // the text the pipeline shows with its source snippet.
  std::string fmt() const;
  // RuntimeError carrying the Python-error display of `error`.
  static VmError runtime_from_display(PyError error) {
    return with_message(Kind::RuntimeError, error.display());
  }
};

}  // namespace ombrel
