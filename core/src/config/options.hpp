#pragma once
// The optimisation options shared by the command line (-o) and the
// environment (OMBREL_OPTIMIZE): tco[:bool], jit[:bool], level:N, memory:MB.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/config/keys.hpp"

namespace ombrel::config {

struct OptionSetting {
  std::string_view key;  // tco, jit, optimize or memory_limit
  Scalar value;          // bool or int
};

// The error texts are the user-facing ValueError messages.
std::expected<OptionSetting, std::string> parse_optimization_option(std::string_view text);
std::expected<bool, std::string> parse_bool_option(std::string_view text, std::string_view name);
// Decimal with an optional sign; none on anything else, overflow included.
std::optional<std::int64_t> parse_i64(std::string_view text);
// Trims Unicode white space from both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace ombrel::config
