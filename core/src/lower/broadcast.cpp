// Lowering of broadcasts (`value.[op]`) and of the ND forms (`~~`, `~>`, `~[]`).
//
// The entry points only pick the form; each form is lowered out of line, so
// that the frames repeated down a nest of broadcasts stay small.
#include "core/src/lower/items.hpp"
#include "core/src/lower/lower_decls.hpp"

namespace ombrel {

namespace {

constexpr std::string_view kBroadcastParam = "__bcast_x__";

using Target = std::optional<IR>;  // absent for a broadcast lowered on its own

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

IR broadcast(Target target, IR op, std::optional<IR> operand, BroadcastType type) {
  ir::Broadcast b{std::nullopt, Box(std::move(op)), std::nullopt, type};
  if (target) b.target = Box(std::move(*target));
  if (operand) b.operand = Box(std::move(*operand));
  return IR(std::move(b));
}

// `broadcast_binary`: the operator symbol's text and the lowered operand.
[[gnu::noinline]] LowerResult binary(Target target, TSNode op, BroadcastType type,
                                     std::string_view too_few, Lowering& cx) {
  auto parts = named_children(op);
  if (parts.size() < 2) return fail(std::string(too_few));
  OMBREL_LOWER_TRY(operand, transform_node(parts[1], cx));
  return broadcast(std::move(target), make_string(node_text(parts[0], cx)), std::move(operand),
                   type);
}

// The filter forms, alike with or without a target.
[[gnu::noinline]] LowerResult filter(Target target, TSNode op, Lowering& cx) {
  auto parts = named_children(op);
  if (parts.empty()) return fail("broadcast_if: no condition");
  TSNode condition = parts[0];
  auto kind = node_kind(condition);
  if (kind == "broadcast_unary")
    return broadcast(std::move(target), make_string(node_text(condition, cx)), std::nullopt,
                     BroadcastType::If);
  if (kind == "broadcast_binary")
    return binary(std::move(target), condition, BroadcastType::If,
                  "broadcast_if binary: not enough children", cx);
  OMBREL_LOWER_TRY(predicate, transform_node(condition, cx));
  return broadcast(std::move(target), std::move(predicate), std::nullopt, BroadcastType::If);
}

// `~>` or `~~` inside a broadcast. Behind a value the function is wrapped in
// its ND operation; on its own it stays bare.
[[gnu::noinline]] LowerResult nd_broadcast(Target target, TSNode op, bool map, Lowering& cx) {
  auto parts = named_children(op);
  bool standalone = !target;
  if (parts.empty()) {
    if (standalone)
      return fail(map ? "broadcast_nd_map: no expression" : "broadcast_nd_recursion: no expression");
    return fail(map ? "broadcast_nd_map: no function" : "broadcast_nd_recursion: no lambda");
  }
  OMBREL_LOWER_TRY(function, transform_node(parts[0], cx));
  IR operator_value =
      standalone ? std::move(function)
                 : make_op(map ? IROpCode::NdMap : IROpCode::NdRecursion,
                           ir_items(std::move(function), ir::None{}));
  return broadcast(std::move(target), std::move(operator_value), std::nullopt,
                   map ? BroadcastType::NDMap : BroadcastType::NDRecursion);
}

// `xs.[.[op]]` applies the inner broadcast to each element: a lambda over one
// parameter that the inner broadcast targets.
[[gnu::noinline]] IR lambda_over_element(IR target, IR body) {
  IR param = make_tuple(ir_items(make_string(std::string(kBroadcastParam)), ir::None{}));
  IR lambda = make_op(IROpCode::OpLambda,
                      ir_items(make_tuple(ir_items(std::move(param))), std::move(body)));
  return broadcast(std::move(target), std::move(lambda), std::nullopt, BroadcastType::Lambda);
}

[[gnu::noinline]] LowerResult nested(IR target, TSNode op, Lowering& cx) {
  LowerResult body = transform_broadcast_member(make_ref(std::string(kBroadcastParam)), op, cx);
  if (!body) return body;
  return lambda_over_element(std::move(target), std::move(*body));
}

[[gnu::noinline]] LowerResult unary(IR target, TSNode op, Lowering& cx) {
  auto parts = named_children(op);
  if (parts.empty()) return fail("broadcast_unary: no operator");
  return broadcast(std::move(target), make_string(node_text(parts[0], cx)), std::nullopt,
                   BroadcastType::Unary);
}

// Any other operation is a function applied to each element.
[[gnu::noinline]] LowerResult function(Target target, TSNode op, Lowering& cx) {
  OMBREL_LOWER_TRY(value, transform_node(op, cx));
  return broadcast(std::move(target), std::move(value), std::nullopt, BroadcastType::Lambda);
}

// `NdMap`/`NdRecursion` of an `arguments` node: each argument in order, a
// keyword argument standing for its value (`~>(xs, f=g)` is `~>(xs, g)`);
// a single item gets `None` as its partner.
[[gnu::noinline]] LowerResult nd_of_arguments(IROpCode opcode, TSNode arguments, Lowering& cx) {
  std::vector<TSNode> values;
  auto add = [&](TSNode node) {
    auto kind = node_kind(node);
    if (kind != "kwarg" && kind != "keyword_argument") return values.push_back(node);
    auto parts = named_children(node);
    if (parts.size() == 2) values.push_back(parts[1]);
  };
  for (TSNode child : named_children(arguments)) {
    auto kind = node_kind(child);
    if (kind == "args" || kind == "kwargs" || kind == "args_kwargs") {
      for (TSNode arg : named_children(child)) add(arg);
    } else {
      add(child);
    }
  }
  OMBREL_LOWER_TRY(items, transform_all(values, cx));
  if (items.size() == 1) items.push_back(IR(ir::None{}));
  return make_op(opcode, std::move(items));
}

// `NdMap`/`NdRecursion` of one function: `[f, None]`.
[[gnu::noinline]] LowerResult nd_of_function(IROpCode opcode, TSNode function, Lowering& cx) {
  OMBREL_LOWER_TRY(value, transform_node(function, cx));
  return make_op(opcode, ir_items(std::move(value), ir::None{}));
}

// `~~` and `~>` outside a broadcast: the first child that is `arguments` or
// of kind `kind_a`/`kind_b` decides.
LowerResult nd_form(TSNode node, Lowering& cx, IROpCode opcode, std::string_view kind_a,
                    std::string_view kind_b, std::string_view missing) {
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    if (kind == "arguments") return nd_of_arguments(opcode, child, cx);
    if (kind == kind_a || kind == kind_b) return nd_of_function(opcode, child, cx);
  }
  return fail(std::string(missing));
}

}  // namespace

LowerResult transform_broadcast_member(IR target, TSNode node, Lowering& cx) {
  // Nested broadcasts come back here directly, not through transform_node.
  DepthGuard guard(cx);
  if (!guard.deeper()) return std::unexpected(error_at(cx, node, depth_error()));
  auto op = broadcast_operation(node);
  if (!op) return std::unexpected(std::move(op.error()));
  auto kind = node_kind(*op);
  if (kind == "broadcast_binary")
    return binary(std::move(target), *op, BroadcastType::Binary,
                  "broadcast_binary: not enough children", cx);
  if (kind == "broadcast_unary") return unary(std::move(target), *op, cx);
  if (kind == "broadcast_if") return filter(std::move(target), *op, cx);
  if (kind == "broadcast_nd_map" || kind == "broadcast_nd_recursion")
    return nd_broadcast(std::move(target), *op, kind == "broadcast_nd_map", cx);
  if (kind == "broadcast") return nested(std::move(target), *op, cx);
  return function(std::move(target), *op, cx);
}

LowerResult transform_broadcast(TSNode node, Lowering& cx) {
  auto op = broadcast_operation(node);
  if (!op) return std::unexpected(std::move(op.error()));
  auto kind = node_kind(*op);
  if (kind == "broadcast_binary")
    return binary(std::nullopt, *op, BroadcastType::Binary,
                  "broadcast_binary: expected operator and expression", cx);
  if (kind == "broadcast_unary")
    return broadcast(std::nullopt, make_string(node_text(*op, cx)), std::nullopt,
                     BroadcastType::Unary);
  // Without a target the filter keeps the forms it has behind a value.
  if (kind == "broadcast_if") return filter(std::nullopt, *op, cx);
  if (kind == "broadcast_nd_map" || kind == "broadcast_nd_recursion")
    return nd_broadcast(std::nullopt, *op, kind == "broadcast_nd_map", cx);
  // A nested broadcast is lowered like any expression: as a standalone one.
  return function(std::nullopt, *op, cx);
}

LowerResult transform_nd_map(TSNode node, Lowering& cx) {
  return nd_form(node, cx, IROpCode::NdMap, "identifier", "lambda_expr",
                 "nd_map: no arguments or function found");
}

LowerResult transform_nd_recursion(TSNode node, Lowering& cx) {
  return nd_form(node, cx, IROpCode::NdRecursion, "lambda_expr", "lambda_expr",
                 "nd_recursion: no arguments or lambda found");
}

LowerResult transform_nd_empty_topos(TSNode, Lowering&) {
  return make_op(IROpCode::NdEmptyTopos, {});
}

}  // namespace ombrel
