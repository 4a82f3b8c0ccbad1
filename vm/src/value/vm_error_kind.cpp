/*
 * Gives each VM error kind its name and its display text. The formatter picks the one payload that
 * belongs to the kind and ignores the others. Kinds whose text is a label and a message take the
 * label from the name table, so renaming an entry there also changes what users see.
 */
#include "vm/src/value/vm_error_kind.hpp"

#include <array>

namespace ombrel {

std::string_view vm_error_kind_name(VmErrorKind kind) {
  // Indexed by the enum's value, so the order must match VmErrorKind exactly; a kind inserted in
  // only one of them shifts every later name.
  static constexpr std::array<std::string_view, 17> NAMES{
      "StackUnderflow", "FrameOverflow", "NameError", "AttributeError", "TypeError", "RuntimeError",
      "ValueError", "IndexError", "KeyError", "ZeroDivisionError", "MemoryLimitExceeded", "UserException",
      "Interrupted", "Exit", "Return", "Break", "Continue"};
  return NAMES[size_t(kind)];
}

std::string vm_error_display(VmErrorKind kind, std::string_view message, const ExceptionInfo& exception,
                             int32_t exit_code) {
  using K = VmErrorKind;
  auto labelled = [&](std::string_view label) { return std::string(label) + ": " + std::string(message); };
  switch (kind) {
    case K::StackUnderflow: return "WeirdError: VM stack underflow";
    case K::FrameOverflow: return "WeirdError: VM frame stack overflow";
    // The message x becomes "NameError: name 'x' is not defined", while "name 'x' is not defined"
    // only gains the label.
    case K::NameError:
      // A bare name from the VM's own lookups, or a whole message from Python.
      if (message.starts_with("name '")) return labelled("NameError");
      return "NameError: name '" + std::string(message) + "' is not defined";
    // Shown without a label, so the message must be the whole text.
    case K::RuntimeError: return std::string(message);
    case K::AttributeError:
    case K::TypeError:
    case K::ValueError:
    case K::IndexError:
    case K::KeyError:
    case K::ZeroDivisionError:
    case K::MemoryLimitExceeded: return labelled(vm_error_kind_name(kind));
    case K::UserException: return exception.type_name + ": " + exception.message;
    case K::Interrupted: return "KeyboardInterrupt";
    case K::Exit: return "exit(" + std::to_string(exit_code) + ")";
    case K::Return: return "return signal";
    case K::Break: return "break signal";
    case K::Continue: return "continue signal";
  }
  // Reached only by a value that is no enumerator.
  return {};
}

}  // namespace ombrel
