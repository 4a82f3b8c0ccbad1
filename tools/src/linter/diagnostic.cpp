/*
 * Names severities, cuts a source into line views, hands out shared copies of those lines and
 * orders findings by position. The views point into the source, which must outlive them; the
 * copies own their text.
 */
#include "tools/src/linter/diagnostic.hpp"

#include <algorithm>

namespace ombrel {

std::string_view severity_name(Severity s) {
  static constexpr std::string_view names[] = {"ERROR", "WARNING", "INFO", "HINT"};
  // The mask keeps the index inside the four entries: a value of 5 would read entry 1.
  return names[static_cast<std::size_t>(s) & 3];
}

std::string_view severity_word(Severity s) {
  static constexpr std::string_view words[] = {"error", "warning", "info", "hint"};
  return words[static_cast<std::size_t>(s) & 3];
}

std::vector<std::string_view> split_source_lines(std::string_view source) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // "a\r\nb\n" gives "a" and "b": start then equals the size, so no empty last line is added.
  while (start < source.size()) {
    std::size_t nl = source.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? source.size() : nl;
    std::string_view line = source.substr(start, end - start);
    // A "\r" ending a last line that has no "\n" stays in the view.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

SharedLine SourceLines::at(std::uint64_t line) const {
  if (line == 0 || line > lines_.size()) return {};
  auto [it, fresh] = copied_.try_emplace(line);
  // An empty line still gets a non-null text, which tells it from a line that does not exist.
  if (fresh) it->second = SharedLine(std::string(lines_[line - 1]));
  return it->second;
}

void sort_diagnostics(std::vector<LintDiagnostic>& diagnostics) {
  // Findings at the same position keep the order in which the checks appended them.
  std::stable_sort(diagnostics.begin(), diagnostics.end(), [](const LintDiagnostic& a, const LintDiagnostic& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
}

}  // namespace ombrel
