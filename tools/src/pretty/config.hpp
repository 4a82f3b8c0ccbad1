// The formatter's settings read from the [format] section of a TOML text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tools/src/pretty/format.hpp"

namespace ombrel::pretty {

// A line scanner, not a TOML reader: keys "indent_size", "line_length" and
// "align" inside [format] sections, values as written. The error text is
// the first invalid value's message.
std::expected<FormatConfig, std::string> format_config_from_toml(std::string_view text);

}  // namespace ombrel::pretty
