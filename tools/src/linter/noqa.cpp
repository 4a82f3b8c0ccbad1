/*
 * Turns the text of a comment into a set of silenced codes and uses a map of such sets, keyed by
 * line, to drop findings. parse_noqa_directive reads one comment; noqa_silences looks up one line
 * and code, and filter_noqa applies that to a whole list. A missing list means every code
 * throughout.
 */
#include "tools/src/linter/noqa.hpp"

#include <algorithm>

#include "core/src/support/unicode_space.hpp"
#include "tools/src/vocabulary/grammar_vocabulary.hpp"

namespace ombrel {

std::optional<std::optional<std::vector<std::string>>> parse_noqa_directive(std::string_view text) {
  if (text.empty() || text.front() != '#') return std::nullopt;
  std::string_view rest = text.substr(1);
  rest.remove_prefix(leading_space(rest));
  if (!rest.starts_with("noqa")) return std::nullopt;
  rest.remove_prefix(4);
  if (!rest.empty()) {
    std::size_t len = 0;
    char32_t next = decode_utf8_at(rest, 0, len);
    // "noqa" must end as a word: "# noqa2" and "# noqa_x" are no directives, while "# noqa x" is
    // one and, having no colon, silences every code.
    if (next == '_' || is_letter_or_number(next)) return std::nullopt;
  }
  rest.remove_prefix(leading_space(rest));
  if (!rest.starts_with(':')) return std::optional<std::vector<std::string>>();
  rest.remove_prefix(1);
  std::vector<std::string> codes;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    // The first word of the piece: up to the first white space after it.
    std::string_view word = piece.substr(leading_space(piece));
    for (std::size_t i = 0, len = 0; i < word.size(); i += len) {
      if (is_unicode_space(decode_utf8_at(word, i, len))) {
        word = word.substr(0, i);
        break;
      }
    }
    // In "# noqa: W200 old, -x, E200" the pieces give W200 and E200: "old" follows white space and
    // "-x" starts with a dash. If no code is left, the directive silences everything.
    if (!word.empty() && word.front() != '-') codes.emplace_back(word);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (codes.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(codes));
}

bool noqa_silences(const NoqaMap& map, std::uint64_t line, std::string_view code) {
  auto it = map.find(line);
  if (it == map.end()) return false;
  if (!it->second) return true;
  return std::find(it->second->begin(), it->second->end(), code) != it->second->end();
}

void filter_noqa(std::vector<LintDiagnostic>& diagnostics, const NoqaMap& map) {
  if (map.empty()) return;
  std::erase_if(diagnostics, [&](const LintDiagnostic& d) { return noqa_silences(map, d.line, d.code); });
}

}  // namespace ombrel
