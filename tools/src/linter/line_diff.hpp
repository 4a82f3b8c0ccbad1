#pragma once
// A line diff of two texts: which lines of each have no equal partner once
// the texts are aligned, so that one difference between a source and its
// formatted form names the lines it touches and no others.
#include <cstddef>
#include <string_view>
#include <vector>

namespace ombrel {

// Lines [a_begin, a_end) of the first text stand where lines
// [b_begin, b_end) of the second do; either range may be empty.
struct LineHunk {
  std::size_t a_begin, a_end, b_begin, b_end;
  bool operator==(const LineHunk&) const = default;
};

// The hunks, in order, of an alignment of `a` with `b`. Small regions get
// a longest common subsequence; large ones are split at lines found once in
// each, and a large region with no such line is one hunk, so the cost stays
// near linear whatever the texts.
std::vector<LineHunk> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

}  // namespace ombrel
