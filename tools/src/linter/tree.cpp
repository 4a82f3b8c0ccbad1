/*
 * Turns the grammar's kind and field names into numeric ids and lists a node's children through a
 * tree-sitter cursor. The lookups by name happen in one go when lint_kinds is first called, and
 * later calls return the same table, so a rule compares integers instead of strings. ChildReader
 * creates its cursor at the first read, resets it for each later one and frees it in the
 * destructor; push_reversed is built on read and a private buffer.
 */
#include "tools/src/linter/tree.hpp"

#include <cstring>

#include "core/src/parser/grammar.hpp"

namespace ombrel {

namespace {

// An unknown name yields 0 instead of an error, so a misspelt kind goes unnoticed here. `named`
// separates a grammar rule from a literal token spelt the same way.
TSSymbol sym(const char* name, bool named = true) {
  return ts_language_symbol_for_name(language(), name, static_cast<std::uint32_t>(std::strlen(name)), named);
}

// Yields 0 for an unknown field, the same value a cursor reports for a child that has no field.
TSFieldId fid(const char* name) {
  return ts_language_field_id_for_name(language(), name, static_cast<std::uint32_t>(std::strlen(name)));
}

// The value-initialised struct starts with every id at 0, so a member added to LintKinds stays 0
// until it gets a line here.
LintKinds resolve() {
  LintKinds k{};
  k.source_file = sym("source_file");
  k.statement = sym("statement");
  k.block = sym("block");
  k.comment = sym("comment");
  k.identifier = sym("identifier");
  k.if_expr = sym("if_expr");
  k.elif_clause = sym("elif_clause");
  k.else_clause = sym("else_clause");
  k.match_expr = sym("match_expr");
  k.match_case = sym("match_case");
  k.pattern = sym("pattern");
  k.pattern_or = sym("pattern_or");
  k.pattern_struct = sym("pattern_struct");
  k.pattern_enum = sym("pattern_enum");
  k.enum_variant = sym("enum_variant");
  k.pattern_tuple = sym("pattern_tuple");
  k.pattern_items = sym("pattern_items");
  k.pattern_literal = sym("pattern_literal");
  k.pattern_var = sym("pattern_var");
  k.pattern_wildcard = sym("pattern_wildcard");
  k.pattern_star = sym("pattern_star");
  k.lambda_expr = sym("lambda_expr");
  k.lambda_params = sym("lambda_params");
  k.lambda_param = sym("lambda_param");
  k.variadic_param = sym("variadic_param");
  k.try_stmt = sym("try_stmt");
  k.except_block = sym("except_block");
  k.except_clause = sym("except_clause");
  k.except_pattern = sym("except_pattern");
  k.except_types = sym("except_types");
  k.finally_clause = sym("finally_clause");
  k.with_stmt = sym("with_stmt");
  k.with_binding = sym("with_binding");
  k.struct_stmt = sym("struct_stmt");
  k.trait_stmt = sym("trait_stmt");
  k.struct_implements = sym("struct_implements");
  k.struct_extends = sym("struct_extends");
  k.trait_extends = sym("trait_extends");
  k.struct_method = sym("struct_method");
  k.enum_stmt = sym("enum_stmt");
  k.union_stmt = sym("union_stmt");
  k.for_stmt = sym("for_stmt");
  k.while_stmt = sym("while_stmt");
  k.break_stmt = sym("break_stmt");
  k.continue_stmt = sym("continue_stmt");
  k.return_stmt = sym("return_stmt");
  k.raise_stmt = sym("raise_stmt");
  k.assignment = sym("assignment");
  k.lvalue = sym("lvalue");
  k.unpack_target = sym("unpack_target");
  k.unpack_tuple = sym("unpack_tuple");
  k.unpack_items = sym("unpack_items");
  k.unpack_sequence = sym("unpack_sequence");
  k.setattr = sym("setattr");
  k.decorator = sym("decorator");
  k.chained = sym("chained");
  k.getattr = sym("getattr");
  k.callattr = sym("callattr");
  k.index = sym("index");
  k.arguments = sym("arguments");
  k.args = sym("args");
  k.kwarg = sym("kwarg");
  k.dict_kwarg = sym("dict_kwarg");
  k.call = sym("call");
  k.comparison = sym("comparison");
  k.comp_op = sym("comp_op");
  k.bool_and = sym("bool_and");
  k.bool_or = sym("bool_or");
  k.null_coalesce = sym("null_coalesce");
  k.true_ = sym("true");
  k.false_ = sym("false");
  k.literal = sym("literal");
  // Tokens written as literal text in the grammar are unnamed symbols; looking them up as named
  // would not find them.
  k.tok_assign = sym("=", false);
  k.tok_in = sym("in", false);
  k.tok_if = sym("if", false);
  k.tok_arrow = sym("=>", false);
  k.tok_match = sym("match", false);
  k.tok_lbrace = sym("{", false);
  k.tok_rbrace = sym("}", false);
  k.condition = fid("condition");
  k.consequence = fid("consequence");
  k.body = fid("body");
  k.value = fid("value");
  k.guard = fid("guard");
  k.binding = fid("binding");
  k.handler = fid("handler");
  k.name = fid("name");
  k.key = fid("key");
  k.fields = fid("fields");
  return k;
}

}  // namespace

// A function-local static is initialised once even with several threads calling, and the reference
// stays valid until the program exits.
const LintKinds& lint_kinds() {
  static const LintKinds kinds = resolve();
  return kinds;
}

ChildReader::ChildReader() = default;

ChildReader::~ChildReader() {
  // Before the first read cursor_ holds no value at all, so it may be deleted only once live_ is
  // set.
  if (live_) ts_tree_cursor_delete(&cursor_);
}

void ChildReader::read(TSNode node, std::vector<TSNode>& out, std::vector<TSFieldId>* fields) {
  out.clear();
  if (fields) fields->clear();
  if (!live_) {
    cursor_ = ts_tree_cursor_new(node);
    live_ = true;
  } else {
    // Resetting moves the cursor to the new node and keeps its allocated stack, which spares an
    // allocation per node.
    ts_tree_cursor_reset(&cursor_, node);
  }
  // A leaf returns here with `out` and `fields` already emptied, so nothing from an earlier node
  // remains.
  if (!ts_tree_cursor_goto_first_child(&cursor_)) return;
  do {
    out.push_back(ts_tree_cursor_current_node(&cursor_));
    // Pushed in step with the node, which keeps fields[i] the field of out[i].
    if (fields) fields->push_back(ts_tree_cursor_current_field_id(&cursor_));
  } while (ts_tree_cursor_goto_next_sibling(&cursor_));
}

// For children a, b, c it appends c, b, a, so popping from the back visits a first. The detour
// through scratch_ is needed because read clears its target, which would drop the nodes still
// waiting in `out`.
void ChildReader::push_reversed(TSNode node, std::vector<TSNode>& out) {
  read(node, scratch_);
  out.insert(out.end(), scratch_.rbegin(), scratch_.rend());
}

}  // namespace ombrel
