// The formatter's entry points: source text (or a tree already parsed from
// it) in, formatted text or an error text out.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::pretty {

struct FormatConfig {
  std::uint64_t indent_size = 4;    // spaces per indentation level
  std::uint64_t line_length = 120;  // the width lines are laid out against, in bytes
  bool align = true;                // restore the author's alignment of arrows and comments
};

// A text longer than this is parsed a run of top-level statements of about
// this size at a time, with the same result.
inline constexpr std::size_t kFormatRunBytes = std::size_t{16} << 10;

// A text with a syntax error is formatted all the same up to this size
// (its error nodes copied as written); a larger one is refused with "Syntax
// error at line {}, column {}" naming its first error, since following a
// long broken text's recovery costs many times the time and memory of a
// parse.
inline constexpr std::size_t kFormatBrokenBytes = std::size_t{256} << 10;

// Parses `source` and formats it. Errors: "Failed to set language: {}",
// "Parse failed" and, past kFormatBrokenBytes, "Syntax error at line {},
// column {}".
std::expected<std::string, std::string> format_source(std::string_view source, const FormatConfig& config,
                                                      std::size_t run_bytes = kFormatRunBytes);

// The text format_source gives, from runs of about `run_bytes` parsed one
// at a time; nullopt when one of them has a syntax error. `each_run`, when
// given, is handed the root of each run's tree after it is formatted.
std::optional<std::string> format_in_runs(std::string_view source, const FormatConfig& config,
                                          std::size_t run_bytes = kFormatRunBytes,
                                          const std::function<void(TSNode root)>& each_run = {});

// Formats `source` from `root`, the root of a tree parsed from the whole of
// `source` (a "#!" first line included). Gives the same text as
// format_source; never fails.
std::string format_tree(TSNode root, std::string_view source, const FormatConfig& config);

}  // namespace ombrel::pretty
