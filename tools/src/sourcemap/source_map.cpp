/*
 * Translates byte offsets into lines and columns and draws numbered snippets with a caret line.
 * Every lookup rests on one table of line starts, built by the first call that needs it and kept,
 * which holds because the source never changes after construction. Both snippet methods go through
 * render, which locates the range, prints the lines around its first line and underlines the range
 * there. Columns count bytes, while the caret line is laid out in characters.
 */
#include "tools/src/sourcemap/source_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/src/support/utf8.hpp"

namespace ombrel {

namespace {

// Invalid sequences become U+FFFD, one per maximal bad subpart.
std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // The lead byte gives the expected length; 0x80 to 0xc1 cannot start a sequence and give 0.
      // The full check that follows still decides whether the sequence is good.
      std::size_t want = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
      len = 0;
      if (want && i + want <= s.size() && is_valid_utf8(s.substr(i, want))) len = want;
    }
    if (len == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The characters of line[from, to) (bytes past the line's end count one
// each): every byte that does not continue a UTF-8 sequence starts one.
std::uint64_t characters(std::string_view line, std::uint64_t from, std::uint64_t to) {
  if (to <= from) return 0;
  std::uint64_t inside = std::min<std::uint64_t>(to, line.size());
  std::uint64_t n = 0;
  for (std::uint64_t i = from; i < inside; ++i)
    if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80) ++n;
  // For a two-byte "é" and the range 0 to 3, the loop counts 1 and this adds 3 - 2 = 1. The max
  // covers a range that starts past the line's end.
  return n + (to - std::max(from, inside));
}

std::size_t digits(std::uint64_t n) { return fmt::formatted_size("{}", n); }

// Python can pass offsets and counts up to 2^64 - 1.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

const std::vector<std::uint64_t>& SourceMap::starts() {
  if (!line_starts_) {
    // The first entry is always 0, so even an empty source has one line, and a source ending in a
    // newline has an empty last one.
    std::vector<std::uint64_t> s{0};
    for (std::size_t k = 0; k < source_.size(); ++k)
      if (source_[k] == '\n') s.push_back(k + 1);
    line_starts_ = std::move(s);
  }
  return *line_starts_;
}

std::uint64_t SourceMap::line_count() { return starts().size(); }

std::pair<std::uint64_t, std::uint64_t> SourceMap::byte_to_line_col(std::uint64_t byte) {
  const auto& s = starts();
  std::size_t i = std::size_t(std::upper_bound(s.begin(), s.end(), byte) - s.begin()) - 1;
  return {i + 1, byte - s[i] + 1};
}

std::optional<std::uint64_t> SourceMap::line_to_offset(std::uint64_t line) {
  if (line == 0 || line > line_count()) return std::nullopt;
  return starts()[line - 1];
}

std::string_view SourceMap::raw_line(std::uint64_t line) {
  const auto& s = starts();
  if (line == 0 || line > s.size()) return {};
  std::uint64_t b = s[line - 1];
  // One before the next start leaves the newline out; the last line runs to the end of the source.
  // The view points into source_ and lives no longer than the map.
  std::uint64_t e = line < s.size() ? s[line] - 1 : source_.size();
  return std::string_view(source_).substr(b, e - b);
}

std::string SourceMap::get_line(std::uint64_t line) { return lossy_utf8(raw_line(line)); }

std::string SourceMap::snippet(std::uint64_t start, std::uint64_t end, std::uint64_t context) {
  return render(start, end, context, false);
}

std::string SourceMap::clipped_snippet(std::uint64_t start, std::uint64_t end, std::uint64_t context) {
  return render(start, end, context, true);
}

std::string SourceMap::render(std::uint64_t start, std::uint64_t end, std::uint64_t context, bool clip) {
  auto [first_line, col] = byte_to_line_col(start);
  // An empty or reversed range is drawn as one column at `start`.
  std::uint64_t end_line = first_line, end_col = add_sat(col, 1);
  if (end > start) std::tie(end_line, end_col) = byte_to_line_col(end);
  std::size_t width = digits(add_sat(first_line, context));
  std::string_view line = raw_line(first_line);
  // The bytes of each line shown: all of them, or those of the window
  // around the caret (the same bytes of every line, so that the lines
  // still stand one above the other).
  std::uint64_t from = 0, to = UINT64_MAX;
  if (clip && line.size() > kSnippetWidth) {
    std::uint64_t caret = std::min<std::uint64_t>(col - 1, line.size());
    // The caret sits mid-window unless an end of the line is near. In a line of 1000 bytes, a
    // caret at 500 gives 380 to 620, and one at 990 gives 760 to 1000.
    from = std::min(caret > kSnippetWidth / 2 ? caret - kSnippetWidth / 2 : 0, line.size() - kSnippetWidth);
    to = from + kSnippetWidth;
  }
  auto shown = [&](std::uint64_t n) {
    if (to == UINT64_MAX) return get_line(n);
    std::string_view text = raw_line(n);
    // Cut between characters, never inside one.
    std::uint64_t a = std::min<std::uint64_t>(from, text.size()), b = std::min<std::uint64_t>(to, text.size());
    while (a > 0 && a < text.size() && (static_cast<unsigned char>(text[a]) & 0xc0) == 0x80) --a;
    while (b > a && b < text.size() && (static_cast<unsigned char>(text[b]) & 0xc0) == 0x80) --b;
    // A neighbouring line that ends before the window starts shows as "..." alone.
    return (a > 0 ? "..." : "") + lossy_utf8(text.substr(a, b - a)) + (b < text.size() ? "..." : "");
  };
  std::vector<std::string> out;
  auto numbered = [&](std::uint64_t n) { out.push_back(fmt::format("  {:>{}} | {}", n, width, shown(n))); };
  for (std::uint64_t n = first_line > context ? first_line - context : 1; n <= first_line; ++n) numbered(n);
  // The caret goes under characters, not bytes: text before it that is
  // not ASCII takes one column per character, as the line shows it.
  std::uint64_t left = from;
  while (left > 0 && left < line.size() && (static_cast<unsigned char>(line[left]) & 0xc0) == 0x80) --left;
  // `left` repeats the step back to a character's start made in `shown`, and 3 allows for the
  // leading "...", so the caret stands under the right character.
  std::uint64_t lead = characters(line, left, col - 1) + (left > 0 ? 3 : 0);
  // A range running on to later lines is underlined to just past the end of this one. Columns 3 to
  // 6 on one line cover bytes 2 to 5 and draw "^~~" for ASCII text.
  std::uint64_t stop = end_line == first_line ? end_col - 1 : add_sat(line.size(), 1);
  std::uint64_t k = characters(line, col - 1, std::min(stop, to));
  // A range holding only continuation bytes counts no characters, yet still gets its caret.
  if (k == 0) k = 1;
  std::string caret = std::string(lead, ' ') + "^" + (k > 1 ? std::string(k - 1, '~') : "");
  out.push_back(fmt::format("  {} | {}", std::string(width, ' '), caret));
  for (std::uint64_t n = first_line + 1; n <= std::min(add_sat(first_line, context), line_count()); ++n) numbered(n);
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) text += (i ? "\n" : "") + out[i];
  return text;
}

std::string shown_file_name(const std::string& name) {
  std::error_code ec;
  std::filesystem::path path(name);
  if (!path.is_absolute()) return name;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return name;
  std::filesystem::path relative = path.lexically_relative(here);
  // The comparison is by path text alone. From /work, /work/a/b becomes a/b, while /other/c would
  // begin with ".." and is returned as given.
  if (relative.empty() || *relative.begin() == "..") return name;
  return relative.string();
}

}  // namespace ombrel
