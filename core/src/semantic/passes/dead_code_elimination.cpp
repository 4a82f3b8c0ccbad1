// Removal of branches, loops, match cases and blocks that can never run or
// never matter.
#include "core/src/semantic/passes/pass.hpp"

namespace ombrel {

namespace {

// Takes the first body when the first condition is true, and drops all branches only when every
// condition is false. `if False`, `elif False`, `else E` reduces to E; a false condition followed
// by a true or unknown one is kept.
IfOutcome dead_if(const ir::Op& op) {
  const auto* branches = if_branches(op);
  if (!branches) return IfOutcome::Keep;
  if (!branches->empty()) {
    const auto* first = (*branches)[0].get_if<ir::Tuple>();
    if (first && first->items.size() >= 2 && literal_truthiness(first->items[0]) == true)
      return IfOutcome::FirstBody;
  }
  for (const IR& branch : *branches) {
    const auto* t = branch.get_if<ir::Tuple>();
    // An unknown truth is an empty optional, which also differs from false and so keeps the if.
    if (!t || t->items.empty() || literal_truthiness(t->items[0]) != false) return IfOutcome::Keep;
  }
  return op.args.size() > 1 ? IfOutcome::ElsePart : IfOutcome::NoneLiteral;
}

// Decides the fate of each case first, then either replaces the whole match by one body or
// rebuilds its case list as a Tuple. A case is read as pattern, guard and body.
void prune_match(IR& node, bool& changed) {
  auto& op = node.as<ir::Op>();
  if (op.args.size() != 2) return;
  std::vector<IR>* cases = nullptr;
  if (auto* l = op.args[1].get_if<ir::List>()) cases = &l->items;
  if (auto* t = op.args[1].get_if<ir::Tuple>()) cases = &t->items;
  if (!cases) return;
  bool was_list = op.args[1].is<ir::List>();

  // First decide, then move: a match that keeps no case stays as it was.
  enum class Fate : char { Keep, Drop, ClearGuard };
  // Drop is the default, so cases never reached by the loop below are removed without further
  // work.
  std::vector<Fate> fate(cases->size(), Fate::Drop);
  std::size_t kept = 0;
  const IR* last_kept = nullptr;
  for (std::size_t k = 0; k < cases->size(); ++k) {
    const auto* arm = (*cases)[k].get_if<ir::Tuple>();
    // A case with fewer than three items cannot be read as pattern, guard and body, so it is kept
    // untouched.
    if (!arm || arm->items.size() <= 2) {
      fate[k] = Fate::Keep;
      ++kept;
      last_kept = &(*cases)[k];
      continue;
    }
    const IR& guard = arm->items[1];
    bool unguarded = guard.is<ir::None>();
    if (!unguarded) {
      auto truth = literal_truthiness(guard);
      if (truth == false) continue;
      unguarded = truth == true;
      fate[k] = unguarded ? Fate::ClearGuard : Fate::Keep;
    } else {
      fate[k] = Fate::Keep;
    }
    ++kept;
    last_kept = &(*cases)[k];
    const IR& pattern = arm->items[0];
    // An unguarded variable or wildcard takes every remaining value. For the patterns 1, _ and 2
    // the loop ends at _, and the case for 2 keeps its Drop.
    if (unguarded && (pattern.is<ir::PatternVar>() || pattern.is<ir::PatternWildcard>())) break;
  }

  if (kept == 0) {
    if (was_list) {
      IR tuple = ir::Tuple{std::move(op.args[1].as<ir::List>().items)};
      op.args[1] = std::move(tuple);
      changed = true;
    }
    return;
  }

  // A single unguarded wildcard case: its body, after the subject.
  if (kept == 1) {
    const auto* arm = last_kept->get_if<ir::Tuple>();
    std::size_t index = static_cast<std::size_t>(last_kept - cases->data());
    bool unguarded = arm && arm->items.size() > 2 &&
                     (arm->items[1].is<ir::None>() || fate[index] == Fate::ClearGuard);
    // A variable pattern does not qualify, because its body may use the name it binds to the
    // subject.
    if (unguarded && arm->items[0].is<ir::PatternWildcard>()) {
      // The body lives inside `node`, so it has to be moved out before `node` is overwritten.
      IR body = std::move((*cases)[index].as<ir::Tuple>().items[2]);
      // Evaluating a literal has no effect, so it can go. Any other subject is put before the body
      // in a block: matching `f()` with only `_ => g()` becomes a block of `f()` and `g()`.
      if (is_literal(op.args[0])) {
        node = std::move(body);
      } else {
        IR subject = std::move(op.args[0]);
        std::vector<IR> args;
        args.push_back(std::move(subject));
        args.push_back(std::move(body));
        node = make_op(IROpCode::OpBlock, std::move(args));
      }
      changed = true;
      return;
    }
  }

  // Turning a List into a Tuple counts as a change. On the next round the cases are already a
  // Tuple, so an otherwise unchanged match reports nothing and the passes can settle.
  bool any_change = was_list;
  std::vector<IR> out;
  out.reserve(kept);
  for (std::size_t k = 0; k < cases->size(); ++k) {
    switch (fate[k]) {
      case Fate::Drop:
        any_change = true;
        break;
      case Fate::Keep:
        out.push_back(std::move((*cases)[k]));
        break;
      case Fate::ClearGuard: {
        auto& items = (*cases)[k].as<ir::Tuple>().items;
        std::vector<IR> arm;
        arm.push_back(std::move(items[0]));
        // None is how an unguarded case is written, so a later round sees this one as a plain
        // Keep.
        arm.push_back(ir::None{});
        arm.push_back(std::move(items[2]));
        out.push_back(make_tuple(std::move(arm)));
        any_change = true;
        break;
      }
    }
  }
  // Frees the vector `cases` points to, so it has to follow the loop that moves the cases out.
  op.args[1] = make_tuple(std::move(out));
  changed = changed || any_change;
}

struct DeadCodeElimination {
  static constexpr std::string_view name = "dead_code_elimination";

  static void apply(IR& node, bool& changed) {
    // Comes before the switch, since it works on child ifs that reduce_if refused when they were
    // visited: their taken part is a block that assigns, and only the enclosing statement list can
    // absorb it.
    splice_taken_blocks(node, dead_if, changed);
    auto* op = node.get_if<ir::Op>();
    if (!op) return;
    switch (op->opcode) {
      case IROpCode::OpIf:
        if (reduce_if(node, dead_if(*op))) changed = true;
        return;
      case IROpCode::OpWhile:
        // A condition known to be false means the body never runs. A true or unknown one leaves
        // the loop as it is.
        if (!op->args.empty() && literal_truthiness(op->args[0]) == false) {
          node = ir::None{};
          changed = true;
        }
        return;
      case IROpCode::OpMatch:
        prune_match(node, changed);
        return;
      case IROpCode::OpBlock:
        // Handles the empty last block that block flattening leaves in place, keeping None as the
        // parent's value.
        if (op->args.empty()) {
          node = ir::None{};
          changed = true;
        }
        return;
      default:
        return;
    }
  }
};

}  // namespace

std::unique_ptr<OptimizationPass> make_dead_code_elimination() {
  return std::make_unique<RulePass<DeadCodeElimination>>();
}

}  // namespace ombrel
