#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/src/parser/grammar.hpp"
#include "tools/src/errors/friendly_syntax_error.hpp"

namespace ombrel {
namespace {

std::optional<std::string> message_for(const std::string& source) {
  TreePtr tree = parse(source);
  if (!tree) return "no tree";
  return friendly_syntax_error(ts_tree_root_node(tree.get()), source);
}

struct Case {
  std::string source;
  std::optional<std::string> message;
};

TEST(FriendlySyntaxError, BrokenPrograms) {
  const Case cases[] = {
      {"x = 1\ny = x + 2\n", std::nullopt},
      {"class Foo { }", "Unexpected token 'class Foo' at line 1, column 1. Did you mean 'struct'?"},
      {"function f() { 1 }",
       "Unexpected token 'function f()' at line 1, column 1. "
       "Ombrel uses `(args) => { }` for function definitions"},
      {"whle x { 1 }", "Unexpected token 'whle x' at line 1, column 1. Did you mean 'while'?"},
      // A word unlike every keyword, on a later line.
      {"x = 1\nlet y = 2", "Unexpected token 'y' at line 2, column 5"},
      // The language's own keyword gets no "did you mean" itself.
      {"if x { 1 } else if y { 2 }", "Unexpected token 'if y' at line 1, column 17"},
      {"for x { 1 }", "Unexpected token 'for x' at line 1, column 1"},
      // Longer than 20 bytes: cut at 20, or before a character that byte 20 splits.
      {"x = match y { } + 1 + 2", "Unexpected token 'x = match y { } + 1 ' at line 1, column 1"},
      {"x = 1 $a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "Unexpected token '$a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9' "
       "at line 1, column 7"},
      {"x = 1 $\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "Unexpected token '$\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9' "
       "at line 1, column 7"},
      {"   @@@", "Unexpected token '@@@' at line 1, column 4"},
      {"y = 1 +", "Expected identifier at line 1, column 8"},
      {"match x { 1 => { 2 }", "Expected } at line 1, column 21"},
      {"x.[+", "Expected ] at line 1, column 5"},
      // The first error in document order wins over a later missing token.
      {"$ 1\ny = (1", "Unexpected token '$' at line 1, column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_for(c.source), c.message) << c.source;
}

TEST(FriendlySyntaxError, HintTable) {
  EXPECT_EQ(syntax_hint("switch"), "Did you mean 'match'?");
  EXPECT_EQ(syntax_hint("elseif"), "Did you mean 'elif'?");
  EXPECT_EQ(syntax_hint("null"), "Did you mean 'None'?");
  EXPECT_EQ(syntax_hint("undefined"), "Did you mean 'None'?");
  EXPECT_EQ(syntax_hint("nil"), "Did you mean 'None'?");
  EXPECT_EQ(syntax_hint("true"), "Did you mean 'True'?");
  EXPECT_EQ(syntax_hint("false"), "Did you mean 'False'?");
  EXPECT_EQ(syntax_hint("function"), "Ombrel uses `(args) => { }` for function definitions");
  EXPECT_EQ(syntax_hint("func"), "Ombrel uses `(args) => { }` for function definitions");
  EXPECT_EQ(syntax_hint("const"), "Ombrel uses `name = value` for variable binding (no `const` keyword)");
  EXPECT_EQ(syntax_hint("var"), "Ombrel uses `name = value` for variable binding (no `var` keyword)");
  // The language's own words are never "corrected" into themselves; case counts.
  for (const char* word : {"elif", "None", "True", "False", "Class", "NULL", "else if"})
    EXPECT_EQ(syntax_hint(word), std::nullopt) << word;
}

}  // namespace
}  // namespace ombrel
