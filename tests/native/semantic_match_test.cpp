// Non-exhaustive match findings ("I103") of the checking visitor.
#include <gtest/gtest.h>

#include "core/src/lower/lower.hpp"
#include "core/src/semantic/analyzer.hpp"
#include "tests/native/semantic_support.hpp"

namespace ombrel {
namespace {

using namespace test;

// Lowers the source, analyses the tree and returns the messages in the order they were reported,
// so callers can check the wording, number and order of findings in one comparison.
std::vector<std::string> findings(std::string_view source) {
  auto tree = lower_source(source);
  EXPECT_TRUE(tree) << tree.error();
  // EXPECT_TRUE records a failure but goes on, so this return keeps a failed lowering from being
  // dereferenced below.
  if (!tree) return {};
  SemanticAnalyzer analyzer;
  analyzer.optimize_override = TriState::Off;  // as the linter runs it
  auto result = analyzer.analyze(*tree);
  EXPECT_TRUE(result) << result.error();
  std::vector<std::string> out;
  for (const auto& d : result->diagnostics) {
    // Checked for each diagnostic, so a source that also triggers some other kind of finding fails
    // here, not merely in the message comparison.
    EXPECT_EQ(d.code, "I103");
    EXPECT_EQ(d.severity, 1);
    out.push_back(d.message);
  }
  return out;
}

// The declaration order differs from the alphabetical one on purpose of the checks: with only Red
// covered, the message lists "Blue, Green", not the order written here.
const char* const kColor = "enum Color { Red Green Blue }\n";
// Also binds s to a Circle, so a match on s has a known union as its subject.
const char* const kShape = "union Shape { Circle(r) Empty }\ns = Shape.Circle(1)\n";
// Expected where the subject's type is not known, as with an unbound name, a call result or a
// variable whose recorded type was dropped.
const char* const kRuntime = "Match has no wildcard branch; exhaustiveness depends on runtime values";

TEST(MatchExhaustiveness, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string source;
    V want;
  };
  // The constants are character pointers, which cannot be joined to a literal with +; a
  // std::string can.
  const std::string color = kColor;
  const std::string shape = kShape;
  // A guarded case covers nothing, because its guard may fail: Blue with "if x" is still reported
  // missing. A plain variable among alternatives catches everything, and an unknown member such as
  // Purple neither helps nor harms. For the union, a bare Shape.Circle does not cover the variant,
  // while Shape.Circle{r} does.
  const Case cases[] = {
      {color + "c = Color.Red\nmatch c { Color.Red => {1} Color.Blue => {2} }",
       V{"Non-exhaustive match on enum 'Color'; missing: Green"}},
      {color + "c = Color.Red\nmatch c { Color.Red => {1} Color.Blue => {2} Color.Green => {3} }", V{}},
      {color + "c = Color.Red\nmatch c { Color.Red => {1} Color.Blue => {2} Color.Green => {3} Color.Purple => {4} }",
       V{}},
      {color + "c = Color.Red\nmatch c { Color.Red => {1} Color.Blue if x => {2} }",
       V{"Non-exhaustive match on enum 'Color'; missing: Blue, Green"}},
      {color + "c = Color.Red\nmatch c { Color.Red => {1} _ => {2} }", V{}},
      {color + "c = Color.Red\nmatch c { Color.Red | x => {1} }", V{}},
      {color + "c = Color.Red\nmatch c { Color.Red | Color.Green | Color.Blue => {1} }", V{}},
      {"b = True\nmatch b { True => {1} }", V{"Non-exhaustive match on boolean; missing: False"}},
      {"b = False\nmatch b { False => {1} }", V{"Non-exhaustive match on boolean; missing: True"}},
      {"b = True\nmatch b { 1 => {1} }", V{"Non-exhaustive match on boolean; missing: True, False"}},
      {"b = True\nmatch b { True => {1} False => {0} }", V{}},
      {"match x { 1 => {1} }", V{kRuntime}},
      {"match f() { 1 => {1} }", V{kRuntime}},
      {shape + "match s { Shape.Circle => {1} Shape.Empty => {2} }",
       V{"Non-exhaustive match on union 'Shape'; missing: Circle"}},
      {shape + "match s { Shape.Circle{r} => {1} Shape.Empty => {2} }", V{}},
      {shape + "match Shape.Empty { Shape.Circle{r} => {1} }",
       V{"Non-exhaustive match on union 'Shape'; missing: Empty"}},
      // A variable hides the type of the same name.
      {color + "Color = 1\nc = Color.Red\nmatch c { Color.Red => {1} }", V{kRuntime}},
      // What an if, a loop or a function records is forgotten after it.
      {color + "if x { c = Color.Red }\nmatch c { Color.Red => {1} }", V{kRuntime}},
      {color + "c = Color.Red\nwhile x { c = 1 }\nmatch c { Color.Red => {1} }",
       V{"Non-exhaustive match on enum 'Color'; missing: Blue, Green"}},
      {"if x { enum E { A B } }\ne = E.A\nmatch e { E.A => {1} }", V{kRuntime}},
      {color + "f = (Color) => { c = Color.Red\n match c { Color.Red => {1} } }\n"
               "d = Color.Red\nmatch d { Color.Red => {1} }",
       V{kRuntime, "Non-exhaustive match on enum 'Color'; missing: Blue, Green"}},
      // Program order, an outer match before the matches in its cases.
      {"match x { 1 => { match y { 2 => {2} } } }\nmatch z { 3 => {3} }", V{kRuntime, kRuntime, kRuntime}},
  };
  for (const auto& c : cases) EXPECT_EQ(findings(c.source), c.want) << c.source;
}

TEST(MatchExhaustiveness, PositionsAndListCaseLists) {
  auto tree = lower_source("x = 1\nmatch x { 1 => {1} }");
  ASSERT_TRUE(tree);
  auto result = SemanticAnalyzer().analyze(*tree);
  ASSERT_TRUE(result);
  // Must hold before the element is read below, so it is an ASSERT.
  ASSERT_EQ(result->diagnostics.size(), 1u);
  // "x = 1" and its newline take bytes 0 to 5, so the match starts at 6. Its text is 20 bytes
  // long, which puts the exclusive end at 26.
  EXPECT_EQ(result->diagnostics[0].start_byte, 6u);
  EXPECT_EQ(result->diagnostics[0].end_byte, 26u);
  // Only a Tuple of cases is checked.
  IR listed = O(IROpCode::OpMatch, {R("v"), L({T({ir::PatternLiteral{Box(I(1))}, None(), I(1)})})});
  // The subject is unknown and the literal 1 is no catch-all, so the same case held in a Tuple
  // would give the runtime finding.
  result = SemanticAnalyzer().analyze(listed);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->diagnostics.empty());
  // A catch-all nested in alternatives.
  IR nested = ir::PatternOr{{PatternOf("A"), ir::PatternOr{{PatternOf("B"), ir::PatternVar{"v"}}}}};
  // Here the cases are in a Tuple, so the check does run. It stays silent only if the search for a
  // catch-all goes down through both levels of alternatives to the variable v.
  result = SemanticAnalyzer().analyze(O(IROpCode::OpMatch, {R("v"), T({T({nested, None(), I(1)})})}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->diagnostics.empty());
}

}  // namespace
}  // namespace ombrel
