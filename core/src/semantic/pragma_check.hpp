// The pragma statements of a program as the analyzer checks them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/ir/ir.hpp"

namespace ombrel {

// The directives of pragma statements, in the order every listing of them
// uses (the analyzer's "Known:" message, the module function that lists them).
inline constexpr std::array<std::string_view, 12> kPragmaDirectives = {
    "optimize", "warning", "inline", "pure", "cache", "debug",
    "tco", "jit", "nd_mode", "nd_workers", "nd_memoize", "nd_batch_size",
};

// "@pragma:{start_byte} {message}".
std::string pragma_error(std::uint64_t start_byte, std::string_view message);

// The start byte and the message of an analyzer error text that
// `pragma_error` made; nothing for any other text.
struct PragmaErrorParts {
  std::uint64_t start_byte;
  std::string_view message;
};
std::optional<PragmaErrorParts> pragma_error_parts(std::string_view text);

// Checks the arguments of one pragma op (at least two: directive, value);
// the error text of the first rule broken, or nothing. A directive that is
// not a String passes unchecked.
std::optional<std::string> check_pragma(std::span<const IR> args, std::uint64_t start_byte);

}  // namespace ombrel
