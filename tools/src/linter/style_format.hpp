#pragma once
// The formatting the style check compares a source with: indent 4, line
// length 120, alignment on, whatever the caller's settings.
#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

// The formatted text, or none when formatting fails. `root` is the tree
// already parsed from `source`, when there is one.
std::optional<std::string> format_for_style(std::string_view source, std::optional<TSNode> root);

}  // namespace ombrel
