/*
 * Turns an error of the pure value model into the VM's variant and into display text. The text is
 * built from the variant, so apart from undefined names and the builtin signal, the wording comes
 * from the VM's own formatter.
 */
#include "vm/src/value/pure_vm_error.hpp"

namespace ombrel {

// Mapped case by case because the numbering differs: UserException is 9 here but 11 in
// VmErrorKind, which has two more kinds before it.
std::optional<VmErrorKind> PureVmError::vm_kind() const {
  using V = VmErrorKind;
  switch (kind) {
    case Kind::StackUnderflow: return V::StackUnderflow;
    case Kind::FrameOverflow: return V::FrameOverflow;
    case Kind::NameError: return V::NameError;
    case Kind::AttributeError: return V::AttributeError;
    case Kind::TypeError: return V::TypeError;
    case Kind::RuntimeError: return V::RuntimeError;
    case Kind::ValueError: return V::ValueError;
    case Kind::IndexError: return V::IndexError;
    case Kind::KeyError: return V::KeyError;
    case Kind::UserException: return V::UserException;
    case Kind::Interrupted: return V::Interrupted;
    case Kind::Exit: return V::Exit;
    case Kind::Return: return V::Return;
    case Kind::Break: return V::Break;
    case Kind::Continue: return V::Continue;
    case Kind::HofBuiltinSignal: return std::nullopt;
  }
  return std::nullopt;
}

std::string PureVmError::display() const {
  // The pure model names an undefined name without the VM's "NameError: ".
  if (kind == Kind::NameError) return "name '" + text + "' is not defined";
  // Only a kind without a VM variant falls past this line.
  if (auto vm = vm_kind()) return vm_error_display(*vm, text, exception, exit_code);
  return "HOF builtin signal";
}

}  // namespace ombrel
