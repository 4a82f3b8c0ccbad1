// The optimisation passes: one fixture per rule, the fixed point, and the
// rewrites that must not change what a program computes.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>

#include "core/src/lower/lower.hpp"
#include "core/src/semantic/analyzer.hpp"
#include "core/src/semantic/passes/pass.hpp"
#include "core/src/support/stack.hpp"
#include "tests/native/semantic_support.hpp"

namespace ombrel {
namespace {

using namespace test;
using Op = IROpCode;

IR apply(const OptimizationPass& pass, IR node, bool* changed_out = nullptr) {
  bool changed = false;
  pass.transform(node, changed);
  if (changed_out) *changed_out = changed;
  return node;
}

IR optimise(IR node, unsigned* iterations = nullptr) {
  unsigned n = PassManager::standard().run(node);
  if (iterations) *iterations = n;
  return node;
}

IR lowered(std::string_view source) {
  auto tree = lower_source(source);
  EXPECT_TRUE(tree) << tree.error();
  return tree ? std::move(*tree) : IR();
}

TEST(Passes, NamesInOrder) {
  EXPECT_EQ(make_blunt_code()->name(), "blunt_code");
  EXPECT_EQ(make_constant_folding()->name(), "constant_folding");
  EXPECT_EQ(make_strength_reduction()->name(), "strength_reduction");
  EXPECT_EQ(make_block_flattening()->name(), "block_flattening");
  EXPECT_EQ(make_dead_code_elimination()->name(), "dead_code_elimination");
}

TEST(Passes, LiteralTruthiness) {
  EXPECT_EQ(literal_truthiness(I(0)), false);
  EXPECT_EQ(literal_truthiness(I(-3)), true);
  EXPECT_EQ(literal_truthiness(F(-0.0)), false);
  EXPECT_EQ(literal_truthiness(F(NAN)), true);
  EXPECT_EQ(literal_truthiness(S("")), false);
  EXPECT_EQ(literal_truthiness(None()), false);
  EXPECT_EQ(literal_truthiness(ir::Bytes{}), std::nullopt);
  EXPECT_EQ(literal_truthiness(ir::Decimal{"0"}), std::nullopt);
  EXPECT_EQ(literal_truthiness(R("x")), std::nullopt);
}

TEST(BluntCode, NegatedComparisons) {
  auto blunt = make_blunt_code();
  IR out = apply(*blunt, O(Op::Not, {O(Op::Eq, {R("a"), R("b")}, 3, 7)}, 1, 9));
  EXPECT_TRUE(out == O(Op::Ne, {R("a"), R("b")}, 3, 7)) << out.debug();
  out = apply(*blunt, O(Op::Not, {O(Op::Not, {O(Op::Eq, {R("a"), R("b")}, 3, 7)})}));
  EXPECT_TRUE(out == O(Op::Eq, {R("a"), R("b")}, 3, 7)) << out.debug();
}

TEST(BluntCode, BooleanOperators) {
  auto blunt = make_blunt_code();
  EXPECT_TRUE(apply(*blunt, O(Op::And, {B(true), B(false)})) == B(false));
  EXPECT_TRUE(apply(*blunt, O(Op::Or, {B(false), B(true)})) == B(true));
  // The complement test compares positions too.
  IR x = make_ref("x", 1, 2);
  EXPECT_TRUE(apply(*blunt, O(Op::And, {x, O(Op::Not, {x})})) == B(false));
  EXPECT_TRUE(apply(*blunt, O(Op::Or, {O(Op::Not, {x}), x})) == B(true));
  IR moved = make_ref("x", 5, 6);
  bool changed = true;
  apply(*blunt, O(Op::And, {x, O(Op::Not, {moved})}), &changed);
  EXPECT_FALSE(changed);
}

TEST(BluntCode, ElifLosesOneBranchAndDeadCodeFinishesInTheSameIteration) {
  IR tree = O(Op::OpIf, {T({T({I(0), R("A")}), T({B(true), R("B")})}), R("C")}, 10, 20);
  IR once = apply(*make_blunt_code(), tree);
  EXPECT_TRUE(once == O(Op::OpIf, {T({T({B(true), R("B")})}), R("C")})) << once.debug();
  EXPECT_TRUE(apply(*make_dead_code_elimination(), once) == R("B"));
  unsigned iterations = 0;
  EXPECT_TRUE(optimise(tree, &iterations) == R("B"));
  EXPECT_EQ(iterations, 2u);
  // A chain of false conditions loses one branch per application.
  IR chain = O(Op::OpIf, {T({T({I(0), R("A")}), T({S(""), R("B")}), T({R("c"), R("D")})})});
  IR step = apply(*make_blunt_code(), chain);
  EXPECT_TRUE(step == O(Op::OpIf, {T({T({S(""), R("B")}), T({R("c"), R("D")})})})) << step.debug();
}

TEST(DeadCode, Ifs) {
  auto dce = make_dead_code_elimination();
  EXPECT_TRUE(apply(*dce, O(Op::OpIf, {T({T({I(0), R("A")}), T({B(false), R("B")})})})) == None());
  EXPECT_TRUE(apply(*dce, O(Op::OpIf, {T({}), R("E")})) == R("E"));
  bool changed = true;
  apply(*dce, O(Op::OpIf, {T({T({I(0), R("A")}), T({R("c"), R("B")})})}), &changed);
  EXPECT_FALSE(changed);
}

TEST(DeadCode, LoopsAndEmptyBlocks) {
  auto dce = make_dead_code_elimination();
  EXPECT_TRUE(apply(*dce, O(Op::OpWhile, {S(""), Block({R("x")})})) == None());
  IR loop = O(Op::OpWhile, {I(1), Block({R("x")})});
  EXPECT_TRUE(apply(*dce, loop) == loop);
  EXPECT_TRUE(apply(*dce, Block({})) == None());
}

TEST(DeadCode, MatchPruning) {
  auto dce = make_dead_code_elimination();
  IR arms = T({T({PatternOf("p1"), B(false), R("b1")}), T({ir::PatternWildcard{}, None(), R("b2")}),
               T({PatternOf("p3"), None(), R("b3")})});
  IR out = apply(*dce, O(Op::OpMatch, {R("s"), arms}));
  EXPECT_TRUE(out == Block({R("s"), R("b2")})) << out.debug();
  // A literal subject needs no evaluation.
  out = apply(*dce, O(Op::OpMatch, {I(3), L({T({ir::PatternWildcard{}, B(true), R("b")})})}));
  EXPECT_TRUE(out == R("b")) << out.debug();
  // A variable pattern binds: the match stays, with its case list as a Tuple.
  IR var = O(Op::OpMatch, {R("s"), L({T({ir::PatternVar{"v"}, None(), R("b")}), T({ir::PatternWildcard{}, None(), R("c")})})}, 4, 8);
  out = apply(*dce, var);
  EXPECT_TRUE(out == O(Op::OpMatch, {R("s"), T({T({ir::PatternVar{"v"}, None(), R("b")})})}, 4, 8)) << out.debug();
  // A truthy guard becomes no guard; an unknown guard stays.
  out = apply(*dce, O(Op::OpMatch, {R("s"), T({T({PatternOf("p"), R("g"), R("a")}), T({PatternOf("q"), I(7), R("b"), R("extra")})})}));
  EXPECT_TRUE(out == O(Op::OpMatch, {R("s"), T({T({PatternOf("p"), R("g"), R("a")}), T({PatternOf("q"), None(), R("b")})})}))
      << out.debug();
  // No case left: the match stays as it was.
  IR none_left = O(Op::OpMatch, {R("s"), T({T({PatternOf("p"), I(0), R("a")})})});
  bool changed = true;
  EXPECT_TRUE(apply(*dce, none_left, &changed) == none_left);
  EXPECT_FALSE(changed);
}

TEST(StrengthReduction, DecidedBySecondOperand) {
  auto sr = make_strength_reduction();
  EXPECT_TRUE(apply(*sr, O(Op::And, {B(true), B(false)})) == B(false));
  EXPECT_TRUE(apply(*sr, O(Op::And, {B(false), B(true)})) == B(false));
  EXPECT_TRUE(apply(*sr, O(Op::Or, {B(false), B(true)})) == B(true));
  EXPECT_TRUE(apply(*sr, O(Op::Or, {B(true), B(false)})) == B(true));
  IR three = O(Op::And, {B(true), B(true), B(true)});
  EXPECT_TRUE(apply(*sr, three) == three);
}

TEST(BlockFlattening, SplicesBlocksWithoutAssignments) {
  auto flat = make_block_flattening();
  IR fn = O(Op::FnDef, {T({}), Block({Assign("z", I(1))})});
  IR tree = Block({R("a"), Block({R("b"), Block({R("c")})}), Block({Assign("y", I(1))}), Block({fn}), R("d")});
  IR out = apply(*flat, tree);
  // A function definition binds its name: its block stays, as an assigning one does.
  IR want = Block({R("a"), R("b"), R("c"), Block({Assign("y", I(1))}), Block({fn}), R("d")});
  EXPECT_TRUE(out == want) << out.debug();
  // An empty block that ends the parent keeps the parent's value None.
  out = optimise(P({R("x"), Block({}), Block({})}));
  EXPECT_TRUE(out == P({R("x"), None()})) << out.debug();
}

TEST(Passes, UnchangedTreeCostsOneIteration) {
  unsigned iterations = 0;
  IR tree = P({Assign("x", CallOf(R("f"), {R("y")})), O(Op::OpWhile, {R("x"), Block({R("x")})})});
  EXPECT_TRUE(optimise(tree, &iterations) == tree);
  EXPECT_EQ(iterations, 1u);
}

TEST(Passes, TakenBranchKeepsItsUnscopedAssignments) {
  // Without optimisation y is assigned in the if's (unscoped) branch and
  // read afterwards; a free-standing block would drop it at its end.
  IR out = optimise(lowered("if True { y = 1 }\ny"));
  ASSERT_TRUE(out.is<ir::Program>()) << out.debug();
  const auto& items = out.as<ir::Program>().items;
  ASSERT_EQ(items.size(), 2u) << out.debug();
  EXPECT_TRUE(items[0].is_op(Op::SetLocals)) << out.debug();
  // The same through the else part, and inside a block.
  out = optimise(lowered("{ if 0 { a } else { y = 2 }\n y }"));
  EXPECT_NE(out.debug().find("SetLocals"), std::string::npos);
  EXPECT_EQ(out.debug().find("OpIf"), std::string::npos) << out.debug();
  // In value position the if stays an if rather than becoming a scoped block.
  out = optimise(lowered("x = if True { y = 1\n 2 } else { 3 }"));
  EXPECT_NE(out.debug().find("OpIf"), std::string::npos) << out.debug();
  // A branch without assignments still folds away completely.
  out = optimise(lowered("if True { 1 + 2 }"));
  EXPECT_TRUE(out == P({I(3)})) << out.debug();
}

IR deep_tree(int levels) {
  IR tree = CallOf(R("f"));
  for (int k = 0; k < levels; ++k) {
    switch (k % 4) {
      case 0: tree = O(Op::Not, moved(O(Op::Eq, moved(std::move(tree), R("x"))))); break;
      case 1: tree = Block(moved(R("a"), std::move(tree))); break;
      case 2: tree = O(Op::OpIf, moved(T(moved(T(moved(B(true), std::move(tree))))))); break;
      default: tree = O(Op::OpReturn, moved(std::move(tree))); break;
    }
  }
  return O(Op::OpLambda, moved(T({}), std::move(tree)));
}

// Analyses `tree` with every switch on, on a thread with a stack of
// `stack_size` bytes. The caller keeps the result: freeing a deep tree is
// itself recursive, and is done back on the calling thread.
std::expected<SemanticAnalysis, std::string> analyse_on_thread(IR tree, std::size_t stack_size) {
  struct Run {
    IR tree;
    std::optional<std::expected<SemanticAnalysis, std::string>> result;
  } run{std::move(tree), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* r = static_cast<Run*>(arg);
    auto analyzer = SemanticAnalyzer::with_optimizations();
    r->result = analyzer.analyze(std::move(r->tree));
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&thread, &attr, body, &run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (!run.result) return std::unexpected("no result");
  return std::move(*run.result);
}

// The deepest trees the front ends make pass every walk of the analyzer on a
// thread with a small stack: the walks move to a fresh stack instead of
// running out.
TEST(Passes, DeepTreesOnSmallStacks) {
  auto result = analyse_on_thread(P(moved(deep_tree(1000))), 256 * 1024);
  EXPECT_TRUE(result.has_value()) << result.error();
}

// Far deeper trees than any front end makes (built natively) still finish:
// the walks hop to fresh stacks as often as they need to.
TEST(Passes, VeryDeepTreesHopAsOftenAsNeeded) {
  IR tree = CallOf(R("f"));
  for (int k = 0; k < 20000; ++k) {
    if (k % 3 == 0) tree = O(Op::Not, moved(O(Op::Eq, moved(std::move(tree), R("x")))));
    else if (k % 3 == 1) tree = O(Op::Neg, moved(std::move(tree)));
    else tree = O(Op::OpReturn, moved(std::move(tree)));
  }
  // A thread with stack enough to start the analysis, not to finish it.
  auto result = analyse_on_thread(P(moved(O(Op::OpLambda, moved(T({}), std::move(tree))))), 3 * 1024 * 1024);
  EXPECT_TRUE(result.has_value()) << result.error();
  // Freeing the result recurses as deep as the tree.
  run_on_fresh_stack(
      kFreshStackSize, [](void* r) { *static_cast<decltype(result)*>(r) = std::unexpected(std::string()); }, &result);
}

}  // namespace
}  // namespace ombrel
