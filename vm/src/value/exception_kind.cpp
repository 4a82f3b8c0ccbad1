/*
 * Holds the builtin exception types in one parent table and derives names, ancestor lists and
 * exception records from it. Names are resolved by a linear scan, ancestors by following parent
 * rows up to Exception. Both ExceptionInfo factories store the finished list of names in the
 * record.
 */
#include "vm/src/value/exception_kind.hpp"

#include <array>

#include "vm/src/value/diagnostic_text.hpp"

namespace ombrel {

namespace {
struct KindRow {
  std::string_view name;
  ExceptionKind::Id parent;  // Exception's own row points at itself
};
// Indexed by Id, so the rows must keep the enum's order; a misplaced row would give a kind another
// kind's name and parent.
constexpr std::array<KindRow, ExceptionKind::COUNT> KINDS{{
    {"Exception", ExceptionKind::Exception},
    {"TypeError", ExceptionKind::Exception},
    {"ValueError", ExceptionKind::Exception},
    {"NameError", ExceptionKind::Exception},
    {"IndexError", ExceptionKind::LookupError},
    {"KeyError", ExceptionKind::LookupError},
    {"AttributeError", ExceptionKind::Exception},
    {"ZeroDivisionError", ExceptionKind::ArithmeticError},
    {"RuntimeError", ExceptionKind::Exception},
    {"MemoryError", ExceptionKind::Exception},
    {"ArithmeticError", ExceptionKind::Exception},
    {"LookupError", ExceptionKind::Exception},
}};
}  // namespace

std::optional<ExceptionKind> ExceptionKind::from_name(std::string_view name) {
  for (size_t i = 0; i < KINDS.size(); ++i)
    if (KINDS[i].name == name) return ExceptionKind(Id(i));
  return std::nullopt;
}

std::string_view ExceptionKind::name() const { return KINDS[id_].name; }

std::optional<ExceptionKind> ExceptionKind::parent() const {
  // Exception's row names itself as parent, so without this test exception_mro would never end.
  if (id_ == Exception) return std::nullopt;
  return ExceptionKind(KINDS[id_].parent);
}

std::vector<std::string> exception_mro(ExceptionKind kind) {
  std::vector<std::string> mro{std::string(kind.name())};
  // For IndexError this appends LookupError, then Exception, whose empty parent stops the loop.
  for (auto k = kind.parent(); k; k = k->parent()) mro.emplace_back(k->name());
  return mro;
}

ExceptionInfo ExceptionInfo::builtin(ExceptionKind kind, std::string message) {
  return {std::string(kind.name()), std::move(message), exception_mro(kind)};
}

ExceptionInfo ExceptionInfo::from_type_name(std::string type_name, std::string message) {
  std::vector<std::string> mro;
  // Both branches read type_name, so the list has to be built before the return moves the string
  // away.
  if (auto kind = ExceptionKind::from_name(type_name)) mro = exception_mro(*kind);
  else mro = {type_name, "Exception"};
  return {std::move(type_name), std::move(message), std::move(mro)};
}

std::string ExceptionInfo::debug() const {
  std::string names;
  for (size_t i = 0; i < mro.size(); ++i) names += (i ? ", " : "") + quoted(mro[i]);
  return "ExceptionInfo { type_name: " + quoted(type_name) + ", message: " + quoted(message) +
         ", mro: [" + names + "] }";
}

}  // namespace ombrel
