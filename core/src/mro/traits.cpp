/*
 * Formats names for messages, sorting a by-value copy; an empty vector gives an empty string.
 */
#include "core/src/mro/traits.hpp"

namespace ombrel {

std::string sorted_quoted_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += "'" + n + "'";
  }
  return out;
}

}  // namespace ombrel
