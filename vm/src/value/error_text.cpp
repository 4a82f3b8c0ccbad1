#include "vm/src/value/error_text.hpp"

namespace ombrel {

std::optional<std::string_view> extract_name_from_error(std::string_view message) {
  constexpr std::string_view head = "name '";
  constexpr std::string_view tail = "' is not defined";
  if (!message.starts_with(head)) return std::nullopt;
  std::string_view rest = message.substr(head.size());
  size_t end = rest.find(tail);
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

std::optional<bool> parse_bool_word(std::string_view text) {
  for (std::string_view w : {"1", "on", "yes", "true"})
    if (text == w) return true;
  for (std::string_view w : {"0", "off", "no", "false"})
    if (text == w) return false;
  return std::nullopt;
}

}  // namespace ombrel
