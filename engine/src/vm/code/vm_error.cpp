/*
 * Converts errors of the pure value model into the VM's own error type and renders VM errors as
 * text, either as a variant with its payload or as the kind and message of a report. The renderers
 * read messages through `text()` and the exception through its box, which builds the full record
 * on first need. Separately, item labels are put in front of an error's recorded places as it
 * leaves nested ND operations.
 */
#include "engine/src/vm/code/vm_error.hpp"

#include <fmt/format.h>

#include "vm/src/value/diagnostic_text.hpp"

namespace ombrel {

const ExceptionInfo& BoxedExceptionInfo::empty() {
  static const ExceptionInfo none;
  return none;
}

// Needs `type_` set, which `operator*` checks first. Once `p_` exists, `mro()` reads from it and
// `message_object()` returns null, though the parts stay held.
void BoxedExceptionInfo::make_whole() const {
  p_ = std::make_unique<ExceptionInfo>(ExceptionInfo{type_->name, std::string(message_.view()), type_->mro});
}

VmError VmError::from_pure(const PureVmError& error) {
  auto kind = error.vm_kind();
  if (!kind) return with_message(Kind::RuntimeError, error.display());
  BoxedExceptionInfo info = *kind == Kind::UserException ? BoxedExceptionInfo(error.exception) : BoxedExceptionInfo();
  return {*kind, error.text, std::move(info), error.exit_code, {}, {}, false};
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
    case Kind::MemoryLimitExceeded: return name + "(" + quoted(text()) + ")";
    case Kind::UserException: return name + "(" + exception->debug() + ")";
    case Kind::Exit: return name + "(" + std::to_string(exit_code) + ")";
    case Kind::Return: return name + "(" + value.debug() + ")";
    default: return name;
  }
}

std::string VmError::fmt() const { return vm_error_display(kind, text(), *exception, exit_code); }

std::pair<std::string, std::string> VmError::report_head() const {
  const std::string message(text());
  switch (kind) {
    case Kind::NameError:
      // A bare name from the VM's own lookups, or a whole message from Python.
      if (message.starts_with("name '")) return {"NameError", message};
      // A bare `x` becomes `name 'x' is not defined`.
      return {"NameError", "name '" + message + "' is not defined"};
    case Kind::AttributeError:
    case Kind::TypeError:
    case Kind::ValueError:
    case Kind::IndexError:
    case Kind::KeyError:
    case Kind::ZeroDivisionError: return {std::string(vm_error_kind_name(kind)), message};
    case Kind::MemoryLimitExceeded: return {"MemoryError", message};
    case Kind::UserException: return {exception->type_name, exception->message};
    case Kind::Exit: return {"SystemExit", fmt()};
    case Kind::Interrupted: return {"KeyboardInterrupt", fmt()};
    case Kind::RuntimeError: {
      // Python's own RuntimeError arrives as its error text, which names
      // the kind already.
      constexpr std::string_view named = "RuntimeError: ";
      // `RuntimeError: boom` yields `boom`, so the report doesn't show the kind twice.
      if (message.starts_with(named)) return {"RuntimeError", message.substr(named.size())};
      return {"RuntimeError", message};
    }
    default: return {"RuntimeError", fmt()};
  }
}

// Returns a reference so that callers can assign the pointer; each thread has its own, null at
// first.
const PauseTexts*& current_pause_texts() {
  thread_local const PauseTexts* texts = nullptr;
  return texts;
}

// Builds a new list and leaves `places`, which may be null, unchanged for its other holders.
ErrorPlaces with_item(const ErrorPlaces& places, std::string item) {
  // A place of its own carries the name: the first place the error brought
  // may name an item or an import of a run nested deeper.
  auto named = std::make_shared<std::vector<ErrorPlace>>();
  named->reserve(1 + (places ? places->size() : 0));
  named->push_back(ErrorPlace{{}, ErrorPlace::NOWHERE, {}, std::move(item)});
  if (places) named->insert(named->end(), places->begin(), places->end());
  return named;
}

void name_nd_item(VmError& e, std::string_view form, size_t index) {
  // Relies on the enum order: kinds outside this range keep their places untouched. Labels stack
  // outermost first: leaving item 2 of `~>`, then item 0 of `~~`, puts "on item 0 of ~~" before
  // "on item 2 of ~>".
  if (e.kind < VmError::Kind::NameError || e.kind > VmError::Kind::UserException) return;
  e.places = with_item(e.places, fmt::format("on item {} of {}", index, form));
}

}  // namespace ombrel
