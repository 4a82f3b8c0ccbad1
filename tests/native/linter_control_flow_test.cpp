/*
 * Checks the block graph that the linter builds from a parsed source: the blocks and their edges,
 * the names each block reads and binds, and the places recorded as unreachable. The graph tests
 * parse a small program through Built and then address blocks by index, so they depend on the
 * order in which the builder creates them. Block 0 is the entry and block 1 the exit, and a
 * statement's join comes before its branches. Event positions are offsets into the source, while
 * unreachable places are pairs of line and column counted from 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/parser/grammar.hpp"
#include "tools/src/linter/block_graph.hpp"

namespace ombrel {
namespace {

// A parsed source and the graph of its top level.
struct Built {
  std::string source;
  TreePtr tree;
  LintBlockGraph graph;

  // The member order matters: `source` is initialized first, so the tree is parsed from the stored
  // text and not from the moved-from argument. The graph is built last because it needs both.
  explicit Built(std::string src) : source(std::move(src)), tree(parse(source)) {
    graph = build_block_graph(ts_tree_root_node(tree.get()), {}, source);
  }

  std::vector<std::string> uses(std::size_t block) const {
    std::vector<std::string> out;
    for (const UseEvent& u : graph.blocks[block].uses) out.emplace_back(u.name);
    return out;
  }
  std::vector<std::string> defs(std::size_t block) const {
    std::vector<std::string> out;
    for (const DefEvent& d : graph.blocks[block].defs) out.emplace_back(d.name);
    return out;
  }
  // Goes by block number, not source order. Tests use it to show that a name was recorded nowhere.
  std::vector<std::string> all_defs() const {
    std::vector<std::string> out;
    for (std::size_t b = 0; b < graph.blocks.size(); ++b)
      for (auto& d : defs(b)) out.push_back(d);
    return out;
  }
};

using V = std::vector<std::string>;
using Pos = std::pair<std::uint64_t, std::uint64_t>;

TEST(LintBlockGraph, AllLeavingBranchesCloseTheJoin) {
  Built b("c = 1\nif c { return 1 } else { return 2 }\nx = 1\n");
  EXPECT_EQ(b.graph.unreachable, (std::vector<Pos>{{3, 1}}));
  EXPECT_EQ(b.all_defs(), V{"c"});
  // join, then, else: the join is closed and reported.
  const LintBlock& join = b.graph.blocks[2];
  EXPECT_TRUE(join.closed);
  EXPECT_TRUE(join.report_unreachable);
  EXPECT_TRUE(join.predecessors.empty());
}

// Only a statement whose branches all leave gets a report here. After a plain return the block
// closes silently and the later assignment is not recorded.
TEST(LintBlockGraph, PlainReturnClosesWithoutReport) {
  Built b("return 1\nx = 1\n");
  EXPECT_TRUE(b.graph.unreachable.empty());
  EXPECT_TRUE(b.all_defs().empty());
  EXPECT_TRUE(b.graph.blocks[0].closed);
  EXPECT_FALSE(b.graph.blocks[0].report_unreachable);
}

// The recorded place is that of the first node after the if, even when that node is only a
// comment.
TEST(LintBlockGraph, CommentAfterAllLeavingIfIsRecorded) {
  Built b("c = 1\nif c { return 1 } else { return 2 }\n# after\n");
  EXPECT_EQ(b.graph.unreachable, (std::vector<Pos>{{3, 1}}));
}

TEST(LintBlockGraph, IfWithoutElseReachesItsJoin) {
  Built b("c = 1\nif c { return 1 }\nx = 1\n");
  EXPECT_TRUE(b.graph.unreachable.empty());
  const LintBlock& join = b.graph.blocks[2];
  EXPECT_FALSE(join.closed);
  // The size is asserted first because the next lines index the second edge. The first goes to the
  // branch, the second straight to the join.
  ASSERT_EQ(b.graph.blocks[0].successors.size(), 2u);
  EXPECT_EQ(b.graph.blocks[0].successors[1].target, 2u);
  EXPECT_EQ(b.graph.blocks[0].successors[1].kind, LintEdgeKind::FalseBranch);
  EXPECT_EQ(b.defs(2), V{"x"});
}

TEST(LintBlockGraph, JumpsOutsideLoopsDoNothing) {
  Built b("break\ncontinue\nx = 1\n");
  EXPECT_FALSE(b.graph.blocks[0].closed);
  EXPECT_EQ(b.defs(0), V{"x"});
}

// The graph does not evaluate the condition: even with `true` the header keeps its edge to the
// loop exit, and that edge is the exit's only way in.
TEST(LintBlockGraph, LoopExitStaysReachable) {
  Built b("while true { x = 1 }\ny = x\n");
  // entry, exit, header, body, loop exit
  EXPECT_EQ(b.defs(3), V{"x"});
  EXPECT_EQ(b.defs(4), V{"y"});
  EXPECT_EQ(b.uses(4), V{"x"});
  EXPECT_EQ(b.graph.blocks[4].predecessors, std::vector<std::size_t>{2});
}

TEST(LintBlockGraph, ForTargetsInTheHeader) {
  Built b("for (a, b) in pairs { a }\n");
  EXPECT_EQ(b.uses(0), V{"pairs"});
  EXPECT_EQ(b.defs(2), (V{"a", "b"}));
  // The targets are placed at the opening brace, after the iterable, so that sorting by position
  // puts their binding after the read of `pairs`.
  std::uint32_t body_start = static_cast<std::uint32_t>(b.source.find('{'));
  for (const DefEvent& d : b.graph.blocks[2].defs) {
    EXPECT_EQ(d.position, body_start);
    EXPECT_FALSE(d.is_assignment);
  }
}

TEST(LintBlockGraph, AssignmentEvents) {
  Built self("x = x + 1\n");
  ASSERT_EQ(self.graph.blocks[0].uses.size(), 1u);
  EXPECT_EQ(self.graph.blocks[0].uses[0].position, 4u);
  ASSERT_EQ(self.graph.blocks[0].defs.size(), 1u);
  // A definition is placed at the end of its assignment: "x = x + 1" is nine characters long, so
  // the read at 4 comes before the write at 9.
  EXPECT_EQ(self.graph.blocks[0].defs[0].position, 9u);
  EXPECT_TRUE(self.graph.blocks[0].defs[0].is_assignment);
  EXPECT_TRUE(self.graph.blocks[0].self_ref.contains("x"));

  Built chain("a = b = f(c)\n");
  // In a chain the inner target is bound first. The sources below pin three more rules: a keyword
  // argument's name counts as a read, assigning to an attribute neither reads nor binds the
  // object, and a function's body adds nothing to the surrounding graph.
  EXPECT_EQ(chain.uses(0), (V{"f", "c"}));
  EXPECT_EQ(chain.defs(0), (V{"b", "a"}));

  Built kw("f(k = v)\n");
  EXPECT_EQ(kw.uses(0), (V{"f", "k", "v"}));

  Built attr("obj.x = v\n");
  EXPECT_EQ(attr.uses(0), V{"v"});
  EXPECT_TRUE(attr.all_defs().empty());

  Built fn("g = (x) => { y }\n");
  EXPECT_TRUE(fn.uses(0).empty());
  EXPECT_EQ(fn.defs(0), V{"g"});
}

// `Color.Red` is a value to compare with and binds nothing, but the lowercase `color.red` binds
// both of its parts. A starred name binds like a plain one.
TEST(LintBlockGraph, PatternBindings) {
  Built b("v = 1\nmatch v { Color.Red => { 1 } color.red => { 2 } (first, *rest) => { 3 } }\n");
  // entry, exit, join, then one block per case
  EXPECT_TRUE(b.defs(3).empty());
  EXPECT_EQ(b.defs(4), (V{"color", "red"}));
  EXPECT_EQ(b.defs(5), (V{"first", "rest"}));
}

TEST(LintBlockGraph, MatchWithCatchAllArmsThatLeave) {
  Built leaves("v = 1\nmatch v { 1 => { return 1 } _ => { return 2 } }\nz = 1\n");
  EXPECT_TRUE(leaves.graph.blocks[2].closed);
  EXPECT_TRUE(leaves.graph.blocks[2].predecessors.empty());
  EXPECT_EQ(leaves.graph.unreachable, (std::vector<Pos>{{3, 1}}));
  Built named("v = 1\nmatch v { 1 => { return 1 } x => { return 2 } }\nz = 1\n");
  // A bare name does not close the match the way `_` does, so the join stays open and `z` is
  // recorded.
  EXPECT_FALSE(named.graph.blocks[2].closed);
  EXPECT_EQ(named.defs(2), V{"z"});
}

TEST(LintBlockGraph, TryHandlersAndFinally) {
  Built plain("try { return 1 } except { e: Err => { return 2 } }\nz = 1\n");
  EXPECT_EQ(plain.graph.unreachable, (std::vector<Pos>{{2, 1}}));
  Built fin("try { return 1 } except { e: Err => { return 2 } } finally { f() }\nz = 1\n");
  EXPECT_EQ(fin.graph.unreachable, (std::vector<Pos>{{2, 1}}));
  // The finally block is entered from the join alone.
  const LintBlock& join = fin.graph.blocks[2];
  // Even with no way in, the closed join keeps its edge to the finally block, which would
  // otherwise be cut off from the graph.
  ASSERT_EQ(join.successors.size(), 1u);
  EXPECT_TRUE(join.predecessors.empty());
}

TEST(LintBlockGraph, BuiltinNames) {
  EXPECT_TRUE(is_cfg_builtin_name("len"));
  EXPECT_TRUE(is_cfg_builtin_name("zip"));
  // Names the scope rules treat as builtins but this lint does not.
  EXPECT_FALSE(is_cfg_builtin_name("eval"));
  EXPECT_FALSE(is_cfg_builtin_name("_"));
}

}  // namespace
}  // namespace ombrel
