#pragma once
// Texts read back out of messages and settings.
#include <optional>
#include <string_view>

namespace ombrel {

// The name in a message built from "name '{}' is not defined"; the message
// must start with the template.
std::optional<std::string_view> extract_name_from_error(std::string_view message);

// "1", "on", "yes", "true" and "0", "off", "no", "false", exactly as written;
// anything else (other letter cases, spaces) is invalid.
std::optional<bool> parse_bool_word(std::string_view text);

}  // namespace ombrel
