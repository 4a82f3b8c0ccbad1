#pragma once
// The pure compiler's failure value and its display text ("SyntaxError: ...").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

enum class CompileErrorKind : std::uint8_t {
  SyntaxError,
  TypeError,
  ValueError,
  IndexError,
  UnsupportedLiteral,
  NotImplemented,
};

constexpr std::string_view compile_error_kind_name(CompileErrorKind k) {
  constexpr std::string_view names[] = {"SyntaxError", "TypeError",          "ValueError",
                                        "IndexError",  "UnsupportedLiteral", "NotImplemented"};
  return names[std::uint8_t(k)];
}

struct CompileError {
  CompileErrorKind kind;
  std::string message;
  // The start of the innermost node with a place that holds what failed,
  // when one does.
  std::optional<std::uint32_t> start_byte = std::nullopt;

  std::string display() const {
    std::string s(compile_error_kind_name(kind));
    s += ": ";
    s += message;
    return s;
  }
};

inline std::unexpected<CompileError> compile_error(CompileErrorKind kind, std::string message) {
  return std::unexpected(CompileError{kind, std::move(message)});
}

}  // namespace ombrel
