// The optimisation passes of the analyzer and the manager that repeats them.
//
// A pass rewrites a tree the analyzer owns, in place and bottom-up: its
// `transform` first transforms the node's children (`transform_children`),
// then applies its own rule to the node, so a rule sees children the same
// pass has already rewritten. A rule that fires sets `changed`; the manager
// repeats the passes until an iteration changes nothing.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/src/ir/ir.hpp"

namespace ombrel {

class OptimizationPass {
 public:
  virtual ~OptimizationPass() = default;
  virtual std::string_view name() const = 0;
  virtual void transform(IR& node, bool& changed) const = 0;
};

// A pass made of one rule applied after the children: `Rule::name` and
// `Rule::apply(IR&, bool& changed)`.
template <class Rule>
class RulePass final : public OptimizationPass {
 public:
  std::string_view name() const override { return Rule::name; }
  void transform(IR& node, bool& changed) const override;
};

// Transforms every child of `node` with `pass`: the arguments and keyword
// values of an Op or Call (the callee first), the items of sequences and
// patterns, the keys and values of a Dict, the parts of a Slice or Broadcast.
void transform_children(IR& node, const OptimizationPass& pass, bool& changed);

template <class Rule>
void RulePass<Rule>::transform(IR& node, bool& changed) const {
  transform_children(node, *this, changed);
  Rule::apply(node, changed);
}

// The truth of a literal: Int and Float when not zero (-0.0 is false, NaN
// true), String when not empty, Bool its value, None false. Other kinds have
// none.
std::optional<bool> literal_truthiness(const IR& node);

// A literal: Int, Float, String, Bytes, Bool, None, Decimal or Imaginary.
bool is_literal(const IR& node);

// The branch list of an OpIf (its first argument, a List or Tuple), if any.
const std::vector<IR>* if_branches(const ir::Op& op);

// Whether the node holds an assignment (a SetLocals op) outside function and
// lambda definitions, looking through ops, Lists, Programs and Tuples.
bool contains_assignment(const IR& node);

// Branch bodies and the else part of an if are compiled without a block
// scope, a free-standing OpBlock with one. Replacing an if by such a part is
// sound unless the part is a block that assigns: its new names would then
// vanish at the block's end. Those if statements are spliced into the
// enclosing statement list instead (`splice_taken_blocks`).
bool replaceable_by_part(const IR& part);

// What an OpIf reduces to under one pass's rule.
enum class IfOutcome {
  Keep,             // the rule does not apply
  FirstBody,        // the body of the first branch
  ElsePart,         // the second argument
  NoneLiteral,      // no part is left: a None literal
  DropFirstBranch,  // a new OpIf without the first branch
};
using IfRule = IfOutcome (*)(const ir::Op& op);

// The part of `op` that a FirstBody or ElsePart outcome names.
IR& taken_part(ir::Op& op, IfOutcome outcome);

// Applies an outcome to `node` (an OpIf op); false when the outcome is Keep
// or a part that `replaceable_by_part` refuses.
bool reduce_if(IR& node, IfOutcome outcome);

// For a Program or OpBlock: replaces each child OpIf whose outcome under
// `rule` is a part that `replaceable_by_part` refuses by that block's
// statements, which then share the enclosing scope as they did in the branch.
void splice_taken_blocks(IR& node, IfRule rule, bool& changed);

// The five passes, in the order the analyzer runs them.
std::unique_ptr<OptimizationPass> make_blunt_code();
std::unique_ptr<OptimizationPass> make_constant_folding();
std::unique_ptr<OptimizationPass> make_strength_reduction();
std::unique_ptr<OptimizationPass> make_block_flattening();
std::unique_ptr<OptimizationPass> make_dead_code_elimination();

class PassManager {
 public:
  PassManager(std::vector<std::unique_ptr<OptimizationPass>> passes, unsigned max_iterations)
      : passes_(std::move(passes)), max_iterations_(max_iterations) {}

  // blunt_code, constant_folding, strength_reduction, block_flattening and
  // dead_code_elimination, at most 10 iterations.
  static PassManager standard();

  // Applies every pass in order, iteration after iteration, until one
  // changes nothing or `max_iterations` have run. Returns the number of
  // iterations run.
  unsigned run(IR& node) const;

 private:
  std::vector<std::unique_ptr<OptimizationPass>> passes_;
  unsigned max_iterations_;
};

}  // namespace ombrel
