// Lowering of broadcasts (`value.[op]`) and of the ND forms (`~~`, `~>`, `~[]`).
#include "core/src/lower/items.hpp"
#include "core/src/lower/lower_decls.hpp"

namespace ombrel {

namespace {

constexpr std::string_view kBroadcastParam = "__bcast_x__";

std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// The operation inside a `broadcast` node: its first named child, or that
// child's own first named child when it is the `broadcast_op` wrapper.
std::expected<TSNode, std::string> broadcast_operation(TSNode node) {
  auto children = named_children(node);
  if (children.empty()) return fail("broadcast: no children");
  TSNode op = children[0];
  if (node_kind(op) == "broadcast_op") {
    auto inner = named_children(op);
    if (!inner.empty()) op = inner[0];
  }
  return op;
}

IR broadcast(std::optional<IR> target, IR op, std::optional<IR> operand, BroadcastType type) {
  ir::Broadcast b{std::nullopt, Box(std::move(op)), std::nullopt, type};
  if (target) b.target = Box(std::move(*target));
  if (operand) b.operand = Box(std::move(*operand));
  return IR(std::move(b));
}

// An operator symbol and its lowered operand, from a `broadcast_binary`
// whose two named children are known to be present.
struct BinaryParts {
  IR symbol;
  IR operand;
};

std::expected<BinaryParts, std::string> binary_parts(const std::vector<TSNode>& parts,
                                                     Lowering& cx) {
  IR symbol = make_string(node_text(parts[0], cx));
  OMBREL_LOWER_TRY(operand, transform_node(parts[1], cx));
  return BinaryParts{std::move(symbol), std::move(operand)};
}

// The filter forms, alike with or without a target.
LowerResult broadcast_if(std::optional<IR> target, TSNode op, Lowering& cx) {
  auto parts = named_children(op);
  if (parts.empty()) return fail("broadcast_if: no condition");
  TSNode condition = parts[0];
  auto kind = node_kind(condition);
  if (kind == "broadcast_unary")
    return broadcast(std::move(target), make_string(node_text(condition, cx)), std::nullopt,
                     BroadcastType::If);
  if (kind == "broadcast_binary") {
    auto binary = named_children(condition);
    if (binary.size() < 2) return fail("broadcast_if binary: not enough children");
    OMBREL_LOWER_TRY(bin, binary_parts(binary, cx));
    return broadcast(std::move(target), std::move(bin.symbol), std::move(bin.operand),
                     BroadcastType::If);
  }
  OMBREL_LOWER_TRY(predicate, transform_node(condition, cx));
  return broadcast(std::move(target), std::move(predicate), std::nullopt, BroadcastType::If);
}

// `NdMap`/`NdRecursion` items from an `arguments` node: each positional
// argument, each other argument node as a whole; a single item gets `None`
// as its partner.
std::expected<std::vector<IR>, std::string> nd_items(TSNode arguments, Lowering& cx) {
  std::vector<IR> items;
  for (TSNode child : named_children(arguments)) {
    if (node_kind(child) == "args") {
      for (TSNode arg : named_children(child)) {
        OMBREL_LOWER_TRY(value, transform_node(arg, cx));
        items.push_back(std::move(value));
      }
    } else {
      OMBREL_LOWER_TRY(value, transform_node(child, cx));
      items.push_back(std::move(value));
    }
  }
  if (items.size() == 1) items.push_back(IR(ir::None{}));
  return items;
}

// `~~` and `~>` outside a broadcast: the first child that `accepts` decides.
template <class Accepts>
LowerResult nd_form(TSNode node, Lowering& cx, IROpCode opcode, Accepts accepts,
                    std::string_view missing) {
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    if (kind == "arguments") {
      OMBREL_LOWER_TRY(items, nd_items(child, cx));
      return make_op(opcode, std::move(items));
    }
    if (accepts(kind)) {
      OMBREL_LOWER_TRY(function, transform_node(child, cx));
      return make_op(opcode, ir_items(std::move(function), ir::None{}));
    }
  }
  return fail(std::string(missing));
}

}  // namespace

LowerResult transform_broadcast_member(IR target, TSNode node, Lowering& cx) {
  // Nested broadcasts come back here directly, not through transform_node.
  DepthGuard guard(cx);
  if (!guard.deeper()) return fail(depth_error());
  OMBREL_LOWER_TRY(op, broadcast_operation(node));
  auto kind = node_kind(op);
  auto parts = named_children(op);

  if (kind == "broadcast_binary") {
    if (parts.size() < 2) return fail("broadcast_binary: not enough children");
    OMBREL_LOWER_TRY(bin, binary_parts(parts, cx));
    return broadcast(std::move(target), std::move(bin.symbol), std::move(bin.operand),
                     BroadcastType::Binary);
  }
  if (kind == "broadcast_unary") {
    if (parts.empty()) return fail("broadcast_unary: no operator");
    return broadcast(std::move(target), make_string(node_text(parts[0], cx)), std::nullopt,
                     BroadcastType::Unary);
  }
  if (kind == "broadcast_if") return broadcast_if(std::move(target), op, cx);
  if (kind == "broadcast_nd_map" || kind == "broadcast_nd_recursion") {
    bool map = kind == "broadcast_nd_map";
    if (parts.empty())
      return fail(map ? "broadcast_nd_map: no function" : "broadcast_nd_recursion: no lambda");
    OMBREL_LOWER_TRY(function, transform_node(parts[0], cx));
    IR wrapped = make_op(map ? IROpCode::NdMap : IROpCode::NdRecursion,
                         ir_items(std::move(function), ir::None{}));
    return broadcast(std::move(target), std::move(wrapped), std::nullopt,
                     map ? BroadcastType::NDMap : BroadcastType::NDRecursion);
  }
  if (kind == "broadcast") {
    // `xs.[.[op]]` applies the inner broadcast to each element: a lambda
    // over one parameter that the inner broadcast targets.
    OMBREL_LOWER_TRY(body, transform_broadcast_member(make_ref(std::string(kBroadcastParam)), op, cx));
    IR params = make_tuple(ir_items(make_tuple(ir_items(make_string(std::string(kBroadcastParam)), ir::None{}))));
    IR lambda = make_op(IROpCode::OpLambda, ir_items(std::move(params), std::move(body)));
    return broadcast(std::move(target), std::move(lambda), std::nullopt, BroadcastType::Lambda);
  }
  OMBREL_LOWER_TRY(function, transform_node(op, cx));
  return broadcast(std::move(target), std::move(function), std::nullopt, BroadcastType::Lambda);
}

LowerResult transform_broadcast(TSNode node, Lowering& cx) {
  OMBREL_LOWER_TRY(op, broadcast_operation(node));
  auto kind = node_kind(op);
  auto parts = named_children(op);

  if (kind == "broadcast_binary") {
    if (parts.size() < 2) return fail("broadcast_binary: expected operator and expression");
    OMBREL_LOWER_TRY(bin, binary_parts(parts, cx));
    return broadcast(std::nullopt, std::move(bin.symbol), std::move(bin.operand),
                     BroadcastType::Binary);
  }
  if (kind == "broadcast_unary")
    return broadcast(std::nullopt, make_string(node_text(op, cx)), std::nullopt,
                     BroadcastType::Unary);
  // Without a target the filter keeps the forms it has behind a value.
  if (kind == "broadcast_if") return broadcast_if(std::nullopt, op, cx);
  if (kind == "broadcast_nd_map" || kind == "broadcast_nd_recursion") {
    bool map = kind == "broadcast_nd_map";
    if (parts.empty())
      return fail(map ? "broadcast_nd_map: no expression" : "broadcast_nd_recursion: no expression");
    OMBREL_LOWER_TRY(function, transform_node(parts[0], cx));
    return broadcast(std::nullopt, std::move(function), std::nullopt,
                     map ? BroadcastType::NDMap : BroadcastType::NDRecursion);
  }
  // A nested broadcast is lowered like any expression, as a standalone one.
  OMBREL_LOWER_TRY(function, transform_node(op, cx));
  return broadcast(std::nullopt, std::move(function), std::nullopt, BroadcastType::Lambda);
}

LowerResult transform_nd_map(TSNode node, Lowering& cx) {
  return nd_form(
      node, cx, IROpCode::NdMap,
      [](std::string_view kind) { return kind == "identifier" || kind == "lambda_expr"; },
      "nd_map: no arguments or function found");
}

LowerResult transform_nd_recursion(TSNode node, Lowering& cx) {
  return nd_form(
      node, cx, IROpCode::NdRecursion, [](std::string_view kind) { return kind == "lambda_expr"; },
      "nd_recursion: no arguments or lambda found");
}

LowerResult transform_nd_empty_topos(TSNode, Lowering&) {
  return make_op(IROpCode::NdEmptyTopos, {});
}

}  // namespace ombrel
