#pragma once
// Errors and control signals of the pure value model.
#include <cstdint>
#include <optional>
#include <string>

#include "vm/src/value/exception_kind.hpp"
#include "vm/src/value/vm_error_kind.hpp"

namespace ombrel {

struct PureVmError {
  enum class Kind : uint8_t {
    StackUnderflow, FrameOverflow, NameError, AttributeError, TypeError, RuntimeError,
    ValueError, IndexError, KeyError, UserException, Interrupted, Exit, Return, Break,
    Continue, HofBuiltinSignal,
  };

  Kind kind;
  std::string text;        // the name (NameError) or the message
  ExceptionInfo exception; // UserException
  int32_t exit_code = 0;   // Exit

  static PureVmError simple(Kind kind) { return {kind, {}, {}, 0}; }
  static PureVmError with_text(Kind kind, std::string text) { return {kind, std::move(text), {}, 0}; }
  static PureVmError user(ExceptionInfo info) { return {Kind::UserException, {}, std::move(info), 0}; }
  static PureVmError exit(int32_t code) { return {Kind::Exit, {}, {}, code}; }

  // The text shown to users.
  std::string display() const;
  // The VM's variant of the same name; none for HofBuiltinSignal, which the
  // higher-order builtins consume before anything reaches the VM.
  std::optional<VmErrorKind> vm_kind() const;
};

}  // namespace ombrel
