#include "vm/src/value/pure_vm_error.hpp"

namespace ombrel {

std::string PureVmError::display() const {
  switch (kind) {
    case Kind::StackUnderflow: return "WeirdError: VM stack underflow";
    case Kind::FrameOverflow: return "WeirdError: VM frame stack overflow";
    case Kind::NameError: return "name '" + text + "' is not defined";
    case Kind::AttributeError: return "AttributeError: " + text;
    case Kind::TypeError: return "TypeError: " + text;
    case Kind::RuntimeError: return text;
    case Kind::ValueError: return "ValueError: " + text;
    case Kind::IndexError: return "IndexError: " + text;
    case Kind::KeyError: return "KeyError: " + text;
    case Kind::UserException: return exception.type_name + ": " + exception.message;
    case Kind::Interrupted: return "KeyboardInterrupt";
    case Kind::Exit: return "exit(" + std::to_string(exit_code) + ")";
    case Kind::Return: return "return signal";
    case Kind::Break: return "break signal";
    case Kind::Continue: return "continue signal";
    case Kind::HofBuiltinSignal: return "HOF builtin signal";
  }
  return {};
}

}  // namespace ombrel
