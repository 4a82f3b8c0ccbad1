#pragma once
// The boolean setting words, shared by configuration and the VM's settings.
#include <optional>
#include <string_view>

namespace ombrel {

// "1", "on", "yes", "true" and "0", "off", "no", "false", exactly as written;
// anything else (other letter cases, spaces) is invalid.
constexpr std::optional<bool> parse_bool_word(std::string_view text) {
  for (std::string_view w : {"1", "on", "yes", "true"})
    if (text == w) return true;
  for (std::string_view w : {"0", "off", "no", "false"})
    if (text == w) return false;
  return std::nullopt;
}

}  // namespace ombrel
