#pragma once
// The grammar's node kinds and fields the lint rules read, resolved to ids
// once, and small readers of tree-sitter nodes.
#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/src/linter/diagnostic.hpp"

namespace ombrel {

struct LintKinds {
  // Named kinds.
  TSSymbol source_file, statement, block, comment, identifier, if_expr, elif_clause, else_clause, match_expr,
      match_case, pattern, pattern_or, pattern_struct, pattern_enum, pattern_tuple, pattern_items,
      pattern_literal, pattern_var, pattern_wildcard, pattern_star, lambda_expr, lambda_params, lambda_param,
      variadic_param, try_stmt, except_block, except_clause, except_pattern, except_types, finally_clause,
      with_stmt, with_binding, struct_stmt, trait_stmt, struct_implements, struct_extends, trait_extends,
      struct_method, enum_stmt, enum_variant, union_stmt, for_stmt, while_stmt, break_stmt, continue_stmt, return_stmt, raise_stmt, assignment,
      lvalue, unpack_target, unpack_tuple, unpack_items, unpack_sequence, setattr, decorator, chained, getattr,
      callattr, index, arguments, args, kwarg, dict_kwarg, call, comparison, comp_op, bool_and, bool_or,
      null_coalesce, true_, false_, literal;
  // Anonymous tokens.
  TSSymbol tok_assign, tok_in, tok_if, tok_arrow, tok_match, tok_lbrace, tok_rbrace;
  // Fields.
  TSFieldId condition, consequence, body, value, guard, binding, handler, name, key, fields;

  bool is_pattern_kind(TSSymbol s) const {
    return s == pattern || s == pattern_or || s == pattern_var || s == pattern_star || s == pattern_tuple ||
           s == pattern_struct || s == pattern_literal || s == pattern_wildcard;
  }
};

// The ids of the language grammar, resolved on first use.
const LintKinds& lint_kinds();

// The children of a node, named or not, in order; read with one reusable
// cursor rather than by index.
class ChildReader {
 public:
  ChildReader();
  ~ChildReader();
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;
  // Replaces `out` with the children of `node`, and `fields` (when given)
  // with the field id of each child (0 for none).
  void read(TSNode node, std::vector<TSNode>& out, std::vector<TSFieldId>* fields = nullptr);
  // Appends the children of `node` to `out` from the last to the first, for
  // a depth-first walk on an explicit stack.
  void push_reversed(TSNode node, std::vector<TSNode>& out);

 private:
  TSTreeCursor cursor_;
  bool live_ = false;
  std::vector<TSNode> scratch_;
};

inline TSSymbol kind(TSNode n) { return ts_node_symbol(n); }

// The source bytes of a node, clamped to the text.
inline std::string_view node_text(TSNode n, std::string_view source) {
  std::size_t start = ts_node_start_byte(n), end = ts_node_end_byte(n);
  if (start > source.size()) start = source.size();
  if (end > source.size()) end = source.size();
  if (end < start) end = start;
  return source.substr(start, end - start);
}

inline std::uint64_t start_line(TSNode n) { return std::uint64_t{ts_node_start_point(n).row} + 1; }
inline std::uint64_t start_column(TSNode n) { return std::uint64_t{ts_node_start_point(n).column} + 1; }

// A finding at the start of `node`, with the text of its line when it exists.
template <class... A>
LintDiagnostic node_diagnostic(Lint c, TSNode node, const SourceLines& lines, A&&... args) {
  LintDiagnostic d = make_diagnostic(c, start_line(node), start_column(node), std::forward<A>(args)...);
  d.source_line = lines.at(d.line);
  return d;
}

inline std::optional<TSNode> field(TSNode n, TSFieldId f) {
  TSNode c = ts_node_child_by_field_id(n, f);
  if (ts_node_is_null(c)) return std::nullopt;
  return c;
}

}  // namespace ombrel
