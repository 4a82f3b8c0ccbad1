// Calls, arguments, access chains, assignment-target chains and slices.
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/src/lower/forms.hpp"
#include "core/src/lower/lower_decls.hpp"

namespace ombrel {

namespace {

bool is_kwarg(std::string_view kind) { return kind == "kwarg" || kind == "keyword_argument"; }

// A keyword argument with exactly two named children: name and value.
std::expected<void, std::string> add_keyword(TSNode node, Lowering& cx, KwArgs& keywords) {
  auto children = named_children(node);
  if (children.size() != 2) return {};
  auto value = transform_node(children[1], cx);
  if (!value) return std::unexpected(std::move(value.error()));
  keywords.put(node_text(children[0], cx), std::move(*value));
  return {};
}

std::expected<void, std::string> add_positional(TSNode node, Lowering& cx,
                                                std::vector<IR>& positional) {
  auto value = transform_node(node, cx);
  if (!value) return std::unexpected(std::move(value.error()));
  positional.push_back(std::move(*value));
  return {};
}

IR get_attr(IR object, std::string name) {
  std::vector<IR> args;
  args.push_back(std::move(object));
  args.push_back(make_string(std::move(name)));
  return make_op(IROpCode::GetAttr, std::move(args));
}

IR get_item(IR object, IR key) {
  std::vector<IR> args;
  args.push_back(std::move(object));
  args.push_back(std::move(key));
  return make_op(IROpCode::GetItem, std::move(args));
}

IR call_with(IR callee, CallArguments arguments, TSNode node) {
  ir::Call call{Box(std::move(callee)), std::move(arguments.positional),
                std::move(arguments.keywords), start_of(node), end_of(node), false};
  return IR(std::move(call));
}

// The arguments of the last `arguments` child of `node`; none gives empty.
std::expected<CallArguments, std::string> last_arguments(TSNode node, Lowering& cx) {
  CallArguments result;
  for (TSNode child : named_children(node)) {
    if (node_kind(child) != "arguments") continue;
    auto args = transform_arguments(child, cx);
    if (!args) return std::unexpected(std::move(args.error()));
    result = std::move(*args);
  }
  return result;
}

// A slice slot's value, with a negated number literal folded into it.
IR fold_negative_literal(IR value) {
  auto* op = value.get_if<ir::Op>();
  if (!op || op->opcode != IROpCode::Neg || op->args.size() != 1) return value;
  if (auto* i = op->args[0].get_if<ir::Int>()) {
    if (i->value != std::numeric_limits<std::int64_t>::min()) return IR(ir::Int{-i->value});
  } else if (auto* f = op->args[0].get_if<ir::Float>()) {
    return IR(ir::Float{-f->value});
  }
  return value;
}

}  // namespace

std::expected<CallArguments, std::string> transform_arguments(TSNode node, Lowering& cx) {
  CallArguments result;
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    std::expected<void, std::string> step;
    if (kind == "args") {
      for (TSNode item : named_children(child)) {
        step = add_positional(item, cx, result.positional);
        if (!step) break;
      }
    } else if (kind == "kwargs" || kind == "args_kwargs") {
      for (TSNode item : named_children(child)) {
        if (is_kwarg(node_kind(item))) {
          step = add_keyword(item, cx, result.keywords);
        } else if (kind == "args_kwargs") {
          step = add_positional(item, cx, result.positional);
        }
        if (!step) break;
      }
    } else if (is_kwarg(kind)) {
      step = add_keyword(child, cx, result.keywords);
    } else {
      step = add_positional(child, cx, result.positional);
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
  return result;
}

LowerResult transform_call(TSNode node, Lowering& cx) {
  std::optional<IR> callee;
  bool callee_is_pragma = false;
  CallArguments arguments;
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    if (kind == "arguments") {
      auto args = transform_arguments(child, cx);
      if (!args) return std::unexpected(std::move(args.error()));
      arguments = std::move(*args);
    } else if (kind == "identifier") {
      callee = ref_of(child, cx);
      callee_is_pragma = node_str(child, cx) == "pragma";
    } else {
      // A parenthesised expression, block, match or if before the
      // arguments: its value is what is called.
      OMBREL_LOWER_TRY(value, transform_node(child, cx));
      callee = std::move(value);
      callee_is_pragma = false;
    }
  }
  if (!callee) return lower_error("Call without function");
  if (callee_is_pragma) {
    ir::Op pragma{IROpCode::Pragma, std::move(arguments.positional),
                  std::move(arguments.keywords), false, start_of(node), end_of(node)};
    return IR(std::move(pragma));
  }
  return call_with(std::move(*callee), std::move(arguments), node);
}

namespace {

// The value of a chain: its first child, then each member after it applied
// by `apply` (member, its kind, its named children) to the value so far.
// Every member wraps the value once more, so a long chain is deep IR: each
// spends one level of the depth budget.
template <class Apply>
LowerResult through_members(const std::vector<TSNode>& children, Lowering& cx, Apply&& apply) {
  OMBREL_LOWER_TRY(current, transform_node(children[0], cx));
  DepthGuard guard(cx);
  for (std::size_t i = 1; i < children.size(); ++i) {
    TSNode member = children[i];
    if (!guard.deeper()) return lower_error(error_at(cx, member, depth_error()));
    OMBREL_LOWER_TRY(next, apply(std::move(current), member, node_kind(member), named_children(member)));
    current = std::move(next);
  }
  return current;
}

}  // namespace

LowerResult transform_chained(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  if (children.empty()) return IR(ir::None{});
  return through_members(children, cx, [&](IR current, TSNode member, std::string_view kind,
                                           const std::vector<TSNode>& parts) -> LowerResult {
    if (kind == "getattr") {
      if (!parts.empty() && node_kind(parts[0]) == "identifier")
        return get_attr(std::move(current), node_text(parts[0], cx));
    } else if (kind == "index" || kind == "fullslice") {
      if (!parts.empty()) {
        OMBREL_LOWER_TRY(key, node_kind(parts[0]) == "slice_range"
                                  ? transform_slice_range(parts[0], cx)
                                  : transform_node(parts[0], cx));
        return get_item(std::move(current), std::move(key));
      }
    } else if (kind == "callattr") {
      std::string method;
      for (TSNode part : parts)
        if (node_kind(part) == "identifier") method = node_text(part, cx);
      OMBREL_LOWER_TRY(args, last_arguments(member, cx));
      return call_with(get_attr(std::move(current), std::move(method)), std::move(args), member);
    } else if (kind == "call_member") {
      OMBREL_LOWER_TRY(args, last_arguments(member, cx));
      return call_with(std::move(current), std::move(args), member);
    } else if (kind == "broadcast") {
      return transform_broadcast_member(std::move(current), member, cx);
    }
    return current;
  });
}

namespace {

// What an assignment target's member makes, when it is no place to store
// into: the result of a call or a method call, of a broadcast, of a slice.
std::optional<std::string_view> unassignable_member(std::string_view kind) {
  if (kind == "callattr" || kind == "call_member" || kind == "call") return "a call result";
  if (kind == "broadcast") return "a broadcast result";
  if (kind == "fullslice") return "a slice";
  return std::nullopt;
}

}  // namespace

LowerResult transform_setattr(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  if (children.empty()) return lower_error("setattr: no children");
  return through_members(children, cx, [&](IR current, TSNode member, std::string_view kind,
                                           const std::vector<TSNode>& parts) -> LowerResult {
    if (parts.empty()) return current;
    if (kind == "getattr" && node_kind(parts[0]) == "identifier")
      return get_attr(std::move(current), node_text(parts[0], cx));
    if (kind == "index") {
      OMBREL_LOWER_TRY(key, transform_node(parts[0], cx));
      return get_item(std::move(current), std::move(key));
    }
    // The value such a member makes is a new one: storing into it would
    // have to go somewhere else, so the target is refused, as one whose
    // base is a call is by the grammar.
    if (auto what = unassignable_member(kind))
      return lower_error(error_at(cx, member, fmt::format("Cannot assign to an attribute or index of {}", *what)));
    return current;
  });
}

LowerResult transform_index(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  if (children.empty()) return lower_error("index: no children");
  if (node_kind(children[0]) == "slice_range") return transform_slice_range(children[0], cx);
  return transform_node(children[0], cx);
}

LowerResult transform_fullslice(TSNode node, Lowering& cx) {
  auto children = named_children(node);
  if (children.empty()) return lower_error("fullslice: no children");
  if (node_kind(children[0]) != "slice_range")
    return lower_error("fullslice: expected slice_range");
  return transform_slice_range(children[0], cx);
}

LowerResult transform_slice_range(TSNode node, Lowering& cx) {
  // The separators are the ":" tokens of this node itself, so a colon inside
  // an operand (a dict literal, a nested slice) or a comment is not one.
  std::optional<IR> slots[3];
  std::size_t slot = 0;
  bool saw_colon = false;
  for (TSNode child : all_children(node)) {
    if (!ts_node_is_named(child)) {
      if (node_kind(child) == ":") {
        saw_colon = true;
        ++slot;
      }
      continue;
    }
    if (node_kind(child) == "comment" || slot > 2 || slots[slot]) continue;
    OMBREL_LOWER_TRY(value, transform_node(child, cx));
    slots[slot] = fold_negative_literal(std::move(value));
  }
  if (!saw_colon) return lower_error("slice_range: no colons found");
  auto take = [](std::optional<IR>& v) { return v ? std::move(*v) : IR(ir::None{}); };
  return IR(ir::Slice{Box(take(slots[0])), Box(take(slots[1])), Box(take(slots[2]))});
}

}  // namespace ombrel
