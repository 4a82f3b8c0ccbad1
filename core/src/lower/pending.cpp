// Stand-ins until the lowerings of collections, declarations, patterns and
// broadcasts land; each reports the node kind it cannot lower yet.
#include "core/src/lower/lower_decls.hpp"

namespace ombrel {

namespace {
// Builds the error that all functions below return. They touch neither the lowering nor the
// children of the node, so a failure here leaves no partial IR. The kind is copied into a string
// of its own, so the message does not depend on the syntax tree staying alive.
LowerResult not_yet(TSNode node) {
  return std::unexpected("lowering of " + std::string(node_kind(node)) + " is not available");
}
}  // namespace

// The signatures must stay equal to the declarations in the header, since a changed parameter type
// would define another overload and leave the declared one undefined. A definition here has to go
// when a real one for the same function is linked in, as a program may hold only one.
LowerResult transform_collection(TSNode node, Lowering&, IROpCode, std::string_view) {
  return not_yet(node);
}
LowerResult transform_bracket_dict(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_dict_literal(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_unpack_items(TSNode node, Lowering&) { return not_yet(node); }

// This one returns a list and not a single value, so the message is taken out and wrapped again.
// Reading `error()` without a check is valid because `not_yet` never returns a value.
std::expected<std::vector<IR>, std::string> transform_params(TSNode node, Lowering&) {
  return std::unexpected(not_yet(node).error());
}
LowerResult transform_variadic_param(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_lambda(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_struct(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_trait(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_enum(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_union(TSNode node, Lowering&) { return not_yet(node); }

// An error from `transform_match` comes before its children are visited, so the message names the
// whole match and not one of its patterns.
LowerResult transform_match(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_match_case(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_pattern(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_pattern_or(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_pattern_var(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_pattern_enum(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_pattern_tuple(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_pattern_struct(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_pattern_star(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_pattern_literal(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_pattern_wildcard(TSNode node, Lowering&) { return not_yet(node); }

// The target is taken by value and dropped with the call; only the kind of the broadcast node gets
// into the message.
LowerResult transform_broadcast_member(IR, TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_broadcast(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_nd_map(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_nd_recursion(TSNode node, Lowering&) { return not_yet(node); }
LowerResult transform_nd_empty_topos(TSNode node, Lowering&) { return not_yet(node); }

}  // namespace ombrel
