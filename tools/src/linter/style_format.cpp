#include "tools/src/linter/style_format.hpp"

#include "tools/src/pretty/format.hpp"

namespace ombrel {

namespace {

// Fixed settings: neither the caller's lint settings nor any formatter
// configuration of the system changes what the style check expects.
constexpr pretty::FormatConfig style{4, 120, true};

}  // namespace

std::optional<std::string> format_for_style_before_parse(std::string_view source,
                                                         const std::function<void(TSNode root)>& each_run) {
  if (source.size() <= pretty::kFormatRunBytes) return std::nullopt;
  return pretty::format_in_runs(source, style, pretty::kFormatRunBytes, each_run);
}

std::optional<std::string> format_for_style(std::string_view source, std::optional<TSNode> root) {
  if (root) return pretty::format_tree(*root, source, style);
  auto formatted = pretty::format_source(source, style);
  if (!formatted) return std::nullopt;
  return std::move(*formatted);
}

}  // namespace ombrel
