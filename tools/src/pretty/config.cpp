/*
 * Scans a text line by line and picks up three formatter settings while the latest section header
 * is [format]. Settings that do not appear keep the defaults of FormatConfig, and a repeated key
 * takes its last value. The first value that cannot be read ends the scan with an error, and the
 * settings gathered up to then are dropped.
 */
#include "tools/src/pretty/config.hpp"

#include <charconv>
#include <optional>
#include <fmt/format.h>

#include "core/src/support/unicode_space.hpp"

namespace ombrel::pretty {

namespace {

std::string_view trim(std::string_view s) {
  s.remove_prefix(leading_space(s));
  return s.substr(0, trimmed_end(s));
}

// A decimal number with an optional "+", fitting 64 unsigned bits.
std::optional<std::uint64_t> parse_count(std::string_view v) {
  // One sign is accepted: `+8` gives 8, while `++8`, `-8` and an empty value give none.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t out = 0;
  // With digits alone left, overflow is what can still fail: 18446744073709551616, which is 2 to
  // the 64th, is refused.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

std::expected<FormatConfig, std::string> format_config_from_toml(std::string_view text) {
  FormatConfig config;
  bool inside = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // The last line may lack a newline; start then moves to the end and the loop stops.
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = trim(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line == "[format]") {
      inside = true;
      continue;
    }
    if (line.starts_with('[') && line.ends_with(']')) {
      // Another header closes the section, and a later [format] opens it again.
      inside = false;
      continue;
    }
    if (!inside) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    // Everything after the first "=" belongs to the value, so `4 # wide` is an invalid count.
    std::string_view value = trim(line.substr(eq + 1));
    if (key == "indent_size") {
      auto n = parse_count(value);
      if (!n) return std::unexpected(fmt::format("Invalid indent_size value: {}", value));
      config.indent_size = *n;
    } else if (key == "line_length") {
      auto n = parse_count(value);
      if (!n) return std::unexpected(fmt::format("Invalid line_length value: {}", value));
      config.line_length = *n;
    } else if (key == "align") {
      if (value == "true")
        config.align = true;
      else if (value == "false")
        config.align = false;
      else
        return std::unexpected(fmt::format("Invalid align value: {}. Expected 'true' or 'false'", value));
    }
  }
  return config;
}

}  // namespace ombrel::pretty
