#pragma once
// Layout-keeping edits of a TOML text: one key of one standard table set or
// removed, every other byte (comments, blank lines, order, spacing, line ends)
// left as it was. No library keeps layout, so the text is edited by a line
// scanner; the input and the result are both validated with the TOML reader.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "core/src/config/keys.hpp"

namespace ombrel::config {

struct TomlEditError {
  enum Kind {
    InvalidToml,  // the input does not parse; `message` is the reader's text
    NotEditable,  // the table exists in a form a header cannot extend
  } kind;
  std::string message;
};

// Sets `key` of the table `table` to `value`, or removes it when there is no
// value. A missing table is appended as a header after everything else.
std::expected<std::string, TomlEditError> set_toml_value(std::string_view text, std::string_view table,
                                                         std::string_view key, const std::optional<Scalar>& value);

// Parses with the TOML reader; the error reads "line L, column C: what".
std::expected<toml::table, std::string> parse_toml(std::string_view text);

// A value in TOML's own notation: true, -1, "text".
std::string toml_literal(const Scalar& value);

}  // namespace ombrel::config
