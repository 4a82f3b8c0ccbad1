// The Python-free control-flow graph: simplification, dominators, loops and
// the structured rebuild, on graphs made with the primitives.
#include <gtest/gtest.h>

#include "core/src/semantic/cfg/graph.hpp"
#include "core/src/semantic/cfg/structure.hpp"

namespace ombrel::cfg {
namespace {

using K = EdgeKind;
using Ids = std::vector<BlockId>;

// Builds graphs by hand. Block ids and instruction slots both count up from 0 in the order they
// are made, so a test that writes 0 for the entry and 1 for the exit must create those two blocks
// first.
struct Fixture {
  Graph g{"t"};
  Slot next = 0;
  BlockId block(std::string_view label, std::initializer_list<std::int32_t> idents = {}) {
    BlockId id = g.new_block(label);
    for (std::int32_t i : idents) g.find_block(id)->instructions.push_back(Instr{next++, i});
    return id;
  }
  // The block must exist: the lookup is not checked, and a block that was merged away gives null.
  std::vector<Slot> slots(BlockId id) {
    std::vector<Slot> out;
    for (const Instr& i : g.find_block(id)->instructions) out.push_back(i.slot);
    return out;
  }
};

// entry -> A -> B -> exit, each with one instruction.
Fixture straight_line() {
  // The ids come out as entry 0, exit 1, a 2 and b 3, and the slots as 0, 1, 2 along the path.
  Fixture f;
  f.g.entry_block = f.block("entry", {1});
  f.g.exit_block = f.block("exit");
  BlockId a = f.block("a", {1}), b = f.block("b", {1});
  f.g.add_edge(0, a, K::Fallthrough);
  f.g.add_edge(a, b, K::Fallthrough);
  f.g.add_edge(b, 1, K::Fallthrough);
  return f;
}

TEST(CfgGraph, AddEdgeToMissingBlockStillAppends) {
  Fixture f;
  BlockId a = f.block("a");
  // Block 7 does not exist, yet the edge is kept, and a second equal edge gets an index of its
  // own.
  EXPECT_EQ(f.g.add_edge(a, 7, K::Fallthrough), 0u);
  EXPECT_EQ(f.g.add_edge(a, 7, K::Fallthrough), 1u);
  EXPECT_EQ(f.g.find_block(a)->successors, (std::vector<EdgeIndex>{0, 1}));
}

TEST(CfgGraph, MergeStraightLineKeepsOrderAndExit) {
  Fixture f = straight_line();
  // a and b go into the entry; the exit stays a block of its own although a single edge leads to
  // it.
  EXPECT_EQ(f.g.merge_blocks(), 2u);
  EXPECT_EQ(f.slots(0), (std::vector<Slot>{0, 1, 2}));
  ASSERT_EQ(f.g.edges().size(), 1u);
  EXPECT_EQ(f.g.edges()[0].target, 1u);
  EXPECT_EQ(f.g.num_blocks(), 2u);
  // Slots of the merged blocks moved, so none was released.
  EXPECT_TRUE(f.g.take_released().empty());
}

TEST(CfgGraph, SelfLoopMergesIntoItself) {
  Fixture f;
  f.g.entry_block = f.block("entry");
  f.g.exit_block = f.block("exit");
  BlockId s = f.block("s", {1});
  f.g.add_edge(s, s, K::Unconditional);
  EXPECT_EQ(f.g.merge_blocks(), 1u);
  EXPECT_EQ(f.g.find_block(s), nullptr);
  // Slot 0 is reported twice though the block held it once, so whoever takes the list may meet
  // duplicates.
  EXPECT_EQ(f.g.take_released(), (std::vector<Slot>{0, 0}));
}

TEST(CfgGraph, EmptyBlocksThenFoldThenMerge) {
  Fixture f;
  f.g.entry_block = f.block("entry", {50});
  f.g.exit_block = f.block("exit");
  BlockId t = f.block("then"), e = f.block("else"), m = f.block("merge", {1});
  f.g.add_edge(0, t, K::ConditionalTrue);
  f.g.add_edge(0, e, K::ConditionalFalse);
  f.g.add_edge(t, m, K::Fallthrough);
  f.g.add_edge(e, m, K::Fallthrough);
  f.g.add_edge(m, 1, K::Fallthrough);
  // Nothing folds yet, since the two branches lead to different blocks. Once the empty then and
  // else are removed, both lead to the merge block, so the fold depends on that removal.
  EXPECT_EQ(f.g.eliminate_constant_branches(), 0u);
  OptimizeCounts c = f.g.optimize();
  EXPECT_EQ((std::array<std::uint64_t, 4>{c.dead_blocks, c.merged, c.empty_removed, c.branches_eliminated}),
            (std::array<std::uint64_t, 4>{0, 1, 2, 1}));
  // The fold dropped the trailing if operation; the merge brought the merge block's.
  EXPECT_EQ(f.slots(0), (std::vector<Slot>{1}));
  EXPECT_EQ(f.g.take_released(), (std::vector<Slot>{0}));
  // A second run finds nothing left to do.
  OptimizeCounts again = f.g.optimize();
  EXPECT_EQ(again.merged + again.dead_blocks + again.empty_removed + again.branches_eliminated, 0u);
}

TEST(CfgGraph, MergeCarriesTheBranchCondition) {
  Fixture f;
  f.g.entry_block = f.block("entry");
  f.g.exit_block = f.block("exit");
  BlockId a = f.block("a", {1}), h = f.block("h", {51});
  f.g.set_condition(*f.g.find_block(h), 99);
  f.g.add_edge(0, a, K::Fallthrough);
  f.g.add_edge(a, h, K::Fallthrough);
  f.g.add_edge(h, 1, K::ConditionalTrue);
  f.g.add_edge(h, 1, K::ConditionalFalse);
  EXPECT_EQ(f.g.merge_blocks(), 2u);  // a into the entry, then h
  // The entry ends up with h's branch, so it must take over h's condition, 99, too.
  EXPECT_EQ(f.g.find_block(0)->condition, std::optional<Slot>(99));
  EXPECT_EQ(f.g.find_block(a), nullptr);
}

// A folded branch's condition does not become the condition of the loop merged after it.
TEST(CfgGraph, FoldedConditionGivesWayToTheMergedBlock) {
  Fixture f;
  f.g.entry_block = f.block("entry");
  f.g.exit_block = f.block("exit");
  f.g.set_condition(*f.g.find_block(0), 98);
  BlockId h = f.block("for_header", {52});
  f.g.add_edge(0, h, K::ConditionalTrue);
  f.g.add_edge(0, h, K::ConditionalFalse);
  f.g.add_edge(h, 1, K::ConditionalTrue);
  f.g.add_edge(h, 1, K::ConditionalFalse);
  EXPECT_EQ(f.g.eliminate_constant_branches(), 2u);
  // Empties the list, so the last check sees only what the merge releases.
  f.g.take_released();
  EXPECT_EQ(f.g.merge_blocks(), 1u);
  // The header has no condition of its own; taking that over clears the entry's 98, which is then
  // released.
  EXPECT_EQ(f.g.find_block(0)->condition, std::nullopt);
  EXPECT_EQ(f.g.take_released(), (std::vector<Slot>{98}));
}

TEST(CfgDominance, StraightLine) {
  Fixture f = straight_line();
  f.g.compute_dominators();
  EXPECT_EQ(f.g.dominators(3), (Ids{0, 2, 3}));
  EXPECT_EQ(f.g.immediate_dominator(3), std::optional<BlockId>(2));
  // Only direct children in the dominator tree are listed: 2 also dominates the exit, but through
  // 3.
  EXPECT_EQ(f.g.dominated(2), (Ids{3}));
  EXPECT_EQ(f.g.immediate_dominator(0), std::nullopt);
  EXPECT_EQ(f.g.dominators(0), (Ids{0}));
  EXPECT_EQ(f.g.dominators(42), Ids{});
}

TEST(CfgDominance, UnreachableBlocksHoldEveryIdAndPickTheHighestOther) {
  Fixture f = straight_line();
  BlockId u1 = f.block("u1"), u2 = f.block("u2");
  f.g.add_edge(u1, u2, K::Fallthrough);
  f.g.compute_dominators();
  EXPECT_EQ(f.g.dominators(u1), (Ids{0, 1, 2, 3, 4, 5}));
  // The two unreachable blocks name each other, so a walk up the immediate dominators from either
  // one would never end.
  EXPECT_EQ(f.g.immediate_dominator(u1), std::optional<BlockId>(u2));
  EXPECT_EQ(f.g.immediate_dominator(u2), std::optional<BlockId>(u1));
}

TEST(CfgDominance, SingleUnreachableBlockUnderAChain) {
  Fixture f = straight_line();
  BlockId u = f.block("u");
  f.g.compute_dominators();
  // The reachable blocks form the chain 0, 2, 3, 1: its end dominates "every other".
  EXPECT_EQ(f.g.immediate_dominator(u), std::optional<BlockId>(1));
}

TEST(CfgDominance, LoopsAndRecomputation) {
  Fixture f;
  f.g.entry_block = f.block("entry");
  f.g.exit_block = f.block("exit");
  BlockId h = f.block("h", {51}), b = f.block("b"), x = f.block("x"), inner = f.block("inner");
  f.g.add_edge(0, h, K::Fallthrough);
  f.g.add_edge(h, b, K::ConditionalTrue);
  f.g.add_edge(h, x, K::ConditionalFalse);
  f.g.add_edge(b, inner, K::Fallthrough);
  f.g.add_edge(inner, h, K::Unconditional);
  f.g.add_edge(x, 1, K::Fallthrough);
  // Without dominators no loop is reported, so compute_dominators must run first.
  EXPECT_TRUE(f.g.detect_loops().empty());
  f.g.compute_dominators();
  auto loops = f.g.detect_loops();
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(loops[0].header, h);
  EXPECT_EQ(loops[0].body, (Ids{h, b, inner}));
  EXPECT_EQ(f.g.dominated(b), (Ids{inner}));
  f.g.remove_empty_blocks();  // b, inner and x are empty
  // Removing the empty blocks turns the path h, b, inner, h into an edge from h to itself and
  // joins h to the exit, so the old dominators no longer fit.
  f.g.compute_dominators();
  EXPECT_EQ(f.g.dominated(h), (Ids{1}));
  loops = f.g.detect_loops();
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(loops[0].body, (Ids{h}));
}

TEST(CfgStructure, ForLoopRebuildsAroundItsOwnOperation) {
  Fixture f;
  f.g.entry_block = f.block("entry");
  f.g.exit_block = f.block("exit");
  BlockId h = f.block("for_header", {52}), b = f.block("for_body", {1, 30}), x = f.block("for_exit", {2});
  f.g.add_edge(0, h, K::Fallthrough);
  f.g.add_edge(h, b, K::ConditionalTrue);
  f.g.add_edge(h, x, K::ConditionalFalse);
  f.g.add_edge(b, h, K::Unconditional);
  f.g.add_edge(x, 1, K::Fallthrough);
  // The rebuild must give the same statements with and without computed dominators.
  for (bool dominators : {false, true}) {
    if (dominators) f.g.compute_dominators();
    auto r = reconstruct(f.g);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].kind, Statement::Kind::For);
    EXPECT_EQ((*r)[0].slot, 0u);
    ASSERT_EQ((*r)[0].body.size(), 1u);  // the Nop is left out
    EXPECT_EQ((*r)[0].body[0].slot, 1u);
    EXPECT_EQ((*r)[1].slot, 3u);
  }
  // Here slot 2, the Nop the rebuild leaves out, is still listed.
  EXPECT_EQ(linear_slots(f.g), (std::vector<Slot>{0, 1, 2, 3}));
}

// Many structured statements in sequence and nested: the rebuild keeps them all.
TEST(CfgStructure, LongSequenceOfIfs) {
  Fixture f;
  f.g.entry_block = f.block("entry");
  f.g.exit_block = f.block("exit");
  BlockId cur = 0;
  constexpr int N = 300;
  for (int i = 0; i < N; ++i) {
    BlockId t = f.block("t", {1}), e = f.block("e", {1}), m = f.block("m", {1});
    // Condition slots start at 10000, clear of the 900 instruction slots the loop uses up.
    f.g.set_condition(*f.g.find_block(cur), 10000 + i);
    f.g.add_edge(cur, t, K::ConditionalTrue);
    f.g.add_edge(cur, e, K::ConditionalFalse);
    f.g.add_edge(t, m, K::Fallthrough);
    f.g.add_edge(e, m, K::Fallthrough);
    cur = m;
  }
  f.g.add_edge(cur, 1, K::Fallthrough);
  auto r = reconstruct(f.g);
  ASSERT_TRUE(r);
  std::size_t ifs = 0, plain = 0;
  for (const Statement& s : *r) (s.kind == Statement::Kind::If ? ifs : plain)++;
  EXPECT_EQ(ifs, std::size_t(N));
  // The instruction in each merge block is the plain statement after its if; those in the two arms
  // sit inside the if and are not counted here.
  EXPECT_EQ(plain, std::size_t(N));
}

}  // namespace
}  // namespace ombrel::cfg
