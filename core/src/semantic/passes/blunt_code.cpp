// Simplifications of negated comparisons, boolean operators on literals or
// on an operand and its negation, and ifs whose first condition is known.
#include "core/src/semantic/passes/pass.hpp"

namespace ombrel {

namespace {

// Only the first branch is looked at: a chain of false conditions loses one
// branch per application.
IfOutcome blunt_if(const ir::Op& op) {
  const auto* branches = if_branches(op);
  if (!branches || branches->empty()) return IfOutcome::Keep;
  const auto* first = (*branches)[0].get_if<ir::Tuple>();
  if (!first || first->items.size() < 2) return IfOutcome::Keep;
  auto truth = literal_truthiness(first->items[0]);
  if (!truth) return IfOutcome::Keep;
  if (*truth) return IfOutcome::FirstBody;
  if (branches->size() > 1) return IfOutcome::DropFirstBranch;
  return op.args.size() > 1 ? IfOutcome::ElsePart : IfOutcome::NoneLiteral;
}

// One of a and b is Not(x) with x equal to the other.
bool complementary(const IR& a, const IR& b) {
  auto negates = [](const IR& n, const IR& other) {
    const auto* op = n.get_if<ir::Op>();
    return op && op->opcode == IROpCode::Not && !op->args.empty() && op->args[0] == other;
  };
  return negates(a, b) || negates(b, a);
}

struct BluntCode {
  static constexpr std::string_view name = "blunt_code";

  static void apply(IR& node, bool& changed) {
    splice_taken_blocks(node, blunt_if, changed);
    auto* op = node.get_if<ir::Op>();
    if (!op) return;
    switch (op->opcode) {
      case IROpCode::Not: {
        if (op->args.empty()) return;
        auto* inner = op->args[0].get_if<ir::Op>();
        if (!inner || (inner->opcode != IROpCode::Eq && inner->opcode != IROpCode::Ne)) return;
        inner->opcode = inner->opcode == IROpCode::Eq ? IROpCode::Ne : IROpCode::Eq;
        IR comparison = std::move(op->args[0]);
        node = std::move(comparison);
        changed = true;
        return;
      }
      case IROpCode::And:
      case IROpCode::Or: {
        if (op->args.size() < 2) return;
        bool is_and = op->opcode == IROpCode::And;
        const auto* a = op->args[0].get_if<ir::Bool>();
        const auto* b = op->args[1].get_if<ir::Bool>();
        if (a && b) {
          node = ir::Bool{is_and ? (a->value && b->value) : (a->value || b->value)};
          changed = true;
        } else if (complementary(op->args[0], op->args[1])) {
          node = ir::Bool{!is_and};
          changed = true;
        }
        return;
      }
      case IROpCode::OpIf:
        if (reduce_if(node, blunt_if(*op))) changed = true;
        return;
      default:
        return;
    }
  }
};

}  // namespace

std::unique_ptr<OptimizationPass> make_blunt_code() { return std::make_unique<RulePass<BluntCode>>(); }

}  // namespace ombrel
