#include "tools/src/errors/friendly_syntax_error.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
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

// At most the first 20 bytes of `text`, never splitting a character.
std::string_view token_of(std::string_view text) {
  std::size_t cut = std::min(text.size(), kMaxTokenBytes);
  if (cut < text.size())
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The first white-space-separated piece of a token.
std::string_view word_of(std::string_view token) {
  std::string_view word = trim(token);
  if (auto space = std::find_if(word.begin(), word.end(), is_space); space != word.end())
    word = word.substr(0, static_cast<std::size_t>(space - word.begin()));
  return word;
}

// The habit a word reveals, or a keyword it is close to.
std::optional<std::string> word_hint(std::string_view word) {
  if (auto hint = syntax_hint(word)) return hint;
  // A keyword is not suggested to itself: "Did you mean 'for'?" after "for"
  // tells the user nothing.
  const auto& keywords = grammar_vocabulary().keywords;
  if (keywords.contains(std::string(word))) return std::nullopt;
  const std::vector<std::string> candidates(keywords.begin(), keywords.end());
  return format_suggestions(suggest_names(word, candidates, 1, 0.6));
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The word that ends just before `at`, white space skipped.
std::string_view word_before(std::string_view source, std::size_t at) {
  std::size_t end = at;
  while (end > 0 && is_space(source[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && is_word_char(source[begin - 1])) --begin;
  return source.substr(begin, end - begin);
}

// Whether the ":" at `at` follows a first key that stands on the line after
// a "{": such a "{" opens a block, not a dict.
bool dict_key_after_line_break(std::string_view source, std::size_t at) {
  std::size_t i = at;
  while (i > 0 && (source[i - 1] == ' ' || source[i - 1] == '\t')) --i;
  // The key: a quoted text, or a word or number.
  if (i > 0 && (source[i - 1] == '"' || source[i - 1] == '\'')) {
    char quote = source[--i];
    while (i > 0 && source[i - 1] != quote) --i;
    if (i == 0) return false;
    --i;
  } else {
    std::size_t end = i;
    while (i > 0 && is_word_char(source[i - 1])) --i;
    if (i == end) return false;
  }
  bool line_break = false;
  while (i > 0 && is_space(source[i - 1])) line_break |= source[--i] == '\n';
  return line_break && i > 0 && source[i - 1] == '{';
}

// A hint from the token at which the parse failed, read in its place.
std::optional<std::string> place_hint(TSNode error, std::string_view source, const ErrorSpot& spot) {
  const char c = spot.offset < source.size() ? source[spot.offset] : '\0';
  TSNode parent = ts_node_parent(error);
  std::string_view around = ts_node_is_null(parent) ? "" : ts_node_type(parent);
  if (c == ',' && (around == "enum_stmt" || around == "union_stmt"))
    return "Variants are separated by ';' or new lines";
  if (c == ',' && (around == "struct_stmt" || around == "trait_stmt"))
    return "Members are separated by ';' or new lines";
  if (word_of(source.substr(spot.offset, spot.length)) == "if" && word_before(source, spot.offset) == "else")
    return syntax_hint("elseif");
  if (c == ':' && dict_key_after_line_break(source, spot.offset))
    return "A '{' that ends its line opens a block: a dict's first key goes on the line of its '{'";
  return std::nullopt;
}

SyntaxProblem error_node_message(TSNode node, std::string_view source, const std::optional<ErrorSpot>& spot) {
  const std::uint32_t start = std::min<std::size_t>(ts_node_start_byte(node), source.size());
  const std::uint32_t end = std::min<std::size_t>(std::max(ts_node_end_byte(node), start), source.size());
  const std::string_view text = source.substr(start, end - start);
  if (trim(text).empty()) {
    std::string message = "Syntax error " + location(ts_node_start_point(node));
    return {message, message, start};
  }

  // A word brought from another language, or close to a keyword, at the
  // start of what the parser could not place is the cause.
  std::string_view token = token_of(text);
  std::optional<std::string> hint = word_hint(word_of(token));
  TSPoint where = ts_node_start_point(node);
  std::uint32_t at = start;
  // Otherwise the cause is the token at which the parse failed: inside what
  // the parser could not place, or right after it (the parser gave up what
  // it had built before that token).
  if (!hint && spot && spot->length > 0 && spot->offset >= start && spot->offset < source.size() &&
      (spot->offset < end || trim(source.substr(end, spot->offset - end)).empty())) {
    std::size_t token_end = spot->offset < end ? end : spot->offset + spot->length;
    token = token_of(source.substr(spot->offset, token_end - spot->offset));
    where = spot->point;
    at = static_cast<std::uint32_t>(spot->offset);
    hint = place_hint(node, source, *spot);
  }
  if (!hint) hint = unclosed_hint(text, ts_node_start_point(node));
  const std::string tail = "' " + location(where) + (hint ? ". " + *hint : "");
  // Beside a snippet a token shows its first line only.
  const std::size_t line_end = token.find('\n');
  std::string one_line =
      line_end == std::string_view::npos ? std::string(token) : std::string(token.substr(0, line_end)) + " ...";
  return {"Unexpected token '" + std::string(token) + tail, "Unexpected token '" + one_line + tail, at};
}

// For a missing closer, where its opener stands.
std::optional<std::string> opener_hint(TSNode missing) {
  const std::string_view kind = ts_node_type(missing);
  const char opener = kind == "}" ? '{' : kind == ")" ? '(' : kind == "]" ? '[' : '\0';
  TSNode parent = ts_node_parent(missing);
  if (ts_node_is_null(parent)) return std::nullopt;
  if (!opener) {
    // A string's missing closing quote: the string opened where its node starts.
    std::string_view around = ts_node_type(parent);
    if (around != "fstring" && around != "bstring" && around != "string") return std::nullopt;
    TSPoint at = ts_node_start_point(parent);
    return fmt::format("The string opened at line {}, column {} is not closed", at.row + 1, at.column + 1);
  }
  // The last opener among the missing closer's siblings before it that no
  // sibling closes.
  const char closer = kind[0];
  std::vector<TSPoint> open;
  TSTreeCursor c = ts_tree_cursor_new(parent);
  for (bool more = ts_tree_cursor_goto_first_child(&c); more; more = ts_tree_cursor_goto_next_sibling(&c)) {
    TSNode child = ts_tree_cursor_current_node(&c);
    if (ts_node_eq(child, missing)) break;
    if (ts_node_is_named(child) || ts_node_is_missing(child)) continue;
    std::string_view t = ts_node_type(child);
    if (t.size() == 1 && t[0] == opener) open.push_back(ts_node_start_point(child));
    else if (t.size() == 1 && t[0] == closer && !open.empty()) open.pop_back();
  }
  ts_tree_cursor_delete(&c);
  if (open.empty()) return std::nullopt;
  return fmt::format("'{}' opened at line {}, column {} is not closed", opener, open.back().row + 1,
                     open.back().column + 1);
}

std::optional<SyntaxProblem> node_message(TSNode node, std::string_view source,
                                          const std::optional<ErrorSpot>& spot) {
  if (std::string_view(ts_node_type(node)) == "ERROR") return error_node_message(node, source, spot);
  if (ts_node_is_missing(node)) {
    // A keyword the recovery made up ("return" before a ";") names no cause:
    // the token the parse failed on does.
    std::string_view word = ts_node_type(node);
    bool keyword = !word.empty() && word != "identifier" &&
                   std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (keyword && spot && spot->length > 0 && spot->offset >= ts_node_start_byte(node)) {
      std::string message = "Unexpected token '" + std::string(token_of(source.substr(spot->offset, spot->length))) +
                            "' " + location(spot->point);
      return SyntaxProblem{message, message, static_cast<std::uint32_t>(spot->offset)};
    }
    std::string kind = ts_node_type(node);
    std::replace(kind.begin(), kind.end(), '_', ' ');
    std::string message = "Expected " + kind + " " + location(ts_node_start_point(node));
    if (auto hint = opener_hint(node)) message += ". " + *hint;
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

std::optional<std::string> friendly_syntax_error(TSNode node, std::string_view source,
                                                 std::optional<ErrorSpot> spot) {
  auto problem = first_syntax_problem(node, source, spot);
  if (!problem) return std::nullopt;
  return std::move(problem->message);
}

std::optional<std::string> friendly_syntax_error(const Parsed& parsed, std::string_view source) {
  return friendly_syntax_error(ts_tree_root_node(parsed.tree.get()), source, parsed.error_spot);
}

std::optional<SyntaxProblem> first_syntax_problem(TSNode node, std::string_view source,
                                                  std::optional<ErrorSpot> spot) {
  // The tree counts its errors and missing nodes as it is built: a clean one
  // needs no walk.
  if (ts_node_is_null(node) || !ts_node_has_error(node)) return std::nullopt;
  auto first = first_error_node(node);
  if (!first) return std::nullopt;
  return node_message(*first, source, spot);
}

std::optional<SyntaxProblem> first_syntax_problem(const Parsed& parsed, std::string_view source) {
  return first_syntax_problem(ts_tree_root_node(parsed.tree.get()), source, parsed.error_spot);
}

}  // namespace ombrel
