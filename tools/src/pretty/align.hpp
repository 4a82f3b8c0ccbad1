// Column alignment of "=>" arrows and trailing comments, restored where the
// author had lined them up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::pretty {

// The offset of the "=" of the first "=>" at bracket depth 0, outside string
// literals and before any comment.
std::optional<std::size_t> find_arrow(std::string_view line);
// The offset of the "#" that starts the line's comment, outside strings.
std::optional<std::size_t> find_comment(std::string_view line);

// The output lines with what the alignment passes need to know of them.
struct AlignInput {
  std::vector<std::string>& lines;
  const std::vector<std::uint8_t>& flags;         // LineFlag bits per line
  const std::vector<std::uint64_t>& line_marks;   // paired source row per line
  const std::vector<std::string_view>& source_lines;
};

// The arrow pass, then the comment pass.
void align_columns(AlignInput in);

}  // namespace ombrel::pretty
