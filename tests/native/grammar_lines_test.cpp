// Where a line end separates statements and where it is whitespace, and how
// the lexical rules split text into tokens.

#include <string>

#include "tests/native/grammar_support.hpp"

namespace ombrel::test {
namespace {

// Adjacent string literals are joined by the compiler, so these macros hold literals alone, and
// the place that uses them writes the space between nodes. The printed tree has node kinds and
// field names but no source text, so 1, 42 and 0x1F all read as INT.
#define INT "(literal (number (integer)))"
// INT is expanded where BLOCK_INT is used, not here, so both must still be defined at the last
// use; the same holds for the macros built on BLOCK_INT.
#define BLOCK_INT "(block (statement " INT "))"
// The else_clause sits inside the if_expr, which is how a case shows that the line end before else
// was taken as whitespace and not as the end of the statement.
#define IF_ELSE "(statement (if_expr condition: (identifier) consequence: " BLOCK_INT " (else_clause body: " BLOCK_INT ")))"
#define IF_ONLY "(statement (if_expr condition: (identifier) consequence: " BLOCK_INT "))"
// What the parser recovers when a dangling "else { 2 }" starts a statement.
#define STRAY_ELSE "(ERROR (lvalue (unpack_target (identifier)))) (statement " BLOCK_INT ")"
// Names and values do not show, so cases tell x = 1 from y = 2 by the number and order of
// statements.
#define ASSIGN "(statement (assignment (lvalue (unpack_target (identifier))) " INT "))"

class Lines : public testing::TestWithParam<ParseCase> {};

// The whole program is compared as an exact string, so a stray ERROR or a lost comment node fails
// a case just as a wrong split does.
TEST_P(Lines, ParseTo) { EXPECT_EQ(source_sexp(GetParam().source), GetParam().expected); }

// Runs of separators collapse without leaving empty nodes: \n\nx;;y;\n\n;z\n gives three
// statements. A comment stops short of its line end, which therefore still separates. The split
// matters after return and raise because both take an optional operand: read as whitespace, the
// line end would make x the returned value. Likewise "x\n- y" is two statements, the second a
// unary minus, not a subtraction.
INSTANTIATE_TEST_SUITE_P(Separators, Lines, testing::Values(
    ParseCase{"LineEndSeparates", "x\ny", "(source_file (statement (identifier)) (statement (identifier)))"},
    ParseCase{"SemicolonSeparates", "x; y", "(source_file (statement (identifier)) (statement (identifier)))"},
    ParseCase{"CarriageReturnAlone", "x\ry", "(source_file (statement (identifier)) (statement (identifier)))"},
    ParseCase{"CrLf", "x\r\ny\r\n", "(source_file (statement (identifier)) (statement (identifier)))"},
    ParseCase{"RepeatedSeparators", "\n\nx;;y;\n\n;z\n", "(source_file (statement (identifier)) (statement (identifier)) (statement (identifier)))"},
    ParseCase{"BlankLinesInBlock", "{\n\n  x\n\n  y\n\n}", "(source_file (statement (block (statement (identifier)) (statement (identifier)))))"},
    ParseCase{"Empty", "", "(source_file)"},
    ParseCase{"OnlyBlanks", "\n \t\r\n\n", "(source_file)"},
    ParseCase{"OnlyComments", "# one\n\n# two\n", "(source_file (comment) (comment))"},
    ParseCase{"CommentKeepsLineEnd", "x = 1 # one\ny = 2", "(source_file " ASSIGN " (comment) " ASSIGN ")"},
    ParseCase{"CommentBeforeCrLf", "x = 1 # one\r\ny = 2", "(source_file " ASSIGN " (comment) " ASSIGN ")"},
    ParseCase{"BareReturnEndsAtLineEnd", "return\nx", "(source_file (statement (return_stmt)) (statement (identifier)))"},
    ParseCase{"BareRaiseEndsAtLineEnd", "raise\nx", "(source_file (statement (raise_stmt)) (statement (identifier)))"},
    ParseCase{"LineEndBeforeOperatorEnds", "x\n- y", "(source_file (statement (identifier)) (statement (unary (unary_op) (identifier))))"}),
    case_name);

// A continuation word must match whole and in lower case, so elsewhere, else_, Else and finallyx
// do not join. The cases fit a reach of two line-end characters: \n\n and \r\n still join, while
// \n\n\n and \r\n\r\n end the if. A line end right after { commits to a block, so a: 1 is an error
// there, whereas one after the first colon leaves a dict. The 12 in UNEXPECTED is the form feed's
// character code.
INSTANTIATE_TEST_SUITE_P(Continuations, Lines, testing::Values(
    ParseCase{"DotContinuesChain", "xs\n  .map(f)\n\t.len()",
              "(source_file (statement (chained (identifier) (callattr method: (identifier) (arguments (args (identifier)))) (callattr method: (identifier) (arguments)))))"},
    ParseCase{"LeadingPointNumberJoins", "x\n.5", "(source_file (statement (identifier)) (ERROR (integer)))"},
    ParseCase{"Else", "if a { 1 }\nelse { 2 }", "(source_file " IF_ELSE ")"},
    ParseCase{"ElseIndented", "if a { 1 }\n  else\n  { 2 }", "(source_file " IF_ELSE ")"},
    ParseCase{"ElseAfterOneEmptyLine", "if a { 1 }\n\nelse { 2 }", "(source_file " IF_ELSE ")"},
    ParseCase{"ElseAfterTwoEmptyLines", "if a { 1 }\n\n\nelse { 2 }", "(source_file " IF_ONLY " " STRAY_ELSE ")"},
    ParseCase{"ElseAfterCrLf", "if a { 1 }\r\nelse { 2 }", "(source_file " IF_ELSE ")"},
    ParseCase{"ElseAfterCr", "if a { 1 }\relse { 2 }", "(source_file " IF_ELSE ")"},
    ParseCase{"ElseAfterEmptyCrLfLine", "if a { 1 }\r\n\r\nelse { 2 }", "(source_file " IF_ONLY " " STRAY_ELSE ")"},
    ParseCase{"ElseInOtherCase", "if a { 1 }\nElse { 2 }", "(source_file " IF_ONLY " " STRAY_ELSE ")"},
    ParseCase{"LongerWordEnds", "if a { 1 }\nelsewhere", "(source_file " IF_ONLY " (statement (identifier)))"},
    ParseCase{"WordWithUnderscoreEnds", "if a { 1 }\nelse_ = 1", "(source_file " IF_ONLY " " ASSIGN ")"},
    ParseCase{"Elif", "if a { 1 }\nelif b { 2 }",
              "(source_file (statement (if_expr condition: (identifier) consequence: " BLOCK_INT " (elif_clause condition: (identifier) consequence: " BLOCK_INT "))))"},
    ParseCase{"ExceptAndFinally", "try { 1 }\nexcept { _ => { 2 } }\nfinally { 3 }",
              "(source_file (statement (try_stmt body: " BLOCK_INT " (except_block (except_clause (except_pattern (pattern_wildcard)) handler: " BLOCK_INT ")) (finally_clause body: " BLOCK_INT "))))"},
    ParseCase{"EightLetterWordEnds", "try { 1 }\nfinallyx = 1",
              "(source_file (statement (try_stmt body: " BLOCK_INT ")) " ASSIGN ")"},
    ParseCase{"WordAtEndOfInput", "if a { 1 }\nelse", "(source_file " IF_ONLY " (ERROR))"},
    ParseCase{"ArgumentsSpanLines", "f(1,\n  2,\n  3)",
              "(source_file (statement (call (identifier) (arguments (args " INT " " INT " " INT ")))))"},
    ParseCase{"OperatorAtLineEnd", "x +\n y", "(source_file (statement (additive (identifier) (add_sub_op) (identifier))))"},
    ParseCase{"DecoratorLine", "@d\nx = 1", "(source_file (statement (assignment (decorator (identifier)) (lvalue (unpack_target (identifier))) " INT ")))"},
    ParseCase{"LineEndAfterBraceOpensBlock", "{\n  a: 1 }", "(source_file (statement (block (ERROR (statement (identifier))) (statement " INT "))))"},
    ParseCase{"LineEndAfterFirstColonIsBlank", "{ a:\n 1,\n b: 2\n}",
              "(source_file (statement (bracket_dict (bracket_dict_items (colon_pair key: (identifier) value: " INT ") (colon_pair key: (identifier) value: " INT ")))))"},
    ParseCase{"FormFeedIsNotLineEnd", "x = 1\f\ny = 2", "(source_file " ASSIGN " (ERROR (UNEXPECTED 12)) " ASSIGN ")"}),
    case_name);

// At most 50 blanks are looked past before a continuation word.
TEST(LinesIndent, ContinuationLooksPastAtMostFiftyBlanks) {
  const std::string continued = "(source_file " IF_ELSE ")";
  const std::string ended = "(source_file " IF_ONLY " " STRAY_ELSE ")";
  for (char blank : {' ', '\t'}) {
    // Parentheses matter here: with braces the initializer-list constructor would be chosen and
    // give a two-character string instead of 49 blanks.
    std::string indent49(49, blank);
    // 49 + 1 = 50 blanks still join, and the next check ends the run in a tab because blanks count
    // by character, not by width. int(blank) prints 32 or 9 to tell the two runs apart.
    EXPECT_EQ(source_sexp("if a { 1 }\n" + indent49 + " else { 2 }"), continued) << int(blank);
    EXPECT_EQ(source_sexp("if a { 1 }\n" + indent49 + "\t" + "else { 2 }"), continued) << int(blank);
    // 49 + 2 = 51 is one blank too many, so the if ends and the else is left to error recovery.
    EXPECT_EQ(source_sexp("if a { 1 }\n" + indent49 + "  else { 2 }"), ended) << int(blank);
  }
  // A trailing run of blanks longer than the limit still ends the file cleanly.
  EXPECT_EQ(source_sexp("if a { 1 }\n" + std::string(200, ' ')), "(source_file " IF_ONLY ")");
}

// Four bases give the same integer node, and the minus in 2.5E-3 belongs to the number. Here .5 is
// a float, while at the start of a line its dot joins the line before, as in
// LeadingPointNumberJoins. A line end inside quotes is string content, not a separator. The \x00
// escape gets a node in the byte string, but escapes in plain strings get none. Nonex shows that a
// keyword must match as a whole word.
INSTANTIATE_TEST_SUITE_P(Tokens, Lines, testing::Values(
    ParseCase{"Integers", "0x1F; 0b101; 0o17; 42",
              "(source_file (statement " INT ") (statement " INT ") (statement " INT ") (statement " INT "))"},
    ParseCase{"Floats", "1.5; .5; 1e10; 2.5E-3",
              "(source_file (statement (literal (number (float)))) (statement (literal (number (float)))) (statement (literal (number (float)))) (statement (literal (number (float)))))"},
    ParseCase{"DecimalAndImaginary", "1d; 1.5D; 2j; 1.5J",
              "(source_file (statement (literal (number (decimal)))) (statement (literal (number (decimal)))) (statement (literal (number (imaginary)))) (statement (literal (number (imaginary)))))"},
    ParseCase{"StringEscapes", "\"a\\n\\x41\\u0041\\U00000041\"; 'it\\'s'", "(source_file (statement (literal (string))) (statement (literal (string))))"},
    ParseCase{"ShortStringSpansLines", "\"a\nb\"", "(source_file (statement (literal (string))))"},
    ParseCase{"LongStringsTakeAnyEscape", "\"\"\"x \"\" \\q\"\"\"; '''a'''", "(source_file (statement (literal (string))) (statement (literal (string))))"},
    ParseCase{"FString", "f\"a{x!r:>10}b{y=}c\"",
              "(source_file (statement (literal (fstring (fstring_text_double) (interpolation (identifier) (fstring_conversion) (format_spec)) (fstring_text_double) (interpolation (identifier) (fstring_debug)) (fstring_text_double)))))"},
    ParseCase{"FStringBraceAndBangAreText", "f'{x}!}'",
              "(source_file (statement (literal (fstring (interpolation (identifier)) (fstring_text_single) (fstring_text_single)))))"},
    ParseCase{"LongFString", "f\"\"\"{x} \"\" y\"\"\"",
              "(source_file (statement (literal (fstring (interpolation (identifier)) (fstring_text_long_double) (fstring_text_long_double)))))"},
    ParseCase{"ByteStrings", "b\"a\\x00b\"; b'''raw \\q'''",
              "(source_file (statement (literal (bstring (escape_sequence)))) (statement (literal (bstring))))"},
    ParseCase{"Constants", "None; True; False; Nonex",
              "(source_file (statement (literal (none))) (statement (literal (true))) (statement (literal (false))) (statement (identifier)))"}),
    case_name);

#undef ASSIGN
#undef STRAY_ELSE
#undef IF_ONLY
#undef IF_ELSE
#undef BLOCK_INT
#undef INT

TEST(TokenErrors, AreSyntaxErrors) {
  // The list holds plain C strings, and each string_view finds its length at the terminating zero,
  // so a source with an embedded zero byte would be cut short.
  for (std::string_view source : {
           "\"bad \\q\"",       // unknown escape in a short string
           "f\"{x} \\q\"",
           "caf\u00e9 = 1",     // identifiers are ASCII
           "x = 1\v",           // vertical tab is neither blank nor line end
       }) {
    EXPECT_TRUE(has_error(source)) << source;
  }
}

}  // namespace
}  // namespace ombrel::test
