// The converters from parse-tree nodes to documents: shared context, node
// kinds resolved once, child walks and the one rule for comments.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/src/pretty/doc.hpp"

namespace ombrel::pretty {

#define OMBREL_PRETTY_KINDS(X)                                                                                   \
  X(source_file) X(statement) X(block) X(comment) X(identifier) X(if_expr) X(elif_clause) X(else_clause)          \
  X(match_expr) X(match_case) X(pattern) X(pattern_or) X(pattern_var) X(pattern_literal) X(pattern_wildcard)    \
  X(pattern_star) X(pattern_tuple) X(pattern_items) X(pattern_struct) X(pattern_enum) X(lambda_expr)            \
  X(lambda_params) X(lambda_param) X(variadic_param) X(try_stmt) X(except_block) X(except_clause)               \
  X(except_pattern) X(except_types) X(finally_clause) X(with_stmt) X(with_binding) X(pragma_stmt) X(pragma_arg) \
  X(pragma_qualified) X(struct_stmt) X(trait_stmt) X(struct_implements) X(struct_extends) X(trait_extends)      \
  X(struct_field) X(struct_method) X(operator_symbol) X(decorator) X(assignment) X(for_stmt) X(while_stmt)      \
  X(return_stmt) X(raise_stmt) X(break_stmt) X(continue_stmt) X(lvalue) X(unpack_target) X(unpack_tuple)        \
  X(unpack_items) X(unpack_sequence) X(additive) X(multiplicative) X(exponent) X(shift) X(bit_and) X(bit_or)    \
  X(bit_xor) X(bool_and) X(bool_or) X(null_coalesce) X(unary) X(bool_not) X(comparison) X(comp_op) X(call)      \
  X(chained) X(getattr) X(callattr) X(call_member) X(index) X(broadcast) X(fullslice) X(slice_range)            \
  X(arguments) X(args) X(kwargs) X(args_kwargs) X(kwarg) X(group) X(nd_map) X(nd_recursion) X(broadcast_op)     \
  X(broadcast_if) X(broadcast_binary) X(broadcast_unary) X(broadcast_nd_map) X(broadcast_nd_recursion)          \
  X(bcast_op) X(bcast_unary_op) X(list_literal) X(tuple_literal) X(set_literal) X(dict_literal) X(bracket_list) \
  X(bracket_dict) X(collection_items) X(collection_item) X(dict_items) X(dict_pair) X(dict_kwarg) X(dict_spread) \
  X(dict_from_iterable) X(bracket_dict_items) X(colon_pair) X(literal) X(number) X(true_) X(false_) X(none)     \
  X(integer) X(float_) X(decimal) X(imaginary) X(string) X(fstring) X(bstring)

#define OMBREL_PRETTY_FIELDS(X)                                                                                   \
  X(condition) X(consequence) X(body) X(value) X(guard) X(name) X(default_) X(key) X(attribute) X(method)        \
  X(binding) X(namespace_) X(attr) X(struct_name) X(variant_name) X(fields)

// Node kinds and field names of the language, resolved to the runtime's
// numbers once per process so that converters compare integers.
struct Kinds {
#define OMBREL_DECLARE(name) TSSymbol name = 0;
  OMBREL_PRETTY_KINDS(OMBREL_DECLARE)
#undef OMBREL_DECLARE
#define OMBREL_DECLARE(name) TSFieldId f_##name = 0;
  OMBREL_PRETTY_FIELDS(OMBREL_DECLARE)
#undef OMBREL_DECLARE
  std::uint32_t symbol_count = 0;
};
const Kinds& kinds();

// A line that begins with a continuation ("else", "elif", "except",
// "finally" or ".") continues the statement above only when it is indented
// by at most this many blanks; deeper, the line ends the statement.
inline constexpr std::uint64_t kMaxContinuationColumn = 50;

// How deep converters recurse before copying a subtree as its source text.
inline constexpr unsigned kMaxConvertDepth = 1000;

struct Child {
  TSNode node;
  TSFieldId field;
};

// The state of one conversion.
struct Cx {
  Doc& doc;
  std::string_view src;
  std::int32_t indent;
  const Kinds& k;
  // The indentation at which a line break inside the document being built
  // prints: the sum of the enclosing Nest steps.
  std::uint64_t col = 0;
  unsigned depth = 0;
  TSTreeCursor cursor;
  std::vector<Child> kids;  // a stack shared by every child walk
};

// Every child (named or not) of a node, walked once with the shared cursor;
// with `fields`, each child's field id too (0 otherwise).
class Kids {
 public:
  Kids(Cx& cx, TSNode node, bool fields = false);
  ~Kids() { cx_.kids.resize(base_); }
  Kids(const Kids&) = delete;
  Kids& operator=(const Kids&) = delete;
  std::size_t size() const { return end_ - base_; }
  const Child& operator[](std::size_t i) const { return cx_.kids[base_ + i]; }

 private:
  Cx& cx_;
  std::size_t base_, end_;
};

// Converters nested one indentation step deeper while this lives.
class Deeper {
 public:
  explicit Deeper(Cx& cx) : cx_(cx) { cx_.col += static_cast<std::uint64_t>(cx_.indent); }
  ~Deeper() { cx_.col -= static_cast<std::uint64_t>(cx_.indent); }
  Deeper(const Deeper&) = delete;
  Deeper& operator=(const Deeper&) = delete;

 private:
  Cx& cx_;
};

// --- node helpers ---------------------------------------------------------------

inline TSSymbol sym(TSNode n) { return ts_node_symbol(n); }
inline std::uint64_t row_start(TSNode n) { return ts_node_start_point(n).row; }
inline std::uint64_t row_end(TSNode n) { return ts_node_end_point(n).row; }
std::string_view text_of(const Cx& cx, TSNode n);
bool is_token(TSNode n, std::string_view token);
// The first named child that is not a comment, or a null node.
TSNode operand(Cx& cx, TSNode n);
TSNode field(TSNode n, TSFieldId f);

// --- document helpers -----------------------------------------------------------

inline DocId lit(Cx& cx, std::string_view s) { return cx.doc.text(s); }
DocId cat(Cx& cx, std::initializer_list<DocId> parts);
// A node's source text: a Verbatim when it spans lines, else a Text.
DocId src_text(Cx& cx, TSNode n);
// A comment without its trailing white space.
DocId comment_text(Cx& cx, TSNode n);

// A sequence of code built from the children a converter reads, in source
// order, with the comments among them: a comment keeps its place and ends its
// line (two spaces after code on the same line); the code after it continues
// on the next line at the current indentation.
class Seq {
 public:
  explicit Seq(Cx& cx) : cx_(cx) {}
  void code(DocId d);
  void lit(std::string_view s) { code(cx_.doc.text(s)); }
  // A space before the next code, dropped when that code begins a line.
  void space() { space_ = true; }
  // A line break before the next code: a comment still stays on the line.
  void line_end() { break_ = true; }
  // A token between spaces (" => "), and one followed by a space (", ").
  void spaced(std::string_view s) {
    space();
    lit(s);
    space();
  }
  void separator(std::string_view s) {
    lit(s);
    space();
  }
  void comment(TSNode c);
  // Comments and code, or comments only when `n` is a comment.
  void node(TSNode n);
  bool empty() const { return count_ == 0; }
  DocId done();

 private:
  // Most sequences are short: their parts stay in place, longer ones spill.
  void push(DocId d) {
    if (count_ < kInline)
      inline_[count_] = d;
    else
      spill_.push_back(d);
    ++count_;
  }
  static constexpr std::size_t kInline = 12;
  Cx& cx_;
  DocId inline_[kInline];
  std::vector<DocId> spill_;
  std::size_t count_ = 0;
  bool space_ = false, break_ = false, line_start_ = false;
};

// Items separated by "," tokens: a comma prints where it stood, as ", ",
// when an item or a comment follows it; a trailing comma is dropped.
class CommaList {
 public:
  explicit CommaList(Seq& seq) : seq_(seq) {}
  void comma() { pending_ = true; }
  void item(DocId d) {
    flush();
    seq_.code(d);
  }
  void comment(TSNode c) {
    flush();
    seq_.comment(c);
  }

 private:
  void flush() {
    if (!pending_) return;
    pending_ = false;
    seq_.lit(",");
    seq_.space();
  }
  Seq& seq_;
  bool pending_ = false;
};

// The child walk most converters are: every child of `n` in source order
// into `seq` (with its field id under `fields`); `rule(seq, child)` prints
// the children it has a rule for and answers true, and every other child
// prints as itself, a comment keeping its place.
template <class Rule>
void walk(Cx& cx, Seq& seq, TSNode n, bool fields, Rule rule) {
  Kids kids(cx, n, fields);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    const Child c = kids[i];  // the rule's converters grow the walks' shared stack
    if (!rule(seq, c)) seq.node(c.node);
  }
}
// The same into a sequence of its own.
template <class Rule>
DocId walked(Cx& cx, TSNode n, bool fields, Rule rule) {
  Seq seq(cx);
  walk(cx, seq, n, fields, rule);
  return seq.done();
}
// The walk of a list whose items `,` tokens separate: its comments and
// commas go to `list`, every other child to `rule` as in `walk`.
template <class Rule>
void walk_list(Cx& cx, Seq& seq, CommaList& list, TSNode n, Rule rule) {
  walk(cx, seq, n, false, [&](Seq& s, const Child& c) {
    if (sym(c.node) == cx.k.comment)
      list.comment(c.node);
    else if (is_token(c.node, ","))
      list.comma();
    else
      return rule(s, c);
    return true;
  });
}
// The rule of a child that prints as its source text when it stands in
// field `f` (a name, a key); false for any other child.
inline bool as_written_in(Cx& cx, Seq& seq, const Child& c, TSFieldId f) {
  if (c.field != f) return false;
  seq.code(src_text(cx, c.node));
  return true;
}

// --- converters -------------------------------------------------------------------

DocId convert_node(Cx& cx, TSNode n);

inline constexpr DocId kNoDoc = ~DocId{0};

struct StatementItem {
  std::uint64_t start_row, end_row;
  DocId doc;
  bool semicolon_before = false;
  DocId tail = kNoDoc;           // the trailing comments, each two spaces after the code
  bool starts_with_dot = false;  // a statement such as `.5`, which the line above would swallow
  bool is_comment = false;
};
// A comment among statements, members or cases: one that starts on the row
// where the last item ends trails it two spaces after; any other is an item
// of its own.
void add_comment_item(Cx& cx, std::vector<StatementItem>& items, TSNode comment);
// Children that end within the first `skip` bytes (a "#!" line) are left out.
std::vector<StatementItem> collect_block_items(Cx& cx, TSNode node, std::size_t skip = 0);
// With `after_row`, the items follow an item (of a run of statements laid
// out before them) that ended on that row.
DocId join_statements(Cx& cx, const std::vector<StatementItem>& items,
                      std::optional<std::uint64_t> after_row = std::nullopt);
// "{" · body · "}" for a block-like node: one line when it started and ended
// on one row, else the items one level deeper on their own lines.
DocId braced_items(Cx& cx, const std::vector<StatementItem>& items, bool one_row);

DocId convert_block(Cx& cx, TSNode n);
DocId convert_statement_kind(Cx& cx, TSNode n);  // statements of the simple kinds
DocId convert_if(Cx& cx, TSNode n);
DocId convert_match(Cx& cx, TSNode n);
DocId convert_pattern(Cx& cx, TSNode n);
DocId convert_lambda(Cx& cx, TSNode n);
DocId convert_try(Cx& cx, TSNode n);
DocId convert_with(Cx& cx, TSNode n);
DocId convert_pragma(Cx& cx, TSNode n);
DocId convert_struct(Cx& cx, TSNode n);  // struct and trait declarations
DocId convert_params(Cx& cx, TSNode n);
// `name = value` (a struct field, a with binding): the name as written.
DocId convert_binding(Cx& cx, TSNode n);
DocId convert_expression(Cx& cx, TSNode n);  // expression kinds
DocId convert_collection(Cx& cx, TSNode n, std::vector<TSNode> injected = {});
// Notes every string literal inside `n` that spans lines.
void note_strings(Cx& cx, TSNode n);

}  // namespace ombrel::pretty
