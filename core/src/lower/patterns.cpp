// Lowering of match expressions and their patterns to the IR pattern kinds.
#include "core/src/lower/items.hpp"
#include "core/src/lower/lower_decls.hpp"

namespace ombrel {

namespace {

std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// `pattern_enum` and `pattern_star` are not in this list, so `transform_match_case` does not take
// them as direct children. They can still be reached through a node that lowers its children, such
// as `pattern` or `pattern_tuple`.
bool is_case_pattern(std::string_view kind) {
  return kind == "pattern" || kind == "pattern_or" || kind == "pattern_var" ||
         kind == "pattern_tuple" || kind == "pattern_struct" || kind == "pattern_literal" ||
         kind == "pattern_wildcard";
}

// The text of the first named child, which must be an identifier; `what`
// names the node kind in the messages.
std::expected<std::string, std::string> single_identifier(TSNode node, std::string_view what,
                                                          const Lowering& cx) {
  // Only the first named child is looked at. The text is returned as an owned string, so it can be
  // moved straight into the IR.
  auto children = named_children(node);
  if (children.empty()) return fail(std::string(what) + ": no identifier");
  if (node_kind(children[0]) != "identifier")
    return fail(std::string(what) + ": expected identifier, got " +
                std::string(node_kind(children[0])));
  return node_text(children[0], cx);
}

}  // namespace

LowerResult transform_match(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  if (children.empty()) return fail("match_expr: no value");
  // The matched value is the first named child, and the arms are looked for after it.
  OMBREL_LOWER_TRY(value, transform_node(children[0], cx));
  std::vector<IR> cases;
  for (std::size_t i = 1; i < children.size(); ++i) {
    // Named children of other kinds are passed over. A match without arms is accepted and gets an
    // empty tuple as its second argument.
    if (node_kind(children[i]) != "match_case") continue;
    OMBREL_LOWER_TRY(arm, transform_node(children[i], cx));
    cases.push_back(std::move(arm));
  }
  return op_at(IROpCode::OpMatch, ir_items(std::move(value), make_tuple(std::move(cases))), node);
}

LowerResult transform_match_case(TSNode node, Lowering& cx) {
  // The guard is found by its field and not by its kind, since it may be any expression, even one
  // of a kind that the loop below would take for a body or a pattern.
  auto guard_node = child_by_field(node, "guard");
  std::optional<IR> pattern;
  std::optional<IR> body;
  for (TSNode child : named_children(node)) {
    // The guard is lowered once, below; a guard written as a block must not
    // also be lowered here as a candidate body.
    if (guard_node && ts_node_eq(child, *guard_node)) continue;
    auto kind = node_kind(child);
    if (kind == "block") {
      OMBREL_LOWER_TRY(value, transform_node(child, cx));
      // Should there be several blocks, each is lowered and the last one is kept; the same holds
      // for patterns.
      body = std::move(value);
    } else if (is_case_pattern(kind)) {
      OMBREL_LOWER_TRY(value, transform_node(child, cx));
      pattern = std::move(value);
    }
  }
  // An arm always has three items: pattern, guard, body. Without a guard this default value fills
  // the middle slot, so the body keeps its position.
  IR guard;
  if (guard_node) {
    OMBREL_LOWER_TRY(value, transform_node(*guard_node, cx));
    guard = std::move(value);
  }
  // These checks wait until all children are seen, because pattern and block are told apart by
  // kind and not by position. An error inside one of the parts is therefore reported before a
  // missing part.
  if (!pattern) return fail("match_case: missing pattern");
  if (!body) return fail("match_case: missing block");
  return make_tuple(ir_items(std::move(*pattern), std::move(guard), std::move(*body)));
}

LowerResult transform_pattern(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  if (children.empty()) return fail("pattern: no children");
  // The node is only a wrapper. Its first child is lowered in its place, and no trace of the
  // wrapper is left in the IR.
  return transform_node(children[0], cx);
}

LowerResult transform_pattern_or(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  if (children.empty()) return fail("pattern_or: no patterns");
  // A single alternative is returned bare, so a `PatternOr` built here has at least two entries.
  // They keep their source order.
  if (children.size() == 1) return transform_node(children[0], cx);
  OMBREL_LOWER_TRY(alternatives, transform_all(children, cx));
  return IR(ir::PatternOr{std::move(alternatives)});
}

LowerResult transform_pattern_var(TSNode node, Lowering& cx) {
  OMBREL_LOWER_TRY(name, single_identifier(node, "pattern_var", cx));
  return IR(ir::PatternVar{std::move(name)});
}

LowerResult transform_pattern_star(TSNode node, Lowering& cx) {
  OMBREL_LOWER_TRY(name, single_identifier(node, "pattern_star", cx));
  // A star pattern has no IR kind of its own here. A star with the name rest becomes the tuple
  // ("*", "rest"), two plain strings, and whoever reads the items of a tuple pattern must
  // recognise that shape.
  return make_tuple(ir_items(make_string("*"), make_string(std::move(name))));
}

LowerResult transform_pattern_literal(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  if (children.empty()) return fail("pattern_literal: no value");
  // The value goes through the general lowering and is then boxed, which sets it apart from a bare
  // expression among the patterns.
  OMBREL_LOWER_TRY(value, transform_node(children[0], cx));
  return IR(ir::PatternLiteral{Box(std::move(value))});
}

LowerResult transform_pattern_wildcard(TSNode, Lowering&) { return IR(ir::PatternWildcard{}); }

LowerResult transform_pattern_enum(TSNode node, Lowering& cx) {
  // Both names are required and are stored as source text. Nothing here checks that the enum or
  // the variant exists.
  auto enum_name = child_by_field(node, "enum_name");
  if (!enum_name) return fail("pattern_enum: missing enum_name");
  auto variant_name = child_by_field(node, "variant_name");
  if (!variant_name) return fail("pattern_enum: missing variant_name");
  return IR(ir::PatternEnum{node_text(*enum_name, cx), node_text(*variant_name, cx)});
}

LowerResult transform_pattern_tuple(TSNode node, Lowering& cx) {
  std::vector<IR> items;
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    // The items may be wrapped in a `pattern_items` node, which is flattened here. It must be
    // tested first, because its kind also starts with "pattern" and would otherwise be lowered as
    // a single item. A tuple pattern inside the items is a node of its own and stays nested.
    if (kind == "pattern_items") {
      for (TSNode item : named_children(child)) {
        OMBREL_LOWER_TRY(value, transform_node(item, cx));
        items.push_back(std::move(value));
      }
    } else if (kind.starts_with("pattern")) {
      OMBREL_LOWER_TRY(value, transform_node(child, cx));
      items.push_back(std::move(value));
    }
  }
  return IR(ir::PatternTuple{std::move(items)});
}

LowerResult transform_pattern_struct(TSNode node, Lowering& cx) {
  auto struct_name = child_by_field(node, "struct_name");
  if (!struct_name) return fail("pattern_struct: missing struct name");
  // The variant stays empty unless the node has a `variant_name` field, so a pattern for a plain
  // struct can be told from one for a variant.
  ir::PatternStruct pattern{node_text(*struct_name, cx), std::nullopt, {}};
  if (auto variant = child_by_field(node, "variant_name")) pattern.variant = node_text(*variant, cx);
  // The fields are kept as text in source order, and a name that is written twice appears twice.
  for (TSNode field : children_by_field(node, "fields"))
    pattern.fields.push_back(node_text(field, cx));
  return IR(std::move(pattern));
}

}  // namespace ombrel
