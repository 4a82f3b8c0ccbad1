/*
 * Pads output lines so that their arrows, and then their trailing comments, stand in one column.
 * Each pass gathers runs of neighbouring lines with equal indentation that contain the mark, looks
 * up the source line paired with each, and pads the run only if the source shows the same intent.
 * Both passes edit the same vector of lines in place, so the second one measures what the first
 * has written.
 */
#include "tools/src/pretty/align.hpp"

#include <algorithm>

#include "core/src/support/unicode_space.hpp"
#include "tools/src/pretty/doc.hpp"

namespace ombrel::pretty {

// Scans once, tracking the open quote and the bracket depth. In `f(a => b) => c` the arrow at
// offset 4 is skipped at depth 1 and 10 is returned. Braces do not count towards the depth.
std::optional<std::size_t> find_arrow(std::string_view line) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      // A line may close a bracket opened on an earlier line; the depth then stays at 0, so an
      // arrow after it is still found.
      if (depth > 0) --depth;
    } else if (c == '#') {
      return std::nullopt;
    } else if (depth == 0 && c == '=' && i + 1 < line.size() && line[i + 1] == '>') {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> find_comment(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == '\\') {
        // The escaped character is skipped, so `\"` does not end the string.
        ++i;
        if (i >= line.size()) return std::nullopt;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'')
      quote = c;
    else if (c == '#')
      return i;
  }
  return std::nullopt;
}

namespace {

// Holds for an empty line too, where both sides are 0.
bool is_blank(std::string_view line) { return leading_space(line) == line.size(); }

bool comment_only(std::string_view line) {
  std::size_t i = leading_space(line);
  return i < line.size() && line[i] == '#';
}

// The white space right before `at`, and whether it reaches the line start.
std::size_t space_before(std::string_view line, std::size_t at, bool& to_start) {
  // For `a   # c` with `at` 4, the walk back stops at 1 and the gap is 3.
  std::size_t i = at;
  while (i > 0 && (line[i - 1] == ' ' || line[i - 1] == '\t')) --i;
  to_start = i == 0;
  return at - i;
}

enum class Pass { Arrow, Comment };

void run_pass(AlignInput& in, Pass pass) {
  auto search = pass == Pass::Arrow ? find_arrow : find_comment;
  // The spacing the formatter itself writes before an arrow or a comment.
  std::size_t standard = pass == Pass::Arrow ? 1 : 2;
  std::vector<std::string>& lines = in.lines;
  // Such a line begins with the text of a string literal, and padding it could change the string's
  // value.
  auto in_string = [&](std::size_t k) { return k < in.flags.size() && (in.flags[k] & STARTS_IN_STRING); };
  auto paired = [&](std::size_t k) -> std::optional<std::string_view> {
    // No pairing exists for a line without a mark or with a mark past the last source row.
    if (k >= in.line_marks.size() || in.line_marks[k] >= in.source_lines.size()) return std::nullopt;
    return in.source_lines[in.line_marks[k]];
  };
  std::size_t m = 0;
  while (m < lines.size()) {
    while (m < lines.size() && (is_blank(lines[m]) || in_string(m))) ++m;
    if (m >= lines.size()) break;
    std::size_t indent = leading_space(lines[m]);
    std::vector<std::pair<std::size_t, std::size_t>> run;
    // The first line that does not fit ends the run, so a run's line numbers are consecutive.
    for (std::size_t k = m; k < lines.size(); ++k) {
      const std::string& l = lines[k];
      if (l.empty() || is_blank(l) || in_string(k) || leading_space(l) != indent) break;
      if (pass == Pass::Comment && comment_only(l)) break;
      auto at = search(l);
      if (!at) break;
      run.emplace_back(k, *at);
    }
    if (run.size() >= 2) {
      // Aligned only where the author lined the run up: its first two
      // entries stood at one column in the source, each entry began its own
      // source line, and somewhere the author padded beyond the formatter's
      // own spacing. Output aligned this way is aligned again by the next
      // run, and output not aligned is left alone, so formatting is stable.
      bool aligned = false;
      auto p0 = paired(run[0].first), p1 = paired(run[1].first);
      if (p0 && p1 && !(pass == Pass::Comment && (p0->empty() || p1->empty() || comment_only(*p0) ||
                                                   comment_only(*p1)))) {
        auto a0 = search(*p0), a1 = search(*p1);
        aligned = a0 && a1 && *a0 == *a1;
      }
      if (aligned) {
        bool padded = false, distinct = true;
        for (std::size_t i = 0; i < run.size(); ++i) {
          // Marks must strictly rise: two output lines split from one source row share a mark and
          // rule out alignment.
          if (i > 0 && in.line_marks[run[i].first] <= in.line_marks[run[i - 1].first]) distinct = false;
          auto p = paired(run[i].first);
          if (!p) continue;
          auto at = search(*p);
          if (!at) continue;
          bool to_start;
          std::size_t gap = space_before(*p, *at, to_start);
          if (!to_start && gap != standard) padded = true;
        }
        aligned = padded && distinct;
      }
      if (aligned) {
        // With `a => 1` and `bbb => 2` the arrows are at 2 and 4, so the target is 4. The first
        // head is trimmed to `a` and gets three spaces, giving `a   => 1`.
        std::size_t target = 0;
        for (auto [k, at] : run) target = std::max(target, at);
        for (auto [k, at] : run) {
          if (at >= target) continue;
          std::string& l = lines[k];
          std::string head = l.substr(0, at);
          // Trimming can only shorten the head, and `at` is below the target, so the subtraction
          // that follows cannot wrap.
          head.resize(trimmed_end(head));
          head.append(target - head.size(), ' ');
          l = head + l.substr(at);
        }
      }
    }
    // The line that ended the run is looked at again as a possible start of the next one.
    m = run.empty() ? m + 1 : run.back().first + 1;
  }
}

}  // namespace

// Arrows go first because padding one shifts the comment behind it. The struct is passed by value
// but holds references, so the edits reach the caller's lines.
void align_columns(AlignInput in) {
  run_pass(in, Pass::Arrow);
  run_pass(in, Pass::Comment);
}

}  // namespace ombrel::pretty
