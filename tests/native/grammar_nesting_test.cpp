// The nesting read before parsing: forms that nest without brackets are
// refused where they pass the limit, and nothing the lowering takes is.
#include <gtest/gtest.h>

#include <string>

#include "core/src/lower/lower.hpp"
#include "core/src/parser/nesting.hpp"
#include "grammar_support.hpp"

namespace ombrel::test {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A form repeated n times: head, n units, the end, then a closer for each
// unit of the forms that need one.
struct Shape {
  const char* name;
  std::string head, unit, end, closer;
  std::string text(int n) const { return head + repeat(unit, n) + end + repeat(closer, n); }
};

const Shape kShapes[] = {
    {"prefix minus", "x = ", "-", "1", ""},
    {"prefix plus", "x = ", "+", "1", ""},
    {"bitwise not", "x = ", "~ ", "1", ""},
    {"not", "x = ", "not ", "y", ""},
    {"nd map", "x = ", "~> ", "f", ""},
    {"power", "x = ", "2 ** ", "1", ""},
    {"sum", "x = ", "1 + ", "1", ""},
    {"product", "x = ", "1 * ", "1", ""},
    {"or", "x = ", "a or ", "b", ""},
    {"coalesce", "x = ", "a ?? ", "b", ""},
    {"bit or", "x = ", "1 | ", "1", ""},
    {"shift", "x = ", "1 << ", "1", ""},
    {"comparison", "x = ", "1 < ", "1", ""},
    {"is not", "x = ", "a is not ", "b", ""},
    {"attributes", "x = y", ".a", "", ""},
    {"method calls", "x = y", ".f(1)", "", ""},
    {"calls", "x = f", "(1)", "", ""},
    {"indexes", "x = y", "[0]", "", ""},
    {"broadcasts", "x = y", ".[+ 1]", "", ""},
    {"targets", "", "a = ", "1", ""},
    {"index targets", "x", "[0]", " = 1", ""},
    {"decorators", "", "@d\n", "x = 1", ""},
    {"with bindings", "with ", "a = 1, ", "{ }", ""},
    {"if heads", "x = ", "if ", "y", " {1}"},
    {"match heads", "x = ", "match ", "y", " { _ => {1} }"},
    {"negated groups", "x = ", "-(", "1", ")"},
    {"sums in calls", "x = ", "f(1 + ", "1", ")"},
};

// Lowers the runtime's own tree, which nothing refused before parsing.
bool lowers(const std::string& text) {
  TreePtr tree = runtime_parse(text);
  TSNode root = ts_tree_root_node(tree.get());
  EXPECT_FALSE(ts_node_has_error(root)) << text.substr(0, 60);
  return transform_node(root, text).has_value();
}

TEST(Nesting, EachFormIsRefusedOnlyWhereTheLoweringRefusesIt) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    EXPECT_TRUE(first_too_deep(shape.text(kMaxNesting + 1), 0, shape.text(kMaxNesting + 1).size()));
    // Near the limit, a text the scan refuses is one the lowering refuses.
    for (int n = int(kMaxNesting) - 12; n <= int(kMaxNesting); n += 3) {
      std::string text = shape.text(n);
      if (first_too_deep(text, 0, text.size())) EXPECT_FALSE(lowers(text)) << n;
    }
    // Well within it, both take the text (nested ND maps are not a program).
    std::string text = shape.text(int(kMaxNesting) / 4);
    EXPECT_FALSE(first_too_deep(text, 0, text.size()));
    if (shape.unit != "~> ") EXPECT_TRUE(lowers(text));
  }
}

TEST(Nesting, RefusesAtTheTokenThatPassesTheLimit) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"x = " + repeat("-", 5000) + "1", 4 + 1000},
      {"x = " + repeat("~> ", 5000), 4 + 3000},
      {"x = " + repeat("1+", 5000) + "1", 4 + 2000 + 1},
      {"x = " + repeat("2**", 5000) + "1", 4 + 3000 + 1},
      {"x = y" + repeat(".a", 5000), 5 + 2000},
      {repeat("if ", 5000) + "y", 3000},
      {repeat("(", 5000), 1000},
      // A level open in a bracket counts inside it.
      {"x = " + repeat("-", 600) + "(" + repeat("-", 600) + "1)", 4 + 600 + 1 + 399},
  };
  for (const auto& [text, offset] : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_EQ(first_too_deep(text, 0, text.size()), offset);
  }
}

// Long forms that do not nest: however long, no level is spent on them.
TEST(Nesting, FlatFormsAreNotCounted) {
  const std::string texts[] = {
      "x = [" + repeat("-1, ", 5000) + "]",
      "x = {" + repeat("-a: -1, ", 5000) + "}",
      repeat("x = -y.a\n", 5000),
      repeat("x = -1; ", 5000),
      "match x {\n  " + repeat("1 | ", 5000) + "2 => {1}\n}",
      "try { 1 } except { e: " + repeat("A | ", 5000) + "B => {1} }",
      "if x {1}" + repeat(" elif x {1}", 5000),
      "struct S { " + repeat("a = -1 ", 5000) + "}",
      "struct S { " + repeat("@d f(self) => {1}\n", 5000) + "}",
      "f(" + repeat("a = -1, ", 5000) + ")",
      "x = f\"" + repeat("{-1}", 5000) + "\"",
      "x = -1\r" + repeat("y = 1\r-y\r", 5000),
      "x = y\n" + repeat("  .f()\n", 900) + repeat("x = y.a\n", 5000),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 30));
    EXPECT_FALSE(first_too_deep(text, 0, text.size()));
  }
}

}  // namespace
}  // namespace ombrel::test
