#include "core/src/parser/statement_runs.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

#include "core/src/parser/grammar.hpp"
#include "core/src/parser/nesting.hpp"

namespace ombrel {

namespace {

bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The start of the first line at or after `from` that may begin a top-level
// statement of its own: a word at the line's start that is not one of the
// words that continue the line above, with no bracket, string or comment
// open before it. Whether it really does is settled by parsing; the end of
// the text when there is none.
std::size_t next_boundary(std::string_view s, std::size_t from, NestingScanner& scanner) {
  static constexpr std::string_view continuations[] = {"else", "elif", "except", "finally"};
  std::size_t p = from;
  if (p != 0 && p < s.size() && s[p - 1] != '\n') {
    std::size_t nl = s.find('\n', p);
    p = nl == std::string_view::npos ? s.size() : nl + 1;
  }
  while (p < s.size()) {
    if (is_word_start(s[p])) {
      std::size_t e = p;
      while (e < s.size() && (is_word_start(s[e]) || (s[e] >= '0' && s[e] <= '9'))) ++e;
      std::string_view word = s.substr(p, e - p);
      // A line the scanner read past without stopping was no boundary.
      if (std::find(std::begin(continuations), std::end(continuations), word) == std::end(continuations) &&
          p >= scanner.position()) {
        scanner.read_to(p, std::numeric_limits<unsigned>::max());
        if (scanner.at_top_level()) return p;
      }
    }
    std::size_t nl = s.find('\n', p);
    p = nl == std::string_view::npos ? s.size() : nl + 1;
  }
  return s.size();
}

TSSymbol source_file_symbol() {
  static const TSSymbol symbol = ts_language_symbol_for_name(language(), "source_file", 11, true);
  return symbol;
}

}  // namespace

bool parse_statement_runs(TSParser* parser, std::string_view source, std::size_t run_bytes,
                          const std::function<bool(TSNode root)>& each) {
  if (source.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  std::size_t start = 0;
  TSPoint at{0, 0};
  bool ok = true;
  NestingScanner scanner(source, 0, NestingScanner::Model::Brackets);
  while (ok && start < source.size()) {
    std::size_t want = std::max<std::size_t>(run_bytes, 1);
    for (;;) {
      std::size_t end = next_boundary(source, start + std::min(want, source.size() - start), scanner);
      TSPoint end_at = point_after(source, start, end, at);
      TSRange range{at, end_at, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
      ts_parser_set_included_ranges(parser, &range, 1);
      auto parsed = parse_text(parser, source, ParseScope::Clean);
      if (!parsed || parsed->partial) {
        ok = false;
        break;
      }
      TreePtr tree = std::move(parsed->tree);
      TSNode root = ts_tree_root_node(tree.get());
      if (ts_node_has_error(root) || ts_node_symbol(root) != source_file_symbol()) {
        if (end == source.size()) {
          ok = false;
          break;
        }
        want = std::max(want, end - start) * 2;
        continue;
      }
      ok = each(root);
      start = end;
      at = end_at;
      break;
    }
  }
  ts_parser_set_included_ranges(parser, nullptr, 0);
  return ok;
}

}  // namespace ombrel
