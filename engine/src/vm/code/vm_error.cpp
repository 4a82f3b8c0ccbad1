#include "engine/src/vm/code/vm_error.hpp"

#include "vm/src/value/diagnostic_text.hpp"

namespace ombrel {

VmError VmError::from_pure(const PureVmError& error) {
  auto kind = error.vm_kind();
  if (!kind) return with_message(Kind::RuntimeError, error.display());
  return {*kind, error.text, error.exception, error.exit_code, {}};
}

std::string VmError::debug() const {
  std::string name(vm_error_kind_name(kind));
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

std::string VmError::fmt() const { return vm_error_display(kind, message, exception, exit_code); }

}  // namespace ombrel
