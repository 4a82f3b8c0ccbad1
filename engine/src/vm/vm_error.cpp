/*
 * Turns a VmError into text in two independent ways, each switching on `kind` and reading just the
 * payload field that kind fills. One form names the variant and wraps its payload in parentheses;
 * the other gives the message as a user would see it. Neither changes the error.
 */
#include "engine/src/vm/vm_error.hpp"

#include <array>
#include <string_view>

#include "vm/src/value/diagnostic_text.hpp"

namespace ombrel {

std::string VmError::debug() const {
  // Indexed by the numeric value of Kind, so the order must match the enum exactly: Exit is 13,
  // and NAMES[13] is "Exit".
  static constexpr std::array<std::string_view, 17> NAMES{
      "StackUnderflow", "FrameOverflow", "NameError", "AttributeError", "TypeError", "RuntimeError",
      "ValueError", "IndexError", "KeyError", "ZeroDivisionError", "MemoryLimitExceeded", "UserException",
      "Interrupted", "Exit", "Return", "Break", "Continue"};
  std::string name(NAMES[size_t(kind)]);
  switch (kind) {
    case Kind::NameError:
    case Kind::AttributeError:
    case Kind::TypeError:
    case Kind::RuntimeError:
    case Kind::ValueError:
    case Kind::IndexError:
    case Kind::KeyError:
    case Kind::ZeroDivisionError:
    case Kind::MemoryLimitExceeded: return name + "(" + quoted(message) + ")";
    case Kind::UserException: return name + "(" + exception.debug() + ")";
    case Kind::Exit: return name + "(" + std::to_string(exit_code) + ")";
    case Kind::Return: return name + "(" + value.debug() + ")";
    // Kinds without a payload, such as Break, end here; a new kind that carries one needs its own
    // case, or its payload is dropped silently.
    default: return name;
  }
}

std::string VmError::fmt() const {
  switch (kind) {
    case Kind::StackUnderflow: return "WeirdError: VM stack underflow";
    case Kind::FrameOverflow: return "WeirdError: VM frame stack overflow";
    case Kind::NameError:
      // A bare name from the VM's own lookups, or a whole message from Python.
      if (message.starts_with("name '")) return "NameError: " + message;
      return "NameError: name '" + message + "' is not defined";
    case Kind::AttributeError: return "AttributeError: " + message;
    case Kind::TypeError: return "TypeError: " + message;
    // No prefix here: runtime_from_display stores an already rendered Python error in the message.
    case Kind::RuntimeError: return message;
    case Kind::ValueError: return "ValueError: " + message;
    case Kind::IndexError: return "IndexError: " + message;
    case Kind::KeyError: return "KeyError: " + message;
    case Kind::ZeroDivisionError: return "ZeroDivisionError: " + message;
    case Kind::MemoryLimitExceeded: return "MemoryLimitExceeded: " + message;
    case Kind::UserException: return exception.type_name + ": " + exception.message;
    case Kind::Interrupted: return "KeyboardInterrupt";
    case Kind::Exit: return "exit(" + std::to_string(exit_code) + ")";
    case Kind::Return: return "return signal";
    case Kind::Break: return "break signal";
    case Kind::Continue: return "continue signal";
  }
  // Reached only when `kind` holds no listed enumerator; leaving out a default lets compilers warn
  // about an unhandled one.
  return {};
}

}  // namespace ombrel
