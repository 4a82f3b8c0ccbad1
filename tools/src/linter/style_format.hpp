#pragma once
// The formatting the style check compares a source with: indent 4, line
// length 120, alignment on, whatever the caller's settings.
#include <tree_sitter/api.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

// The formatted text, or none when formatting fails. `root` is the tree
// already parsed from `source`, when there is one.
std::optional<std::string> format_for_style(std::string_view source, std::optional<TSNode> root);

// The same text for a large source, made a run of statements at a time
// before its whole tree is parsed, so that the tree and the formatter's
// document are never held at once; none for a small source or one with a
// syntax error. `each_run` is handed the root of each run's tree, in order.
std::optional<std::string> format_for_style_before_parse(std::string_view source,
                                                         const std::function<void(TSNode root)>& each_run = {});

}  // namespace ombrel
