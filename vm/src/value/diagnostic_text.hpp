#pragma once
// Small text forms shared by the diagnostic and debug texts of values,
// errors and frozen values.
#include <span>
#include <string>
#include <string_view>

namespace ombrel {

// Shortest decimal that reads back as the same double, never with an
// exponent; integral values have no fractional part ("1", "-0"). Infinities
// and NaN give "inf", "-inf" and "NaN".
std::string double_text(double d);
// As double_text, but integral values keep one fractional digit ("1.0").
std::string double_text_fractional(double d);
// The text between double quotes with backslash escapes for quotes,
// backslashes and control characters.
std::string quoted(std::string_view text);
// One control-flow-graph block: "{}:" then a line "  {}: {}" per operation.
std::string block_text(std::string_view name, std::span<const std::string> op_texts);

}  // namespace ombrel
