#include "tools/src/errors/friendly_syntax_error.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/src/suggest/suggest.hpp"
#include "tools/src/vocabulary/grammar_vocabulary.hpp"

namespace ombrel {
namespace {

// Every language word here is a token of the grammar (None, True, False,
// elif, struct, match) or one of the two forms "fn" and "=" explained in prose.
constexpr std::array<SyntaxHint, 14> kSyntaxHints{{
    {"class", "struct"},
    {"switch", "match"},
    {"def", "fn"},
    {"function", "fn"},
    {"func", "fn"},
    {"elseif", "elif"},
    {"nil", "None"},
    {"null", "None"},
    {"undefined", "None"},
    {"true", "True"},
    {"false", "False"},
    {"let", "="},
    {"var", "="},
    {"const", "="},
}};

constexpr std::size_t kMaxTokenBytes = 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string location(TSPoint p) {
  return "at line " + std::to_string(p.row + 1) + ", column " + std::to_string(p.column + 1);
}

// Where the text left a string or a bracket open: a newcomer's missing
// closer is found where it was opened, not where the parser gave up.
std::optional<std::string> unclosed_hint(std::string_view text, TSPoint start) {
  struct Open {
    char c;
    TSPoint at;
  };
  std::vector<Open> brackets;
  std::optional<Open> string;
  TSPoint at = start;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    TSPoint here = at;
    if (c == '\n') {
      ++at.row;
      at.column = 0;
    } else {
      ++at.column;
    }
    if (string) {
      if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
        ++i;
        ++at.column;
      } else if (c == string->c || c == '\n') {
        string.reset();
      }
      continue;
    }
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') string = Open{c, here};
    else if (c == '(' || c == '[' || c == '{') brackets.push_back({c, here});
    else if ((c == ')' || c == ']' || c == '}') && !brackets.empty()) brackets.pop_back();
  }
  if (string) return fmt::format("The string opened at line {}, column {} is not closed", string->at.row + 1,
                                 string->at.column + 1);
  if (!brackets.empty())
    return fmt::format("'{}' opened at line {}, column {} is not closed", brackets.front().c,
                       brackets.front().at.row + 1, brackets.front().at.column + 1);
  return std::nullopt;
}

SyntaxProblem error_node_message(TSNode node, std::string_view source) {
  const std::uint32_t start = std::min<std::size_t>(ts_node_start_byte(node), source.size());
  const std::uint32_t end = std::min<std::size_t>(std::max(ts_node_end_byte(node), start), source.size());
  const std::string_view text = source.substr(start, end - start);
  const std::string where = location(ts_node_start_point(node));
  if (trim(text).empty()) return {"Syntax error " + where, "Syntax error " + where, start};

  std::size_t cut = std::min(text.size(), kMaxTokenBytes);
  if (cut < text.size())
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::string_view token = text.substr(0, cut);

  std::string_view word = trim(token);
  if (auto space = std::find_if(word.begin(), word.end(), is_space); space != word.end())
    word = word.substr(0, static_cast<std::size_t>(space - word.begin()));

  std::optional<std::string> hint = syntax_hint(word);
  // A keyword is not suggested to itself: "Did you mean 'for'?" after "for"
  // tells the user nothing.
  const auto& keywords = grammar_vocabulary().keywords;
  if (!hint && !keywords.contains(std::string(word))) {
    const std::vector<std::string> candidates(keywords.begin(), keywords.end());
    hint = format_suggestions(suggest_names(word, candidates, 1, 0.6));
  }
  if (!hint) hint = unclosed_hint(text, ts_node_start_point(node));
  const std::string tail = "' " + where + (hint ? ". " + *hint : "");
  // Beside a snippet a token shows its first line only.
  const std::size_t line_end = token.find('\n');
  std::string one_line = line_end == std::string_view::npos
                             ? std::string(token)
                             : std::string(token.substr(0, line_end)) + " ...";
  return {"Unexpected token '" + std::string(token) + tail, "Unexpected token '" + one_line + tail, start};
}

std::optional<SyntaxProblem> node_message(TSNode node, std::string_view source) {
  if (std::string_view(ts_node_type(node)) == "ERROR") return error_node_message(node, source);
  if (ts_node_is_missing(node)) {
    std::string kind = ts_node_type(node);
    std::replace(kind.begin(), kind.end(), '_', ' ');
    std::string message = "Expected " + kind + " " + location(ts_node_start_point(node));
    return SyntaxProblem{message, message, ts_node_start_byte(node)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> syntax_hint(std::string_view word) {
  for (const SyntaxHint& h : kSyntaxHints) {
    if (h.word_met != word) continue;
    if (h.language_word == "fn") return "Ombrel uses `(args) => { }` for function definitions";
    if (h.language_word == "=")
      return "Ombrel uses `name = value` for variable binding (no `" + std::string(word) + "` keyword)";
    return "Did you mean '" + std::string(h.language_word) + "'?";
  }
  return std::nullopt;
}

std::optional<std::string> friendly_syntax_error(TSNode node, std::string_view source) {
  auto problem = first_syntax_problem(node, source);
  if (!problem) return std::nullopt;
  return std::move(problem->message);
}

std::optional<SyntaxProblem> first_syntax_problem(TSNode node, std::string_view source) {
  // The tree counts its errors and missing nodes as it is built: a clean one
  // needs no walk.
  if (ts_node_is_null(node) || !ts_node_has_error(node)) return std::nullopt;
  // Pre-order walk with a cursor, so that deep trees need no native stack.
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  std::optional<SyntaxProblem> found;
  for (;;) {
    const TSNode current = ts_tree_cursor_current_node(&cursor);
    if ((found = node_message(current, source))) break;
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool advanced = false;
    do {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        advanced = true;
        break;
      }
    } while (ts_tree_cursor_goto_parent(&cursor));
    if (!advanced) break;
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

}  // namespace ombrel
