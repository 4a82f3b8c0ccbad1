// The driver: directive line, parse, convert, print, align, then blank lines,
// trailing white space and the final line feed.
#include "tools/src/pretty/format.hpp"

#include <algorithm>
#include <limits>

#include "core/src/parser/grammar.hpp"
#include "core/src/support/unicode_space.hpp"
#include "tools/src/pretty/align.hpp"
#include "tools/src/pretty/convert.hpp"

namespace ombrel::pretty {

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool is_blank(std::string_view line) { return leading_space(line) == line.size(); }

// Converts and prints everything after `skip` bytes (the directive line).
Layout print(TSNode root, std::string_view source, std::size_t skip, const FormatConfig& config, Doc& doc) {
  doc.source = source;
  auto indent = static_cast<std::int32_t>(
      std::min<std::uint64_t>(config.indent_size, std::numeric_limits<std::int32_t>::max()));
  Cx cx{.doc = doc, .src = source, .indent = indent, .k = kinds(), .cursor = ts_tree_cursor_new(root)};
  DocId top;
  if (sym(root) == cx.k.source_file) {
    std::vector<StatementItem> items = collect_block_items(cx, root, skip);
    top = join_statements(cx, items);
  } else {
    top = convert_node(cx, root);
  }
  ts_tree_cursor_delete(&cx.cursor);
  std::sort(doc.string_spans.begin(), doc.string_spans.end(),
            [](const SourceSpan& a, const SourceSpan& b) { return a.start < b.start; });
  return layout(doc, top, config.line_length);
}

}  // namespace

std::string format_tree(TSNode root, std::string_view source, const FormatConfig& config) {
  // 1. A first line "#!..." is kept as written and not formatted.
  std::string_view directive;
  if (source.size() >= 2 && source.starts_with("#!")) {
    std::size_t nl = source.find('\n');
    if (nl == std::string_view::npos) return std::string(source) + "\n";
    directive = source.substr(0, nl + 1);
  }

  Doc doc;
  Layout printed = print(root, source, directive.size(), config, doc);

  std::vector<std::string> lines;
  for (std::string_view l : split_lines(printed.text)) lines.emplace_back(l);
  std::vector<std::uint8_t>& flags = printed.line_flags;
  flags.resize(lines.size(), 0);
  if (config.align) {
    std::vector<std::string_view> source_lines = split_lines(source);
    align_columns({lines, flags, printed.line_marks, source_lines});
  }

  // Blank lines: a run becomes one empty line, none at the start; lines
  // inside a string literal are the literal's, never blank lines.
  // Trailing white space goes, except where a line ends inside a literal.
  std::string out(directive);
  std::size_t body_start = out.size();
  bool previous_blank = true;  // drops blank lines at the start
  std::size_t pending_blank = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    bool in_string = flags[i] & STARTS_IN_STRING;
    if (!in_string && is_blank(l)) {
      if (!previous_blank) pending_blank = 1;
      previous_blank = true;
      continue;
    }
    if (pending_blank) out.push_back('\n');
    pending_blank = 0;
    previous_blank = false;
    if (!(flags[i] & ENDS_IN_STRING)) l = l.substr(0, trimmed_end(l));
    out.append(l);
    out.push_back('\n');
  }
  // A body that leaves nothing adds nothing after the directive line.
  if (out.size() == body_start && directive.empty()) out = "\n";
  return out;
}

std::expected<std::string, std::string> format_source(std::string_view source, const FormatConfig& config) {
  if (auto error = language_version_error()) return std::unexpected("Failed to set language: " + *error);
  TreePtr tree = parse(make_parser().get(), source);
  if (!tree) return std::unexpected(std::string("Parse failed"));
  return format_tree(ts_tree_root_node(tree.get()), source, config);
}

}  // namespace ombrel::pretty
