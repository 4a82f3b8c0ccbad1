#include "engine/src/vm/code/vm_error.hpp"

#include <fmt/format.h>

#include "vm/src/value/diagnostic_text.hpp"

namespace ombrel {

VmError VmError::from_pure(const PureVmError& error) {
  auto kind = error.vm_kind();
  if (!kind) return with_message(Kind::RuntimeError, error.display());
  return {*kind, error.text, error.exception, error.exit_code, {}, {}, false};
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

ErrorPlaces with_item(const ErrorPlaces& places, std::string item) {
  auto named = places && !places->empty()
                   ? std::make_shared<std::vector<ErrorPlace>>(*places)
                   : std::make_shared<std::vector<ErrorPlace>>(1, ErrorPlace{{}, ErrorPlace::NOWHERE, {}, {}});
  named->front().item = std::move(item);
  return named;
}

void name_nd_item(VmError& e, std::string_view form, size_t index) {
  if (e.kind < VmError::Kind::NameError || e.kind > VmError::Kind::UserException) return;
  e.places = with_item(e.places, fmt::format("on item {} of {}", index, form));
}

}  // namespace ombrel
