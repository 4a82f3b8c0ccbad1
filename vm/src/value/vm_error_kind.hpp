#pragma once
// The VM's error-and-signal variants and their display texts, kept below the
// VM so that the pure value model's errors share the same texts and become
// VM errors through one mapping.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vm/src/value/exception_kind.hpp"

namespace ombrel {

// In their fixed order: the index reaches Python on exceptions the VM raises,
// and NameError .. UserException are the ones `except` can catch.
enum class VmErrorKind : uint8_t {
  StackUnderflow, FrameOverflow, NameError, AttributeError, TypeError, RuntimeError, ValueError,
  IndexError, KeyError, ZeroDivisionError, MemoryLimitExceeded, UserException, Interrupted, Exit,
  Return, Break, Continue,
};

std::string_view vm_error_kind_name(VmErrorKind kind);

// The display text of an error of `kind` with its payload: `message` for
// NameError .. MemoryLimitExceeded (for NameError a bare name or a whole
// "name '...'" text), `exception` for UserException, `exit_code` for Exit.
std::string vm_error_display(VmErrorKind kind, std::string_view message, const ExceptionInfo& exception,
                             int32_t exit_code);

}  // namespace ombrel
