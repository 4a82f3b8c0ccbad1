#include "tools/src/linter/style_format.hpp"

namespace ombrel {

// No formatter is built into the tools yet: formatting counts as failed, so
// the style check reports trailing white space alone.
std::optional<std::string> format_for_style(std::string_view, std::optional<TSNode>) { return std::nullopt; }

}  // namespace ombrel
