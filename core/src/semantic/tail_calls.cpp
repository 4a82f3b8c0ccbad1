/*
 * Walks an IR tree and sets the `tail` flag on each call it reaches, passing down whether the
 * current node is in tail position. `mark_tail_calls` handles the node kinds and `mark_op` decides
 * which operands of an op inherit the position; the two call each other down the tree. Operands
 * that do not inherit it are still walked with false, because a lambda or function definition
 * inside them starts a tail position of its own.
 */
#include "core/src/semantic/tail_calls.hpp"

#include "core/src/support/stack.hpp"

namespace ombrel {

namespace {

// Enough stack for the marking of one level and the IR operations below it.
constexpr std::size_t kMarkStackReserve = 64 * 1024;

void mark_all(std::vector<IR>& nodes, bool tail) {
  for (IR& n : nodes) mark_tail_calls(n, tail);
}

void mark_kwargs(KwArgs& kwargs) {
  for (auto& [_, value] : kwargs) mark_tail_calls(value, false);
}

bool is_sequence(const IR& node) { return node.is<ir::List>() || node.is<ir::Tuple>(); }

// Call only after `is_sequence` has said yes, since whatever is not a List is taken as a Tuple.
std::vector<IR>& sequence_items(IR& node) {
  if (auto* l = node.get_if<ir::List>()) return l->items;
  return node.as<ir::Tuple>().items;
}

// Keyword values are never in tail position, whatever the opcode.
void mark_op(ir::Op& op, bool tail) {
  mark_kwargs(op.kwargs);
  auto& args = op.args;
  switch (op.opcode) {
    case IROpCode::OpIf:
      for (std::size_t k = 0; k < args.size(); ++k) {
        if (k == 0 && is_sequence(args[0])) {
          for (IR& branch : sequence_items(args[0])) {
            auto* pair = branch.get_if<ir::Tuple>();
            if (pair && pair->items.size() == 2) {
              mark_tail_calls(pair->items[0], false);
              // The body inherits the position and the condition does not: with `if p(x) { f(x) }
              // else { g(x) }` in tail position, f and g are marked and p is not.
              mark_tail_calls(pair->items[1], tail);
            } else {
              mark_tail_calls(branch, false);
            }
          }
        } else {
          // Argument 1 is the else part and inherits the position like a body.
          mark_tail_calls(args[k], k == 1 && tail);
        }
      }
      return;
    case IROpCode::OpMatch:
      for (std::size_t k = 0; k < args.size(); ++k) {
        if (k == 1 && is_sequence(args[1])) {
          for (IR& arm : sequence_items(args[1])) {
            auto* items = arm.get_if<ir::Tuple>();
            // Only item 2 of an arm inherits the position; a shorter arm has none and is walked
            // with false.
            if (items && items->items.size() > 2) {
              for (std::size_t j = 0; j < items->items.size(); ++j)
                mark_tail_calls(items->items[j], j == 2 && tail);
            } else {
              mark_tail_calls(arm, false);
            }
          }
        } else {
          mark_tail_calls(args[k], false);
        }
      }
      return;
    case IROpCode::OpBlock:
      // Only the last statement inherits the position: in `f(); g()` just g can be marked. An
      // empty block does nothing.
      for (std::size_t k = 0; k < args.size(); ++k) mark_tail_calls(args[k], tail && k + 1 == args.size());
      return;
    case IROpCode::OpReturn:
      // A return passes on the position it was given and does not create one.
      mark_all(args, tail);
      return;
    case IROpCode::OpLambda:
    case IROpCode::FnDef:
      // A body is in tail position of its own function, wherever the
      // definition stands.
      for (std::size_t k = 0; k < args.size(); ++k) mark_tail_calls(args[k], k == 1 && args.size() >= 2);
      return;
    default:
      // Other ops still have work to do after an operand's call returns, as the addition in `f(x)
      // + 1` does.
      mark_all(args, false);
      return;
  }
}

}  // namespace

void mark_tail_calls(IR& node, bool tail) {
  with_stack_reserve(kMarkStackReserve, [&] {
    std::visit(
        [&](auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, ir::Call>) {
            mark_tail_calls(*n.func, false);
            mark_all(n.args, false);
            mark_kwargs(n.kwargs);
            // Assigned on every visit, so an earlier true is cleared. In `f(x)(y)` neither call is
            // marked: the inner one is a callee, and the outer one does not call a plain name.
            n.tail = tail && (n.func->template is<ir::Identifier>() || n.func->template is<ir::Ref>());
          } else if constexpr (std::is_same_v<T, ir::Op>) {
            mark_op(n, tail);
          } else if constexpr (std::is_same_v<T, ir::Program> || std::is_same_v<T, ir::List> ||
                               std::is_same_v<T, ir::Tuple> || std::is_same_v<T, ir::Set>) {
            mark_all(n.items, false);
          } else if constexpr (std::is_same_v<T, ir::Dict>) {
            for (auto& [k, v] : n.pairs) {
              mark_tail_calls(k, false);
              mark_tail_calls(v, false);
            }
          } else if constexpr (std::is_same_v<T, ir::Slice>) {
            mark_tail_calls(*n.start, false);
            mark_tail_calls(*n.stop, false);
            mark_tail_calls(*n.step, false);
          } else if constexpr (std::is_same_v<T, ir::Broadcast>) {
            if (n.target) mark_tail_calls(**n.target, false);
            mark_tail_calls(*n.op, false);
            if (n.operand) mark_tail_calls(**n.operand, false);
          }
        },
        node.node);
  });
}

}  // namespace ombrel
