#pragma once
// The language's builtin exception types and the record of a raised
// exception. Handlers match by type name along the record's mro.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

class ExceptionKind {
 public:
  enum Id : uint8_t {
    Exception = 0, TypeError, ValueError, NameError, IndexError, KeyError, AttributeError,
    ZeroDivisionError, RuntimeError, MemoryError, ArithmeticError, LookupError,
  };
  static constexpr int COUNT = 12;

  constexpr ExceptionKind(Id id) : id_(id) {}
  static std::optional<ExceptionKind> from_name(std::string_view name);
  constexpr Id id() const { return id_; }
  std::string_view name() const;
  // The nearest ancestor; none for Exception.
  std::optional<ExceptionKind> parent() const;
  friend constexpr bool operator==(ExceptionKind, ExceptionKind) = default;

 private:
  Id id_;
};

// The kind's own name followed by its ancestors, nearest first.
std::vector<std::string> exception_mro(ExceptionKind kind);

struct ExceptionInfo {
  std::string type_name;
  std::string message;
  std::vector<std::string> mro;  // type name first, ending with "Exception"

  static ExceptionInfo builtin(ExceptionKind kind, std::string message);
  // Unknown names get the mro [name, "Exception"].
  static ExceptionInfo from_type_name(std::string type_name, std::string message);
  std::string debug() const;
  friend bool operator==(const ExceptionInfo&, const ExceptionInfo&) = default;
};

}  // namespace ombrel
