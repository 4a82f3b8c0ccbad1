// What every pass shares (pass.hpp): the bottom-up walk of a node's
// children, the tests of literal and branch conditions, the splicing of an
// `if` whose condition is known, and the manager that repeats the standard
// passes until none changes the tree.
#include <iterator>

#include "core/src/semantic/passes/pass.hpp"
#include "core/src/support/stack.hpp"

namespace ombrel {

namespace {

// Enough stack for one pass level and the IR operations its rules call on
// whole subtrees (equality, freeing a dropped branch), which recurse on
// their own: about 1000 levels of them even in sanitizer builds.
constexpr std::size_t kPassStackReserve = 1024 * 1024;

// Gives the item vector inside a List or Tuple, since branch lists come as either. It is null for
// other kinds. The pointer reaches into `node`, so it dies when `node` is reassigned.
std::vector<IR>* sequence_items(IR& node) {
  if (auto* l = node.get_if<ir::List>()) return &l->items;
  if (auto* t = node.get_if<ir::Tuple>()) return &t->items;
  return nullptr;
}

}  // namespace

// Hands each direct child to `pass.transform` by reference, so a rule can replace a child where it
// stands. `changed` is only passed along here, never set or cleared. Node kinds without a case
// below have nothing to visit and fall through.
void transform_children(IR& node, const OptimizationPass& pass, bool& changed) {
  with_stack_reserve(kPassStackReserve, [&] {
    auto all = [&](std::vector<IR>& items) {
      for (IR& child : items) pass.transform(child, changed);
    };
    // Only the values of keyword arguments are nodes to transform; the keys are skipped.
    auto kw = [&](KwArgs& kwargs) {
      for (auto& [_, value] : kwargs) pass.transform(value, changed);
    };
    std::visit(
        [&](auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, ir::Op>) {
            all(n.args);
            kw(n.kwargs);
          } else if constexpr (std::is_same_v<T, ir::Call>) {
            pass.transform(*n.func, changed);
            all(n.args);
            kw(n.kwargs);
          } else if constexpr (std::is_same_v<T, ir::List> || std::is_same_v<T, ir::Program> ||
                               std::is_same_v<T, ir::Tuple> || std::is_same_v<T, ir::Set> ||
                               std::is_same_v<T, ir::PatternOr> || std::is_same_v<T, ir::PatternTuple>) {
            all(n.items);
          } else if constexpr (std::is_same_v<T, ir::Dict>) {
            for (auto& [k, v] : n.pairs) {
              pass.transform(k, changed);
              pass.transform(v, changed);
            }
          } else if constexpr (std::is_same_v<T, ir::PatternLiteral>) {
            pass.transform(*n.value, changed);
          } else if constexpr (std::is_same_v<T, ir::Slice>) {
            pass.transform(*n.start, changed);
            pass.transform(*n.stop, changed);
            pass.transform(*n.step, changed);
          } else if constexpr (std::is_same_v<T, ir::Broadcast>) {
            // `target` and `operand` may be absent, so each is tested before the double
            // dereference: once for the optional, once for the pointer in it.
            if (n.target) pass.transform(**n.target, changed);
            pass.transform(*n.op, changed);
            if (n.operand) pass.transform(**n.operand, changed);
          }
        },
        node.node);
  });
}

// An empty result means "not known here", not false, so callers must tell the two apart. Int 0,
// Float 0.0 and -0.0, the empty String and None are false; a Float NaN is true because it compares
// unequal to 0.0.
std::optional<bool> literal_truthiness(const IR& node) {
  switch (node.kind()) {
    case IRKind::Int: return node.as<ir::Int>().value != 0;
    case IRKind::Float: return node.as<ir::Float>().value != 0.0;
    case IRKind::String: return !node.as<ir::String>().value.empty();
    case IRKind::Bool: return node.as<ir::Bool>().value;
    case IRKind::None: return false;
    default: return std::nullopt;
  }
}

// Wider than `literal_truthiness`: Bytes, Decimal and Imaginary count as literals here but get no
// truth value there. A true result therefore does not promise a known condition.
bool is_literal(const IR& node) {
  switch (node.kind()) {
    case IRKind::Int: case IRKind::Float: case IRKind::String: case IRKind::Bytes:
    case IRKind::Bool: case IRKind::None: case IRKind::Decimal: case IRKind::Imaginary:
      return true;
    default:
      return false;
  }
}

// Null means the op does not have the expected shape, either no arguments or a first argument that
// is neither List nor Tuple.
const std::vector<IR>* if_branches(const ir::Op& op) {
  if (op.args.empty()) return nullptr;
  if (const auto* l = op.args[0].get_if<ir::List>()) return &l->items;
  if (const auto* t = op.args[0].get_if<ir::Tuple>()) return &t->items;
  return nullptr;
}

bool contains_assignment(const IR& node) {
  // The walk runs inside a lambda given to `with_stack_reserve`, so the answer leaves through this
  // variable.
  bool found = false;
  with_stack_reserve(kPassStackReserve, [&] {
    auto any = [](const std::vector<IR>& items) {
      for (const IR& child : items)
        if (contains_assignment(child)) return true;
      return false;
    };
    if (const auto* op = node.get_if<ir::Op>()) {
      switch (op->opcode) {
        // Every binder counts: a block holding one keeps its scope, so the
        // name does not outlive it once the block is flattened.
        case IROpCode::SetLocals:
        case IROpCode::OpFor:
        case IROpCode::FnDef:
        case IROpCode::OpMatch:
        case IROpCode::OpTry:
        case IROpCode::OpStruct:
        case IROpCode::TraitDef:
        case IROpCode::EnumDef:
        case IROpCode::UnionDef:
          found = true;
          break;
        // The search stops at a lambda: a binder within it does not count for the block around it.
        case IROpCode::OpLambda:
          break;
        default:
          found = any(op->args);
          // The `||` skips the remaining values once a binder has been found.
          for (const auto& [_, value] : op->kwargs) found = found || contains_assignment(value);
      }
    } else if (const auto* l = node.get_if<ir::List>()) {
      found = any(l->items);
    } else if (const auto* p = node.get_if<ir::Program>()) {
      found = any(p->items);
    } else if (const auto* t = node.get_if<ir::Tuple>()) {
      found = any(t->items);
    }
  });
  return found;
}

// Only a block that holds a binder is refused. Putting it where the `if` stood would keep its
// names in the block's own scope; `splice_taken_blocks` moves its statements out instead.
bool replaceable_by_part(const IR& part) {
  return !(part.is_op(IROpCode::OpBlock) && contains_assignment(part));
}

// Expects FirstBody or ElsePart, and an op that really has that part: whatever is not ElsePart is
// read as the body, item 1 of the first (condition, body) tuple. The reference points into `op`.
IR& taken_part(ir::Op& op, IfOutcome outcome) {
  if (outcome == IfOutcome::ElsePart) return op.args[1];
  return (*sequence_items(op.args[0]))[0].as<ir::Tuple>().items[1];
}

// Returns true only if `node` was replaced. A false result for FirstBody or ElsePart means the
// part is a block with binders, left for `splice_taken_blocks`.
bool reduce_if(IR& node, IfOutcome outcome) {
  auto& op = node.as<ir::Op>();
  switch (outcome) {
    case IfOutcome::Keep:
      return false;
    case IfOutcome::FirstBody:
    case IfOutcome::ElsePart: {
      IR& part = taken_part(op, outcome);
      if (!replaceable_by_part(part)) return false;
      // The part lives inside `node`, so it is moved to a local first; assigning it directly would
      // destroy the tree that still owns it.
      IR taken = std::move(part);
      node = std::move(taken);
      return true;
    }
    case IfOutcome::NoneLiteral:
      node = ir::None{};
      return true;
    // Removes the first branch and keeps the order of the others. With branches (False, x), (c, y)
    // and else part z, the result is an `if` with the single branch (c, y) and else part z. The
    // branches end up in a Tuple even when they came in a List.
    case IfOutcome::DropFirstBranch: {
      auto& branches = *sequence_items(op.args[0]);
      std::vector<IR> rest(std::make_move_iterator(branches.begin() + 1),
                           std::make_move_iterator(branches.end()));
      std::vector<IR> args;
      args.push_back(make_tuple(std::move(rest)));
      if (op.args.size() > 1) args.push_back(std::move(op.args[1]));
      // Built completely before the assignment, because `op` and `branches` refer into `node` and
      // are dead after it.
      IR rebuilt = make_op(IROpCode::OpIf, std::move(args));
      node = std::move(rebuilt);
      return true;
    }
  }
  return false;
}

// Handles the case `reduce_if` refuses, and only where statements stand in a list, in a Program or
// a block. The statements a, `if True { x = 1; y }`, b become a, x = 1, y, b, so x is bound in the
// surrounding scope.
void splice_taken_blocks(IR& node, IfRule rule, bool& changed) {
  std::vector<IR>* statements = nullptr;
  if (auto* p = node.get_if<ir::Program>()) statements = &p->items;
  if (node.is_op(IROpCode::OpBlock)) statements = &node.as<ir::Op>().args;
  if (!statements) return;
  // Gives the statements to lift out, or null when the child stays as it is. It can run twice on
  // the same child, once in the scan and once in the rebuild, so `rule` must give the same answer
  // both times and leave the op alone.
  auto spliced = [&](IR& child) -> std::vector<IR>* {
    auto* op = child.get_if<ir::Op>();
    if (!op || op->opcode != IROpCode::OpIf) return nullptr;
    IfOutcome outcome = rule(*op);
    if (outcome != IfOutcome::FirstBody && outcome != IfOutcome::ElsePart) return nullptr;
    IR& part = taken_part(*op, outcome);
    return replaceable_by_part(part) ? nullptr : &part.as<ir::Op>().args;
  };
  bool any = false;
  // A scan before anything is moved: without a match the list stays untouched and `changed` is not
  // set, which would otherwise cost another round.
  for (IR& child : *statements) any = any || spliced(child);
  if (!any) return;
  std::vector<IR> out;
  out.reserve(statements->size());
  for (IR& child : *statements) {
    if (auto* inner = spliced(child)) {
      // The emptied `if` stays in the old vector until that is replaced below, so `inner` remains
      // valid during this loop.
      for (IR& s : *inner) out.push_back(std::move(s));
    } else {
      out.push_back(std::move(child));
    }
  }
  *statements = std::move(out);
  changed = true;
}

// The order matters within a round, as each pass sees the tree the earlier ones left. What a later
// pass opens up for an earlier one waits for the next round.
PassManager PassManager::standard() {
  std::vector<std::unique_ptr<OptimizationPass>> passes;
  passes.push_back(make_blunt_code());
  passes.push_back(make_constant_folding());
  passes.push_back(make_strength_reduction());
  passes.push_back(make_block_flattening());
  passes.push_back(make_dead_code_elimination());
  return PassManager(std::move(passes), 10);
}

// Returns the number of rounds run, including the last one that found nothing: a settled tree
// gives 1, and one that changes only in the first round gives 2. A pass that reports a change
// without making one keeps the loop going up to the limit.
unsigned PassManager::run(IR& node) const {
  unsigned iterations = 0;
  while (iterations < max_iterations_) {
    ++iterations;
    bool changed = false;
    for (const auto& pass : passes_) pass->transform(node, changed);
    if (!changed) break;
  }
  return iterations;
}

}  // namespace ombrel
