// Lowering errors that a clean parse tree cannot reach (handed nodes of
// another kind, or texts the grammar never produces), and the depth budget
// that keeps hostile nesting from exhausting the stack.
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>

#include "core/src/lower/forms.hpp"
#include "core/src/parser/grammar.hpp"

namespace ombrel {
namespace {

using Lower = std::function<LowerResult(TSNode, Lowering&)>;

// The first node of `kind` in pre-order.
std::optional<TSNode> find_kind(TSNode node, std::string_view kind) {
  if (node_kind(node) == kind) return node;
  for (TSNode child : all_children(node))
    if (auto found = find_kind(child, kind)) return found;
  return std::nullopt;
}

struct NodeCase {
  const char* source;
  const char* kind;  // the node handed to the lowering
  Lower lower;
  const char* error;
};

TEST(LowerErrors, NodesOfAnotherShape) {
  const NodeCase cases[] = {
      {"x", "identifier", transform_bool, "Invalid bool literal: x"},
      {"a < b", "comparison",
       [](TSNode n, Lowering& cx) { return transform_arith_op(n, cx, additive_operators()); },
       "Unknown operator: <"},
      {"a + b", "additive", transform_shift, "Unknown shift operator: "},
      {"a + b", "additive", transform_comparison, "comparison: invalid structure"},
      {"{}", "block", transform_call, "Call without function"},
      {"{}", "block", transform_index, "index: no children"},
      {"{}", "block", transform_fullslice, "fullslice: no children"},
      {"x[1]", "index", transform_fullslice, "fullslice: expected slice_range"},
      {"x", "identifier", transform_slice_range, "slice_range: no colons found"},
      {"{}", "block", transform_setattr, "setattr: no children"},
      {"x", "identifier", transform_assignment, "assignment requires at least lvalue and rvalue"},
      {"x", "identifier", transform_for, "for_stmt requires var, iterable, and body"},
      {"x", "identifier", transform_while, "while_stmt requires condition and body"},
      {"x", "identifier", transform_try, "try_stmt: missing body block"},
      {"{}", "block", transform_with, "with_stmt: requires at least one binding"},
      {"x", "identifier", transform_pragma_qualified, "pragma_qualified: expected namespace.attr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto tree = parse(c.source);
    auto node = find_kind(ts_tree_root_node(tree.get()), c.kind);
    ASSERT_TRUE(node) << c.kind;
    Lowering cx{c.source};
    auto result = c.lower(*node, cx);
    ASSERT_FALSE(result) << result->debug();
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(LowerErrors, LiteralTexts) {
  struct Case {
    LowerResult result;
    const char* error;
  };
  const Case cases[] = {
      {bool_literal("true"), "Invalid bool literal: true"},
      {number_literal("abc", 0, 3), "Invalid number: abc"},
      {number_literal("1.2.3", 0, 5), "Invalid number: 1.2.3"},
      {number_literal("0b12", 0, 4), "Invalid base-2 number: 0b12 (invalid digit found in string)"},
      {number_literal("0o+", 0, 3), "Invalid base-8 number: 0o+ (invalid digit found in string)"},
      {number_literal("0x-8000000000000001", 0, 19),
       "Invalid base-16 number: 0x-8000000000000001 (number too small to fit in target type)"},
      {string_literal("\""), "String literal too short"},
      {string_literal("\"\"\"\"\""), "Triple-quoted string literal too short"},
      {bstring_literal("b'"), "Byte string literal too short"},
      {bstring_literal("b'''''"), "Triple-quoted byte string literal too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error(), c.error);
  }
  // The signed readers take a sign, as far as the base prefix allows it.
  EXPECT_EQ(*number_literal("0x-8000000000000000", 0, 0), IR(ir::Int{INT64_MIN}));
  EXPECT_EQ(*number_literal("0b+101", 0, 0), IR(ir::Int{5}));
}

TEST(LowerErrors, ComparisonStructure) {
  Lowering cx{""};
  auto operands = [] {
    std::vector<IR> v;
    v.push_back(make_ref("a"));
    v.push_back(make_ref("b"));
    return v;
  };
  auto unknown = build_comparison(operands(), {"<>"}, 0, 0, cx);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown comparison operator: <>");
  // More operators than gaps between operands is malformed, never read past
  // the last operand.
  auto surplus = build_comparison(operands(), {"<", "<"}, 0, 0, cx);
  ASSERT_FALSE(surplus);
  EXPECT_EQ(surplus.error(), "comparison: invalid structure");
}

TEST(LowerErrors, FirstErrorInSourceOrderWins) {
  auto result = lower_source("f(0x8000000000000000, 0b11111111111111111111111111111111111111111111111111111111111111111)");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Invalid base-16 number: 0x8000000000000000 (number too large to fit in target type) at line 1, column 3");
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LowerErrors, HostileNestingFailsWithinTheDepthBudget) {
  const int n = 20000;
  const std::string sources[] = {
      repeat("(", n) + "1" + repeat(")", n),                 // nested parse tree
      "a" + repeat(".b", n),                                   // flat chain, deep IR
      "x" + repeat("[0]", n) + " = 1",                         // assignment target chain
      repeat("a = ", n) + "1",                                 // chained assignment
      "1" + repeat(" + 1", n),                                 // left-nested operators
      "1" + repeat(" < f()", n),                               // chained comparison
      repeat("@d\n", n) + "x = 1",                             // decorators
      "with " + repeat("a = 1, ", n) + "{ }",                  // with bindings
      "x = " + repeat("-", n) + "1",                           // prefix operators
  };
  // Refused before parsing, where they pass the limit.
  for (const auto& source : sources) {
    SCOPED_TRACE(source.substr(0, 20));
    auto result = lower_source(source);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Nesting too deep at line ")) << result.error();
  }
  // Calls and sums each spend two levels where the scan before parsing
  // counts one: the lowering refuses this text itself, naming the node
  // where its budget ran out.
  auto refused = lower_source("x = " + repeat("f(1 + ", 600) + "1" + repeat(")", 600));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Nesting too deep at line 1, column 2989");
}

// A thread with a small stack runs out of stack long before the level
// budget; the lowering stops while stack is left.
TEST(LowerErrors, SmallThreadStacksFailCleanly) {
  struct Run {
    std::string source;
    std::optional<LowerResult> result;
  } run{repeat("f(", 990) + "1" + repeat(")", 990), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* r = static_cast<Run*>(arg);
    r->result = lower_source(r->source);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_TRUE(run.result->error().starts_with(depth_error() + " at line 1, column ")) << run.result->error();
}

TEST(LowerErrors, OrdinaryNestingIsWellWithinTheBudget) {
  auto result = lower_source(repeat("(", 300) + "1" + repeat(")", 300) + "; a" + repeat(".b", 300));
  ASSERT_TRUE(result) << result.error();
  // The budget is per lowering, not spent across statements.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "x = (((1)))\n";
  EXPECT_TRUE(lower_source(many));
}

}  // namespace
}  // namespace ombrel
