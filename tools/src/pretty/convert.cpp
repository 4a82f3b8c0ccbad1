// The dispatcher, the statement lists, blocks and simple statements, and the
// helpers every converter shares.
#include "tools/src/pretty/convert.hpp"

#include <cstring>

#include "core/src/parser/grammar.hpp"
#include "core/src/support/stack.hpp"
#include "core/src/support/unicode_space.hpp"

namespace ombrel::pretty {

namespace {

// Drops the underscore that keeps a member such as `true_` apart from a C++ keyword. The result is
// a view into the same literal without a terminator at its new end, so the lookups pass its
// length.
std::string_view grammar_name(const char* name) {
  std::string_view s(name);
  if (s.ends_with('_')) s.remove_suffix(1);
  return s;
}

// Converters run with at least this much native stack left.
constexpr std::size_t kConvertStackReserve = 256 * 1024;

}  // namespace

const Kinds& kinds() {
  static const Kinds k = [] {
    // The two macro lists drive both the members and their lookup: each name is turned into a
    // string and resolved, so `k.true_` gets the id of "true". A name the grammar lacks resolves
    // to 0.
    Kinds k;
    const TSLanguage* lang = language();
    auto named = [&](const char* name) {
      std::string_view s = grammar_name(name);
      return ts_language_symbol_for_name(lang, s.data(), static_cast<std::uint32_t>(s.size()), true);
    };
    auto field_id = [&](const char* name) {
      std::string_view s = grammar_name(name);
      return ts_language_field_id_for_name(lang, s.data(), static_cast<std::uint32_t>(s.size()));
    };
#define OMBREL_RESOLVE(name) k.name = named(#name);
    OMBREL_PRETTY_KINDS(OMBREL_RESOLVE)
#undef OMBREL_RESOLVE
#define OMBREL_RESOLVE(name) k.f_##name = field_id(#name);
    OMBREL_PRETTY_FIELDS(OMBREL_RESOLVE)
#undef OMBREL_RESOLVE
    k.symbol_count = ts_language_symbol_count(lang);
    return k;
  }();
  return k;
}

// Appends the node's children to the shared vector cx.kids, where the range from base_ to end_ is
// this object's. The shared cursor is needed only inside this constructor, so converting a child
// may build further Kids on top. That can reallocate the vector, which is why callers copy a
// child's node out before they convert it.
Kids::Kids(Cx& cx, TSNode node, bool fields) : cx_(cx), base_(cx.kids.size()) {
  ts_tree_cursor_reset(&cx.cursor, node);
  if (ts_tree_cursor_goto_first_child(&cx.cursor)) {
    do {
      cx.kids.push_back({ts_tree_cursor_current_node(&cx.cursor),
                         fields ? ts_tree_cursor_current_field_id(&cx.cursor) : TSFieldId{0}});
    } while (ts_tree_cursor_goto_next_sibling(&cx.cursor));
  }
  end_ = cx.kids.size();
}

std::string_view text_of(const Cx& cx, TSNode n) {
  std::uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
  // A range outside the source gives an empty view; it is not clamped.
  if (s > cx.src.size() || e > cx.src.size() || e < s) return {};
  return cx.src.substr(s, e - s);
}

// The named check keeps a grammar rule apart from a literal token whose type has the same
// spelling.
bool is_token(TSNode n, std::string_view token) { return !ts_node_is_named(n) && ts_node_type(n) == token; }

// Gives the first named child that is not a comment, or a null node when there is none, which the
// caller has to test for.
TSNode operand(Cx& cx, TSNode n) {
  Kids kids(cx, n);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    if (ts_node_is_named(c) && sym(c) != cx.k.comment) return c;
  }
  return TSNode{};
}

TSNode field(TSNode n, TSFieldId f) { return ts_node_child_by_field_id(n, f); }

DocId cat(Cx& cx, std::initializer_list<DocId> parts) {
  return cx.doc.concat_all(std::span<const DocId>(parts.begin(), parts.size()));
}

// Records the byte range of each string literal under `n` that spans several lines. The walk is a
// loop with a cursor of its own, so deep nesting uses no native stack and the shared cx.cursor is
// left alone.
void note_strings(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  TSTreeCursor c = ts_tree_cursor_new(n);
  for (;;) {
    TSNode cur = ts_tree_cursor_current_node(&c);
    TSSymbol s = sym(cur);
    bool is_string = s == k.string || s == k.fstring || s == k.bstring;
    if (is_string && text_of(cx, cur).find('\n') != std::string_view::npos)
      cx.doc.string_spans.push_back({ts_node_start_byte(cur), ts_node_end_byte(cur)});
    // Strings are not entered: the outermost literal's range already covers whatever is nested in
    // it.
    if (!is_string && ts_tree_cursor_goto_first_child(&c)) continue;
    bool done = false;
    while (!ts_tree_cursor_goto_next_sibling(&c)) {
      // A cursor cannot climb above the node it was created on, so a failed step to the parent
      // means the walk is complete.
      if (!ts_tree_cursor_goto_parent(&c)) {
        done = true;
        break;
      }
    }
    if (done) break;
  }
  ts_tree_cursor_delete(&c);
}

// Text on a single line becomes a plain text document. Anything longer is kept verbatim, after its
// multi-line strings have been noted.
DocId src_text(Cx& cx, TSNode n) {
  std::string_view t = text_of(cx, n);
  if (t.find('\n') == std::string_view::npos) return cx.doc.text(t);
  note_strings(cx, n);
  return cx.doc.verbatim(t);
}

DocId comment_text(Cx& cx, TSNode n) {
  std::string_view t = text_of(cx, n);
  return cx.doc.text(t.substr(0, trimmed_end(t)));
}

// --- the comment rule -------------------------------------------------------------

void Seq::code(DocId d) {
  // A pending break wins over a pending space, and neither is written at the start of a line.
  // After a comment, which ends its own line, code therefore follows with no extra break or space.
  if (break_ && !line_start_) {
    push(cx_.doc.hard_line());
  } else if (space_ && !line_start_ && count_ > 0) {
    push(cx_.doc.text(" "));
  }
  // Cleared before the push because the separator asked for has now been dealt with.
  break_ = space_ = line_start_ = false;
  push(d);
}

void Seq::comment(TSNode c) {
  // A sequence starts after code of its parent on the same line.
  if (!line_start_) push(cx_.doc.text("  "));
  push(comment_text(cx_, c));
  // A comment runs to the end of its line, so whatever follows has to start on a new one or it
  // would become part of the comment.
  push(cx_.doc.hard_line());
  break_ = space_ = false;
  line_start_ = true;
}

// Anonymous tokens are copied from the source, and named nodes go back through the dispatcher,
// which is where the recursion happens.
void Seq::node(TSNode n) {
  if (sym(n) == cx_.k.comment)
    comment(n);
  else if (!ts_node_is_named(n))
    code(cx_.doc.text(text_of(cx_, n)));
  else
    code(convert_node(cx_, n));
}

// Writes out a break that is still pending, then joins the parts from left to right. The first
// kInline parts are in inline_ and the later ones in spill_, so part kInline is spill_[0].
DocId Seq::done() {
  if (break_ && !line_start_) push(cx_.doc.hard_line());
  if (count_ == 0) return cx_.doc.nil();
  DocId acc = inline_[0];
  for (std::size_t i = 1; i < count_; ++i)
    acc = cx_.doc.concat(acc, i < kInline ? inline_[i] : spill_[i - kInline]);
  return acc;
}

// --- statement lists ----------------------------------------------------------------

void add_comment_item(Cx& cx, std::vector<StatementItem>& items, TSNode c) {
  DocId text = comment_text(cx, c);
  // A comment on the row where the previous item ended becomes that item's tail, so it stays
  // beside its statement. Further comments on the row are added to the same tail, two spaces
  // apart.
  if (!items.empty() && row_start(c) == items.back().end_row) {
    StatementItem& last = items.back();
    DocId gap = cx.doc.text("  ");
    last.tail = last.tail == kNoDoc ? cat(cx, {gap, text}) : cat(cx, {last.tail, gap, text});
    // Moves the end along, so that blank lines after the item are measured from its last comment.
    last.end_row = row_end(c);
  } else {
    items.push_back({.start_row = row_start(c), .end_row = row_end(c), .doc = text, .is_comment = true});
  }
}

// Turns the children of a block or file into items for join_statements, converting each statement
// on the way. Children that end at or before byte `skip` are passed over, and 0 skips none.
std::vector<StatementItem> collect_block_items(Cx& cx, TSNode node, std::size_t skip) {
  std::vector<StatementItem> items;
  bool semicolon = false;
  Kids kids(cx, node);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    if (skip && ts_node_end_byte(c) <= skip) continue;
    if (!ts_node_is_named(c)) {
      // Remembered until the next statement or comment; other tokens, such as the braces, leave
      // the flag as it is.
      if (is_token(c, ";")) semicolon = true;
      continue;
    }
    if (sym(c) == cx.k.comment) {
      add_comment_item(cx, items, c);
      // Clearing the flag keeps the statement after a comment from being joined with "; ", which
      // would pull it into the comment.
      semicolon = false;
      continue;
    }
    std::string_view t = text_of(cx, c);
    items.push_back({.start_row = row_start(c),
                     .end_row = row_end(c),
                     .doc = convert_node(cx, c),
                     .semicolon_before = semicolon,
                     .starts_with_dot = !t.empty() && t[0] == '.'});
    semicolon = false;
  }
  return items;
}

// Joins items with a separator chosen from their source rows. `after_row` is the row where an
// earlier run ended; when it is given, the first item gets a leading break as well.
DocId join_statements(Cx& cx, const std::vector<StatementItem>& items, std::optional<std::uint64_t> after_row) {
  if (items.empty()) return cx.doc.nil();
  auto joined = [&](const StatementItem& a, const StatementItem& b) {
    // Two statements share a line only if they did in the source and a ";" stood between them.
    return a.end_row >= b.start_row && b.semicolon_before;
  };
  // A line break, or two where the source leaves a blank line.
  auto break_before = [&](const StatementItem& it, std::uint64_t previous_end) {
    // With the previous item ending on row 3, a start on row 4 gives one break and a start on row
    // 5 gives two. A start on row 9 also gives two, so several blank lines shrink to one.
    return it.start_row >= previous_end + 2 ? cat(cx, {cx.doc.hard_line(), cx.doc.hard_line()}) : cx.doc.hard_line();
  };
  DocId acc = kNoDoc;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const StatementItem& it = items[i];
    DocId whole = it.doc;
    // A line that begins with "." continues the line above, so a statement
    // followed by one keeps a ";" (before its trailing comments).
    if (i + 1 < items.size() && items[i + 1].starts_with_dot && !it.is_comment && !joined(it, items[i + 1]))
      whole = cx.doc.concat(whole, cx.doc.text(";"));
    // The tail comes after any added ";", which would otherwise disappear into the comment.
    if (it.tail != kNoDoc) whole = cx.doc.concat(whole, it.tail);
    if (i == 0) {
      // A run starts on a line of its own, after the last item of the run
      // before it.
      acc = after_row ? cx.doc.line_mark(cx.doc.concat(break_before(it, *after_row), whole), it.start_row)
                      : cx.doc.line_mark(whole, it.start_row);
      continue;
    }
    const StatementItem& a = items[i - 1];
    DocId sep = joined(a, it) ? cx.doc.text("; ") : break_before(it, a.end_row);
    // The mark encloses the separator too, so the line that the break opens is paired with this
    // item's source row.
    acc = cx.doc.concat(acc, cx.doc.line_mark(cx.doc.concat(sep, whole), it.start_row));
  }
  return acc;
}

// `one_row` tells whether the source block stood on a single row. Such a block becomes a group
// whose breaks are left to the layout, while any other block gets hard breaks and stays open.
DocId braced_items(Cx& cx, const std::vector<StatementItem>& items, bool one_row) {
  // (The items were converted one level deeper by the caller.)
  if (items.empty()) return cx.doc.text("{}");
  DocId body = join_statements(cx, items);
  // The opening break carries the first item's row, so that the body's first
  // line is paired with its own source line for alignment.
  if (one_row) {
    // The closing break is outside the nest, so the "}" returns to the indentation of the line
    // that opened the block.
    DocId inner = cx.doc.nest(cx.indent, cx.doc.concat(cx.doc.line_mark(cx.doc.line(), items[0].start_row), body));
    return cx.doc.group(cat(cx, {cx.doc.text("{"), inner, cx.doc.line(), cx.doc.text("}")}));
  }
  DocId inner = cx.doc.nest(cx.indent, cx.doc.concat(cx.doc.line_mark(cx.doc.hard_line(), items[0].start_row), body));
  return cat(cx, {cx.doc.text("{"), inner, cx.doc.hard_line(), cx.doc.text("}")});
}

DocId convert_block(Cx& cx, TSNode n) {
  std::vector<StatementItem> items;
  {
    // The deeper level must cover the conversion of the items and end before the braces are built,
    // since braced_items adds the indentation itself.
    Deeper deeper(cx);
    items = collect_block_items(cx, n);
  }
  return braced_items(cx, items, row_start(n) == row_end(n));
}

// --- simple statements ------------------------------------------------------------

DocId convert_statement_kind(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  TSSymbol s = sym(n);
  if (ts_node_child_count(n) == 0) return src_text(cx, n);  // a bare keyword
  if (s == k.assignment) {
    return walked(cx, n, false, [&](Seq& seq, const Child& c) {
      // Each decorator is copied as written and asks for a line end, so the next decorator or the
      // target starts on a new line.
      if (sym(c.node) == k.decorator) {
        seq.code(src_text(cx, c.node));
        seq.line_end();
      } else if (is_token(c.node, "=")) {
        seq.spaced("=");
      } else {
        // Returning false hands the child back to walked for its usual treatment.
        return false;
      }
      return true;
    });
  }
  // for, while, return, raise, break, continue: keywords and parts separated
  // by single spaces.
  return walked(cx, n, false, [&](Seq& seq, const Child& c) {
    // No space is requested before a comment, because Seq::comment writes two of its own.
    if (sym(c.node) != k.comment) seq.space();
    return false;
  });
}

// --- dispatch ---------------------------------------------------------------------------

namespace {

using Converter = DocId (*)(Cx&, TSNode);

DocId convert_source_file(Cx& cx, TSNode n) { return join_statements(cx, collect_block_items(cx, n)); }

// These kinds merely wrap another node, so the work passes to the operand. With no operand the
// wrapper's own source text is used.
DocId convert_operand_or_text(Cx& cx, TSNode n) {
  TSNode op = operand(cx, n);
  if (ts_node_is_null(op)) return src_text(cx, n);
  return convert_node(cx, op);
}

DocId convert_atom(Cx& cx, TSNode n) { return src_text(cx, n); }

DocId convert_comment(Cx& cx, TSNode n) { return comment_text(cx, n); }

// Indexed by symbol id and built once on first use. An entry left null makes convert_node copy the
// node's source text, so a new grammar kind is kept as written until it gets a converter here.
const std::vector<Converter>& table() {
  static const std::vector<Converter> t = [] {
    const Kinds& k = kinds();
    std::vector<Converter> t(k.symbol_count + 1, nullptr);
    auto set = [&](TSSymbol s, Converter c) {
      // Id 0 is what a name missing from the grammar resolves to; skipping it keeps such kinds
      // from sharing one entry.
      if (s != 0 && s < t.size()) t[s] = c;
    };
    set(k.source_file, convert_source_file);
    set(k.if_expr, convert_if);
    set(k.match_expr, convert_match);
    set(k.lambda_expr, convert_lambda);
    set(k.try_stmt, convert_try);
    set(k.with_stmt, convert_with);
    set(k.pragma_stmt, convert_pragma);
    set(k.trait_stmt, convert_struct);
    set(k.struct_stmt, convert_struct);
    set(k.block, convert_block);
    for (TSSymbol s : {k.assignment, k.for_stmt, k.while_stmt, k.return_stmt, k.raise_stmt, k.break_stmt,
                       k.continue_stmt})
      set(s, convert_statement_kind);
    for (TSSymbol s : {k.arguments, k.list_literal, k.tuple_literal, k.set_literal, k.dict_literal, k.bracket_list,
                       k.bracket_dict})
      set(s, [](Cx& cx, TSNode n) { return convert_collection(cx, n); });
    for (TSSymbol s : {k.call, k.chained, k.comparison, k.unary, k.bool_not, k.group, k.kwarg, k.nd_map,
                       k.nd_recursion, k.unpack_tuple, k.unpack_sequence, k.additive, k.multiplicative, k.exponent,
                       k.shift, k.bit_and, k.bit_or, k.bit_xor, k.bool_and, k.bool_or, k.null_coalesce,
                       k.slice_range, k.broadcast_op, k.broadcast_if, k.broadcast_binary, k.broadcast_nd_map,
                       k.broadcast_nd_recursion})
      set(s, convert_expression);
    for (TSSymbol s : {k.statement, k.lvalue, k.literal, k.number, k.unpack_target})
      set(s, convert_operand_or_text);
    set(k.comment, convert_comment);
    // Atoms are copied from the source as they stand, so the spelling of numbers and strings is
    // not touched.
    for (TSSymbol s : {k.identifier, k.true_, k.false_, k.none, k.float_, k.imaginary, k.decorator, k.string,
                       k.fstring, k.bstring, k.integer, k.decimal, k.broadcast_unary, k.bcast_unary_op, k.bcast_op})
      set(s, convert_atom);
    return t;
  }();
  return t;
}

}  // namespace

// Every nested conversion comes through here. Past the depth limit, or with too little native
// stack left, the whole subtree is copied as source text: its layout stays unformatted but its
// content is kept.
DocId convert_node(Cx& cx, TSNode n) {
  if (cx.depth >= kMaxConvertDepth || stack_nearly_exhausted(kConvertStackReserve)) return src_text(cx, n);
  const auto& t = table();
  TSSymbol s = sym(n);
  // The bounds check matters for syntax errors: tree-sitter gives an error node the highest symbol
  // value, far beyond the table, and its text is then copied.
  Converter c = s < t.size() ? t[s] : nullptr;
  // A missing node is one the parser inserted during recovery; it has no width, so its text is
  // empty.
  if (!c || ts_node_is_missing(n)) return src_text(cx, n);
  // Raised around the converter call alone, so siblings start at the same depth and the limit
  // measures nesting, not the number of nodes.
  ++cx.depth;
  DocId d = c(cx, n);
  --cx.depth;
  return d;
}

}  // namespace ombrel::pretty
