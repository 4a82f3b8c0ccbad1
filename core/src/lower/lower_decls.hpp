// Lowerings of collections and spreads, declarations, patterns and match,
// and broadcast and ND forms. `transform_node` dispatches to these; each
// group lives in its own source file.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/lower/lower.hpp"

namespace ombrel {

// --- collection literals and spreads -----------------------------------------
// `list_literal`/`bracket_list` (ListLiteral, "__ombrel_spread_list"),
// `tuple_literal` (TupleLiteral, ...tuple), `set_literal` (SetLiteral, ...set).
LowerResult transform_collection(TSNode node, Lowering& cx, IROpCode literal,
                                 std::string_view spread_function);
LowerResult transform_bracket_dict(TSNode node, Lowering& cx);
LowerResult transform_dict_literal(TSNode node, Lowering& cx);
LowerResult transform_unpack_items(TSNode node, Lowering& cx);

// --- declarations ---------------------------------------------------------------
// The parameter items of a `lambda_params` node.
std::expected<std::vector<IR>, std::string> transform_params(TSNode node, Lowering& cx);
LowerResult transform_variadic_param(TSNode node, Lowering& cx);
LowerResult transform_lambda(TSNode node, Lowering& cx);
LowerResult transform_struct(TSNode node, Lowering& cx);
LowerResult transform_trait(TSNode node, Lowering& cx);
LowerResult transform_enum(TSNode node, Lowering& cx);
LowerResult transform_union(TSNode node, Lowering& cx);

// --- patterns and match -----------------------------------------------------------
LowerResult transform_match(TSNode node, Lowering& cx);
LowerResult transform_match_case(TSNode node, Lowering& cx);
LowerResult transform_pattern(TSNode node, Lowering& cx);
LowerResult transform_pattern_or(TSNode node, Lowering& cx);
LowerResult transform_pattern_var(TSNode node, Lowering& cx);
LowerResult transform_pattern_enum(TSNode node, Lowering& cx);
LowerResult transform_pattern_tuple(TSNode node, Lowering& cx);
LowerResult transform_pattern_struct(TSNode node, Lowering& cx);
LowerResult transform_pattern_star(TSNode node, Lowering& cx);
LowerResult transform_pattern_literal(TSNode node, Lowering& cx);
LowerResult transform_pattern_wildcard(TSNode node, Lowering& cx);

// --- broadcast and ND forms -------------------------------------------------------
// A `broadcast` member of an access chain applied to `target`. Nested
// broadcasts recurse here without passing through `transform_node`, so each
// level must spend depth through a `DepthGuard`.
LowerResult transform_broadcast_member(IR target, TSNode node, Lowering& cx);
LowerResult transform_broadcast(TSNode node, Lowering& cx);
LowerResult transform_nd_map(TSNode node, Lowering& cx);
LowerResult transform_nd_recursion(TSNode node, Lowering& cx);
LowerResult transform_nd_empty_topos(TSNode node, Lowering& cx);

}  // namespace ombrel
