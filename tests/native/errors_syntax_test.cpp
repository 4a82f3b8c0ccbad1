#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/src/parser/grammar.hpp"
#include "tools/src/errors/friendly_syntax_error.hpp"

namespace ombrel {
namespace {

std::optional<std::string> message_for(const std::string& source) {
  auto parsed = parse_text(make_parser().get(), source);
  if (!parsed) return parsed.error().message;
  return friendly_syntax_error(*parsed, source);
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
      // The language's own keyword gets no "did you mean" itself; the token
      // at which the parse failed is named, with a hint where its place
      // tells what was meant.
      {"if x { 1 } else if y { 2 }", "Unexpected token 'if y' at line 1, column 17. Did you mean 'elif'?"},
      {"for x { 1 }", "Unexpected token '{' at line 1, column 7"},
      {"match ys { [a, b] => 1 }", "Unexpected token '[a, b] => 1 }' at line 1, column 12"},
      {"enum Color { Red, Green }",
       "Unexpected token ',' at line 1, column 17. Variants are separated by ';' or new lines"},
      {"struct P { x = 0, y = 0 }",
       "Unexpected token ',' at line 1, column 17. Members are separated by ';' or new lines"},
      {"d = {\n  \"a\": 1, \"b\": 2 }",
       "Unexpected token ': 1, \"b\": 2' at line 2, column 6. "
       "A '{' that ends its line opens a block: a dict's first key goes on the line of its '{'"},
      // Longer than 20 bytes: cut at 20, or before a character that byte 20 splits.
      {"x = match y { } + 1 + 2 + 3 + 4 + 5", "Unexpected token '} + 1 + 2 + 3 + 4 + ' at line 1, column 15"},
      {"x = 1 $a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "Unexpected token '$a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9' "
       "at line 1, column 7"},
      {"x = 1 $\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "Unexpected token '$\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9' "
       "at line 1, column 7"},
      {"   @@@", "Unexpected token '@@' at line 1, column 5"},
      {"y = 1 +", "Expected identifier at line 1, column 8"},
      // A missing closer names where its opener stands.
      {"match x { 1 => { 2 }", "Expected } at line 1, column 21. '{' opened at line 1, column 9 is not closed"},
      {"f = (x) => {\n  if x {\n    1\n\ny = 2\n",
       "Expected } at line 6, column 1. '{' opened at line 2, column 8 is not closed"},
      {"x = [1, 2\n", "Unexpected token 'x = [1, 2' at line 1, column 1. '[' opened at line 1, column 5 is not closed"},
      {"s = \"abc\ny = 1\n", "Unexpected token '\"' at line 1, column 5. The string opened at line 1, column 5 is not closed"},
      // Nesting deeper than the front end takes is refused before parsing.
      {"x = " + std::string(1001, '(') + "1" + std::string(1001, ')'), "Nesting too deep at line 1, column 1005"},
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
