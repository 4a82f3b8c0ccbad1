// The dispatch from node kinds to their lowerings, the fallback, and the
// kinds that carry no operator: the file, blocks, names, booleans, jumps.
#include <unordered_map>
#include <vector>

#include "core/src/lower/forms.hpp"
#include "core/src/lower/lower_decls.hpp"
#include "core/src/parser/grammar.hpp"

namespace ombrel {

namespace {

using Handler = LowerResult (*)(TSNode, Lowering&);

// No arguments and no byte range are recorded here: the bare opcode is the whole lowering, which
// is why the node and the context go unnamed.
LowerResult lower_break(TSNode, Lowering&) { return make_op(IROpCode::OpBreak, {}); }
LowerResult lower_continue(TSNode, Lowering&) { return make_op(IROpCode::OpContinue, {}); }
LowerResult lower_none(TSNode, Lowering&) { return IR(ir::None{}); }

// A table entry is a plain function pointer taking a node and a context, so it has no place for an
// opcode. Passing the opcode as a template argument makes a separate function for each operator.
template <IROpCode Op>
LowerResult binary(TSNode node, Lowering& cx) {
  return transform_binary_op(node, cx, Op);
}

// Built on the first call and shared from then on. The keys are views of string literals, which
// live as long as the program; a key made from a temporary string would dangle. The lambdas must
// stay without captures, or they no longer convert to Handler. A kind with no entry here is
// lowered by transform_default.
const std::unordered_map<std::string_view, Handler>& dispatch_table() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"source_file", transform_source_file},
      {"block", transform_block},
      {"identifier", transform_identifier},
      {"true", transform_bool},
      {"false", transform_bool},
      {"none", lower_none},
      {"number", transform_number},
      {"integer", transform_number},
      {"string", transform_string},
      {"bstring", transform_bstring},
      {"fstring", transform_fstring},
      {"break_stmt", lower_break},
      {"continue_stmt", lower_continue},

      {"bit_or", binary<IROpCode::BOr>},
      {"bit_xor", binary<IROpCode::BXor>},
      {"bit_and", binary<IROpCode::BAnd>},
      {"bool_or", binary<IROpCode::Or>},
      {"bool_and", binary<IROpCode::And>},
      {"null_coalesce", binary<IROpCode::NullCoalesce>},
      {"additive", [](TSNode n, Lowering& cx) { return transform_arith_op(n, cx, additive_operators()); }},
      {"multiplicative",
       [](TSNode n, Lowering& cx) { return transform_arith_op(n, cx, multiplicative_operators()); }},
      {"exponent", transform_exponent},
      {"shift", transform_shift},
      {"unary", transform_unary},
      {"bit_not", transform_bit_not},
      {"bool_not", transform_bool_not},
      {"comparison", transform_comparison},
      {"if_expr", transform_if_expr},
      {"call", transform_call},
      {"chained", transform_chained},
      {"setattr", transform_setattr},
      {"index", transform_index},
      {"fullslice", transform_fullslice},
      {"slice_range", transform_slice_range},

      {"statement", transform_statement},
      {"assignment", transform_assignment},
      {"for_stmt", transform_for},
      {"while_stmt", transform_while},
      {"try_stmt", transform_try},
      {"with_stmt", transform_with},
      {"raise_stmt", transform_raise},
      {"return_stmt", transform_return},
      {"pragma_stmt", transform_pragma},
      {"pragma_qualified", transform_pragma_qualified},
      {"elif_clause", transform_elif},
      {"else_clause", transform_else},

      {"list_literal",
       [](TSNode n, Lowering& cx) {
         // Both list kinds, this one and bracket_list, pass the same opcode and spread name, so a
         // change to one usually belongs in the other too.
         return transform_collection(n, cx, IROpCode::ListLiteral, "__ombrel_spread_list");
       }},
      {"bracket_list",
       [](TSNode n, Lowering& cx) {
         return transform_collection(n, cx, IROpCode::ListLiteral, "__ombrel_spread_list");
       }},
      {"tuple_literal",
       [](TSNode n, Lowering& cx) {
         return transform_collection(n, cx, IROpCode::TupleLiteral, "__ombrel_spread_tuple");
       }},
      {"set_literal",
       [](TSNode n, Lowering& cx) {
         return transform_collection(n, cx, IROpCode::SetLiteral, "__ombrel_spread_set");
       }},
      {"dict_literal", transform_dict_literal},
      {"bracket_dict", transform_bracket_dict},
      {"unpack_items", transform_unpack_items},

      {"lambda_expr", transform_lambda},
      {"variadic_param", transform_variadic_param},
      {"struct_stmt", transform_struct},
      {"trait_stmt", transform_trait},
      {"enum_stmt", transform_enum},
      {"union_stmt", transform_union},

      {"match_expr", transform_match},
      {"match_case", transform_match_case},
      {"pattern", transform_pattern},
      {"pattern_or", transform_pattern_or},
      {"pattern_var", transform_pattern_var},
      {"pattern_enum", transform_pattern_enum},
      {"pattern_tuple", transform_pattern_tuple},
      {"pattern_struct", transform_pattern_struct},
      {"pattern_star", transform_pattern_star},
      {"pattern_literal", transform_pattern_literal},
      {"pattern_wildcard", transform_pattern_wildcard},

      {"broadcast", transform_broadcast},
      {"nd_map", transform_nd_map},
      {"nd_recursion", transform_nd_recursion},
      {"nd_empty_topos", transform_nd_empty_topos},
  };
  return table;
}

// The handler of each symbol of the language, by symbol id: the kind names
// are looked up in the table once, not hashed again for every node. A
// symbol's name is the node's kind, so both lookups agree; ids past the
// table (the error symbol) and trees of another language go by name.
std::vector<Handler> handlers_by_symbol(const TSLanguage* language) {
  const auto& table = dispatch_table();
  // Symbols whose name has no entry keep the null pointer, which transform_node takes as the sign
  // to use the fallback.
  std::vector<Handler> by_symbol(ts_language_symbol_count(language), nullptr);
  for (TSSymbol id = 0; id < by_symbol.size(); ++id) {
    const char* name = ts_language_symbol_name(language, id);
    // A null name must be skipped before the lookup, since a string_view cannot be built from a
    // null pointer.
    if (!name) continue;
    auto it = table.find(name);
    if (it != table.end()) by_symbol[id] = it->second;
  }
  return by_symbol;
}

Handler handler_of(TSNode node) {
  // Filled once, on the first node lowered, and only read afterwards.
  static const std::vector<Handler> by_symbol = handlers_by_symbol(language());
  TSSymbol symbol = ts_node_symbol(node);
  // Symbol ids mean something only within their own language, hence the language check beside the
  // range check. A null found here is a final answer: the name is not tried again.
  if (symbol < by_symbol.size() && ts_node_language(node) == language()) return by_symbol[symbol];
  const auto& table = dispatch_table();
  auto it = table.find(node_kind(node));
  return it == table.end() ? nullptr : it->second;
}

}  // namespace

std::string depth_error() { return "Nesting too deep"; }

// Recursion between nodes passes through here, so that depth is counted and errors get their place
// in one spot. A lowering that called another handler directly would skip both.
LowerResult transform_node(TSNode node, Lowering& cx) {
  DepthGuard guard(cx);
  // The guard gives its level back on every return path. This error is placed by error_at at once,
  // so the enclosing calls leave it alone.
  if (!guard.deeper()) return lower_error(error_at(cx, node, depth_error()));
  Handler handler = handler_of(node);
  LowerResult result = handler ? handler(node, cx) : transform_default(node, cx);
  // The innermost call that sees an error names the place and sets error_byte; the calls around it
  // find the byte set and pass the text on unchanged. For a bad literal inside a block, only the
  // literal's own call adds a line and column.
  if (!result && !cx.error_byte) [[unlikely]]
    result = lower_error(error_at(cx, node, std::move(result.error())));
  return result;
}

LowerResult transform_node(TSNode node, std::string_view source) {
  // Each run starts with a fresh context at depth 0. The context ends with this call, so the
  // caller receives the error text but not error_byte.
  Lowering cx{source};
  return transform_node(node, cx);
}

LowerResult lower_source(std::string_view source) {
  // The temporary parser is destroyed at the end of this statement, while the tree lives on in
  // `parsed` until the lowering below has finished.
  auto parsed = parse_text(make_parser().get(), source, ParseScope::Whole);
  if (!parsed) return lower_error(parsed.error().failed ? "Failed to parse source" : parsed.error().message);
  // A partial tree is refused outright, so no program is built from only some of the text.
  if (parsed->partial) return lower_error("Failed to parse source");
  return transform_node(ts_tree_root_node(parsed->tree.get()), source);
}

LowerResult transform_default(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  if (children.empty()) return IR(ir::None{});
  // A wrapper around a single child leaves no trace in the IR, but it still spends one level of
  // depth because the child goes through transform_node.
  if (children.size() == 1) return transform_node(children[0], cx);
  // The macro expands to several statements and declares `values` in this scope, so it cannot be
  // the body of an if without braces.
  OMBREL_LOWER_TRY(values, transform_all(children, cx));
  return make_tuple(std::move(values));
}

LowerResult transform_source_file(TSNode node, Lowering& cx) {
  // A text with no statements, or with comments only, gives a Program with no items rather than
  // None.
  OMBREL_LOWER_TRY(values, transform_all(named_children(node), cx));
  return IR(ir::Program{std::move(values)});
}

LowerResult transform_block(TSNode node, Lowering& cx) {
  OMBREL_LOWER_TRY(values, transform_all(named_children(node), cx));
  // Unlike the Program above, a block carries the byte range of its node.
  return op_at(IROpCode::OpBlock, std::move(values), node);
}

LowerResult transform_identifier(TSNode node, Lowering& cx) { return ref_of(node, cx); }

LowerResult transform_bool(TSNode node, Lowering& cx) { return bool_literal(node_str(node, cx)); }

// The spelling decides, not the node kind, and case matters: "True" gives Bool true, while "true"
// is an error. The message has no position; transform_node adds it when the text came from a node.
LowerResult bool_literal(std::string_view text) {
  if (text == "True") return IR(ir::Bool{true});
  if (text == "False") return IR(ir::Bool{false});
  return std::unexpected("Invalid bool literal: " + std::string(text));
}

}  // namespace ombrel
