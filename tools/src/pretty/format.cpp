// The driver: directive line, parse, convert, print, align, then blank lines,
// trailing white space and the final line feed.
#include "tools/src/pretty/format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include "core/src/parser/grammar.hpp"
#include "core/src/parser/statement_runs.hpp"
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

Cx make_cx(Doc& doc, std::string_view source, const FormatConfig& config, TSNode root) {
  doc.source = source;
  auto indent = static_cast<std::int32_t>(
      std::min<std::uint64_t>(config.indent_size, std::numeric_limits<std::int32_t>::max()));
  return Cx{.doc = doc, .src = source, .indent = indent, .k = kinds(), .cursor = ts_tree_cursor_new(root), .kids = {}};
}

// A first line "#!..." is kept as written and not formatted; nullopt when
// it is the whole text, without a line feed.
std::optional<std::string_view> directive_of(std::string_view source) {
  if (source.size() < 2 || !source.starts_with("#!")) return std::string_view{};
  std::size_t nl = source.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  return source.substr(0, nl + 1);
}

// Lays `top` out after what `stream` laid out before, then drops the
// document's nodes.
void lay_out(LayoutStream& stream, Doc& doc, DocId top) {
  std::sort(doc.string_spans.begin(), doc.string_spans.end(),
            [](const SourceSpan& a, const SourceSpan& b) { return a.start < b.start; });
  stream.append(doc, top);
  doc.clear();
}

// Finishes the laid-out lines: blank lines, trailing white space, alignment
// and the directive line.
std::string finish(Layout printed, std::string_view source, std::string_view directive, const FormatConfig& config) {

  std::vector<std::string> lines;
  for (std::string_view l : split_lines(printed.text)) lines.emplace_back(l);
  std::string().swap(printed.text);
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
  if (out.size() == body_start && directive.empty()) out.assign(1, '\n');
  return out;
}

// A large text is converted and laid out a run of top-level statements at a
// time, each run's tree and document freed once its statements are laid
// out: only the text and its line records grow with the source. A text with
// a syntax error is left to the whole-text parse (nullopt).
std::optional<std::string> format_runs(TSParser* parser, std::string_view source, const FormatConfig& config,
                                       std::size_t run_bytes, const std::function<void(TSNode root)>& each_run) {
  std::optional<std::string_view> directive = directive_of(source);
  if (!directive) return std::nullopt;
  Doc doc;
  std::optional<Cx> cx;
  LayoutStream stream(config.line_length);
  std::optional<std::uint64_t> last_row;
  bool ok = parse_statement_runs(parser, source, run_bytes, [&](TSNode root) {
    if (!cx) cx.emplace(make_cx(doc, source, config, root));
    ts_tree_cursor_reset(&cx->cursor, root);
    std::vector<StatementItem> items = collect_block_items(*cx, root, directive->size());
    if (!items.empty()) {
      // No run starts with a line the line above would swallow (".5"), so
      // joining the runs' statements needs only where the last one ended.
      lay_out(stream, doc, join_statements(*cx, items, last_row));
      last_row = items.back().end_row;
    }
    if (each_run) each_run(root);
    return true;
  });
  if (!cx) return std::nullopt;
  ts_tree_cursor_delete(&cx->cursor);
  if (!ok) return std::nullopt;
  return finish(stream.finish(), source, *directive, config);
}

}  // namespace

std::string format_tree(TSNode root, std::string_view source, const FormatConfig& config) {
  std::optional<std::string_view> directive = directive_of(source);
  if (!directive) return std::string(source) + "\n";
  Doc doc;
  Cx cx = make_cx(doc, source, config, root);
  DocId top;
  if (sym(root) == cx.k.source_file) {
    std::vector<StatementItem> items = collect_block_items(cx, root, directive->size());
    top = join_statements(cx, items);
  } else {
    top = convert_node(cx, root);
  }
  ts_tree_cursor_delete(&cx.cursor);
  LayoutStream stream(config.line_length);
  lay_out(stream, doc, top);
  return finish(stream.finish(), source, *directive, config);
}

std::optional<std::string> format_in_runs(std::string_view source, const FormatConfig& config,
                                          std::size_t run_bytes, const std::function<void(TSNode root)>& each_run) {
  if (language_version_error() || source.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return format_runs(make_parser().get(), source, config, run_bytes, each_run);
}

std::expected<std::string, std::string> format_source(std::string_view source, const FormatConfig& config,
                                                      std::size_t run_bytes) {
  if (auto error = language_version_error()) return std::unexpected("Failed to set language: " + *error);
  ParserPtr parser = make_parser();
  if (source.size() > run_bytes && source.size() <= std::numeric_limits<std::uint32_t>::max())
    if (auto out = format_runs(parser.get(), source, config, run_bytes, {})) return std::move(*out);
  const bool large = source.size() > kFormatBrokenBytes;
  auto parsed = parse_text(parser.get(), source, large ? ParseScope::FirstError : ParseScope::Whole);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  TSNode root = ts_tree_root_node(parsed->tree.get());
  // A tree that stops a little past the first error would lose what
  // follows it; a large broken text is not worth its recovery's cost.
  if (parsed->partial || (large && ts_node_has_error(root))) {
    TSPoint at = parsed->error_spot ? parsed->error_spot->point
                                    : ts_node_start_point(first_error_node(root).value_or(root));
    return std::unexpected(fmt::format("Syntax error at line {}, column {}", at.row + 1, at.column + 1));
  }
  return format_tree(root, source, config);
}

}  // namespace ombrel::pretty
