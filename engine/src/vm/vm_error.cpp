#include "engine/src/vm/vm_error.hpp"

#include <array>
#include <string_view>

#include "vm/src/value/diagnostic_text.hpp"

namespace ombrel {

std::string VmError::debug() const {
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
    default: return name;
  }
}

}  // namespace ombrel
