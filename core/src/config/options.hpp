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

// What a run reads a setting as, whatever its source wrote: a Boolean (a
// Boolean word in any letter case, or 0 and 1), an optimisation level 0 to 3
// (a Boolean word counts as 3 or 0), a size in megabytes that the VM can
// hold (0 for no limit), or a text (lower-cased). Digits may stand in a text
// for the level and the size. None for a value that is no such thing.
enum class SettingKind { Boolean, Level, Megabytes, Text };
std::optional<Scalar> read_setting(SettingKind kind, const Scalar& value);
// "is not a Boolean (use ...)" and the like: why a value is not of `kind`.
std::string_view setting_kind_refusal(SettingKind kind);

}  // namespace ombrel::config
