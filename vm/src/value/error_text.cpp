/*
 * Recovers the quoted name from an undefined-name message by matching the fixed text around it;
 * the result points into the caller's message and must not outlive it.
 */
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

}  // namespace ombrel
