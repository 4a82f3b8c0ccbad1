// And and Or of two boolean literals, decided by the second one.
#include "core/src/semantic/passes/pass.hpp"

namespace ombrel {

namespace {

struct StrengthReduction {
  static constexpr std::string_view name = "strength_reduction";

  static void apply(IR& node, bool& changed) {
    auto* op = node.get_if<ir::Op>();
    if (!op || op->args.size() != 2 || (op->opcode != IROpCode::And && op->opcode != IROpCode::Or)) return;
    const auto* b = op->args[1].get_if<ir::Bool>();
    if (!op->args[0].is<ir::Bool>() || !b) return;
    bool is_and = op->opcode == IROpCode::And;
    if (b->value != is_and) {
      // false decides And, true decides Or.
      node = ir::Bool{b->value};
    } else {
      IR first = std::move(op->args[0]);
      node = std::move(first);
    }
    changed = true;
  }
};

}  // namespace

std::unique_ptr<OptimizationPass> make_strength_reduction() {
  return std::make_unique<RulePass<StrengthReduction>>();
}

}  // namespace ombrel
