#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/src/linter/control_flow_lint.hpp"
#include "tools/src/linter/driver.hpp"
#include "tools/src/linter/line_diff.hpp"
#include "tools/src/linter/noqa.hpp"
#include "tools/src/linter/semantic_merge.hpp"
#include "tests/native/linter_support.hpp"

namespace ombrel {
namespace {

using Tweak = std::function<void(LintConfig&)>;

// One expected finding: the first finding of `code` must match.
struct LintCase {
  std::string_view source;
  std::string_view code;
  std::uint64_t line, column;
  std::string_view message;
  // Leaving this out is a claim too: the finding must then carry no suggestion at all.
  std::optional<std::string_view> suggestion = std::nullopt;
  Tweak tweak = nullptr;
};

// Keeps the order of the findings, so the front of the result is the first one in the source.
std::vector<LintDiagnostic> of_code(const std::vector<LintDiagnostic>& all, std::string_view code) {
  std::vector<LintDiagnostic> out;
  for (const LintDiagnostic& d : all)
    if (d.code == code) out.push_back(d);
  return out;
}

LintConfig config_with(const Tweak& tweak) {
  LintConfig c;
  // Calling an empty std::function throws, so a row without a tweak gets the default settings
  // untouched.
  if (tweak) tweak(c);
  return c;
}

// The expected W310 to W313 findings below need the first switch and the E200 ones need the
// second, so those rows pass one of them.
void ir_on(LintConfig& c) { c.check_ir = true; }
void names_on(LintConfig& c) { c.check_names = true; }

void expect_case(const LintCase& c) {
  SCOPED_TRACE(std::string(c.source));
  // Findings with other codes are ignored, so one source may break several rules and serve several
  // rows.
  auto found = of_code(lint_source(c.source, config_with(c.tweak)), c.code);
  // Guards the call to front() below. A failure leaves only this function, so the remaining rows
  // still run.
  ASSERT_FALSE(found.empty()) << c.code;
  const LintDiagnostic& d = found.front();
  EXPECT_EQ(d.line, c.line);
  EXPECT_EQ(d.column, c.column);
  EXPECT_EQ(d.message, c.message);
  if (c.suggestion)
    EXPECT_EQ(d.suggestion, std::optional<std::string>(std::string(*c.suggestion)));
  else
    EXPECT_EQ(d.suggestion, std::nullopt);
  // The severity is looked up in the code table instead of being repeated in each row, so the
  // table is the one place that decides it.
  for (const LintCodeInfo& info : LINT_CODES)
    if (info.code == c.code) EXPECT_EQ(d.severity, info.severity);
  // The linter's own rules give only a start position. Ends come with the analyzer findings merged
  // in by the SemanticMerge tests.
  EXPECT_FALSE(d.end_line.has_value());
}

TEST(LintCodes, FindingsPerCode) {
  // Columns point at the offending part, not at the statement: in "x = 1 \t" the blanks begin at
  // column 6. A no-break space counts as trailing white space too. Limits are exceeded only by a
  // larger number, as with 3 statements against 2. The complexity of 3 is one for the function
  // plus one each for `if` and `elif`; `else` adds nothing. For W310 a function is judged by
  // itself, so `total` is reported inside `f` although an outer `total` has a value.
  const LintCase cases[] = {
      // scope rules
      {"f = (x, y) => { x }\n", "W201", 1, 9, "Parameter 'y' is never used"},
      {"xs = [1]\nfor i in xs { 1 }\n", "W200", 2, 5, "Variable 'i' is defined but never used"},
      {"m = import(\"mod\", wild=True)\n", "W202", 1, 1, "Wild import returns None; assignment is useless",
       "Use import(\"...\", wild=True) without assignment"},
      {"print(x)\n", "E200", 1, 7, "Name 'x' is not defined", std::nullopt, names_on},
      {"v = 1\nmatch v { Point{x, y} => { x } }\n", "W200", 2, 20, "Variable 'y' is defined but never used"},
      {"and = 1\nprint(and)\n", "W203", 1, 1, "'and' is a language keyword, avoid using it as a name"},
      {"f = (is) => { is }\n", "W203", 1, 6, "'is' is a language keyword, avoid using it as a name"},
      {"xs = [1]\nfor or in xs { or }\n", "W203", 2, 5, "'or' is a language keyword, avoid using it as a name"},
      // names read inside methods do not mark outer definitions used
      {"f = () => {\n  y = 1\n  struct S { m(self) => { y } }\n}\n", "W200", 2, 3,
       "Variable 'y' is defined but never used"},
      // a variable of a loop body belongs to the loop's scope
      {"xs = [1]\nfor i in xs { z = i }\nprint(z)\n", "E200", 3, 7, "Name 'z' is not defined", std::nullopt,
       names_on},
      {"f = () => { g() }\ng = () => { 1 }\n", "E200", 1, 13, "Name 'g' is not defined", std::nullopt, names_on},
      {"try { 1 } except { e: Oops => { e } }\n", "E200", 1, 23, "Name 'Oops' is not defined", std::nullopt,
       names_on},
      // driver checks
      {"f = () => {\n  return 1\n  x = 2\n}\n", "W300", 3, 3, "Unreachable code after return"},
      {"x = 1 \t\n", "W101", 1, 6, "Trailing whitespace", "x = 1"},
      {"x = 1  # c\xc2\xa0\n", "W101", 1, 11, "Trailing whitespace", "x = 1  # c"},
      // CST rules
      {"x = 1\ny = x == True\n", "I101", 2, 5, "Redundant comparison with boolean literal", "x"},
      {"x = 1\ny = x == False\n", "I101", 2, 5, "Redundant comparison with boolean literal", "not x"},
      {"x = 1\ny = x != True\n", "I101", 2, 5, "Redundant comparison with boolean literal", "not x"},
      {"x = 1\ny = x != False\n", "I101", 2, 5, "Redundant comparison with boolean literal", "x"},
      {"x = 1\ny = True == x\n", "I101", 2, 5, "Redundant comparison with boolean literal", "x"},
      {"x = 1\nx = x\n", "I102", 2, 1, "Self-assignment has no effect", "remove"},
      {"if False { a } else { b }\n", "W301", 1, 10, "Dead branch: condition is always False"},
      {"if True { a } elif c { b } else { d }\n", "W301", 1, 15, "Dead branch: previous condition is always True"},
      {"while True { for x in xs { break } }\n", "W302", 1, 1, "Loop condition is always True and body has no break"},
      {"while True { return 1 }\n", "W302", 1, 1, "Loop condition is always True and body has no break"},
      {"if a { if b { if c { 1 } } }\n", "I200", 1, 15, "Nesting depth 3 exceeds threshold 2", std::nullopt,
       [](LintConfig& c) { c.max_nesting_depth = 2; }},
      {"f = (x) => { if a { 1 } elif b { 2 } else { 3 } }\n", "I201", 1, 5,
       "Function cyclomatic complexity is 3, threshold is 2", std::nullopt,
       [](LintConfig& c) { c.max_cyclomatic_complexity = 2; }},
      {"f = () => { 1\n 2\n 3 }\n", "I202", 1, 5, "Function has 3 statements, threshold is 2", std::nullopt,
       [](LintConfig& c) { c.max_function_length = 2; }},
      {"f = (a, b) => { a + b }\n", "I203", 1, 5, "Function has 2 parameters, threshold is 1", std::nullopt,
       [](LintConfig& c) { c.max_parameters = 1; }},
      {"fact = (n) => { if n == 0 { 1 } else { n * fact(n - 1) } }\n", "I100", 1, 44,
       "Recursive call to 'fact' is not in tail position - consider restructuring for TCO"},
      {"v = 1\nmatch v { 1 => { 2 } }\n", "I103", 2, 1,
       "Match has no wildcard branch; exhaustiveness depends on runtime values", "_ => { ... }"},
      // control-flow lint
      {"c = 1\nif c { x = 1 }\nprint(x)\n", "W310", 3, 7, "'x' may be uninitialized", std::nullopt, ir_on},
      {"c = 1\nwhile c { x = 1 }\nprint(x)\n", "W310", 3, 7, "'x' may be uninitialized", std::nullopt, ir_on},
      {"try { x = f() } except { e: Err => { print(x) } }\n", "W310", 1, 44, "'x' may be uninitialized",
       std::nullopt, ir_on},
      {"y = 1\ntry { return y } finally { print(y) }\n", "W310", 2, 34, "'y' may be uninitialized", std::nullopt,
       ir_on},
      {"total = 0\nf = () => { print(total); total = 5 }\n", "W310", 2, 19, "'total' may be uninitialized",
       std::nullopt, ir_on},
      {"c = 1\nif c { return 1 } else { return 2 }\nz = 3\n", "W311", 3, 1, "unreachable code", std::nullopt, ir_on},
      {"x = 1\nx = 2\nprint(x)\n", "W312", 1, 1, "dead store: 'x' is overwritten before being read", std::nullopt,
       ir_on},
      {"x = 1\nprint(x)\nx = 2\n", "W312", 3, 1, "dead store: 'x' is overwritten before being read", std::nullopt,
       ir_on},
      {"total = 0\nf = () => { print(total); total = 5 }\n", "W312", 2, 27,
       "dead store: 'total' is overwritten before being read", std::nullopt, ir_on},
      {"f = (a) => { a = 1; a = 2; return a }\n", "W312", 1, 14,
       "dead store: 'a' is overwritten before being read", std::nullopt, ir_on},
      {"a = 1\nif a { return 1 } else { x = 2 }\n", "W313", 2, 19,
       "redundant else: previous branch always exits; flatten this block to the enclosing scope", std::nullopt,
       ir_on},
      {"a = 1\nif a { return 1 } elif b { x = 2 } else { y = 3 }\n", "W313", 2, 19,
       "redundant elif: previous branch always exits; this can be a top-level if", std::nullopt, ir_on},
      {"a = 1\nif a { if b { return 1 } else { return 2 } } else { x }\n", "W313", 2, 46,
       "redundant else: previous branch always exits; flatten this block to the enclosing scope", std::nullopt,
       ir_on},
  };
  for (const LintCase& c : cases) expect_case(c);
}

// Sources, settings and a code that must not be reported.
struct QuietCase {
  std::string_view source;
  std::string_view code;
  // A quiet row rules out its one code only; the same source may well produce others.
  Tweak tweak = nullptr;
};

TEST(LintCodes, QuietCases) {
  // Many rows sit right beside a reported case. A limit of 0 turns the nesting check off, and
  // `self` does not count as a parameter. Parentheses matter: `if (True)` and `x = (x)` are left
  // alone where the bare forms are reported. `count = count + 1` in a function gives no W310,
  // unlike a separate read before the assignment. Some sources appear twice because each row can
  // name only one code.
  const QuietCase cases[] = {
      {"f = (self, _a) => { 1 }\n", "W201"},
      {"struct S { m(self, unused) => { 1 } }\n", "W201"},
      {"f = () => {\n  struct Oops {}\n  try { 1 } except { e: Oops | ValueError => { e } }\n}\n", "W200"},
      {"f = () => {\n  y = 1\n  g = () => { y }\n  g\n}\n", "W200"},
      {"v = 1\nmatch v { _ => { 1 } }\n", "W200"},
      {"x = 1\n", "W200"},
      {"for _i in xs {}\n", "W200"},
      // An assignment to an enclosing scope's name updates that variable: no second variable, and one
      // updated in a loop and read on the next iteration is used.
      {"count = 0\ninc = () => { count = count + 1 }\n", "W204"},
      {"count = 0\ninc = () => { count = count + 1 }\n", "W200"},
      {"total = 0\nf = () => { total = 0 }\n", "W204"},
      {"total = 0\nf = () => { total = 0 }\n", "W200"},
      {"best = None\nbest_score = 0\nfor k in [1, 2] { s = k * 2\n if s > best_score { best_score = s; best = tuple(k, s) } }\n",
       "W204"},
      {"best = None\nbest_score = 0\nfor k in [1, 2] { s = k * 2\n if s > best_score { best_score = s; best = tuple(k, s) } }\n",
       "W200"},
      {"f = (xs) => {\n  best = None\n  for x in xs { if x { best = x } }\n  best\n}\n", "W200"},
      {"import(\"mod\", wild=True)\n", "W202"},
      {"import(\"mod\", \"name\")\nprint(name)\n", "E200", names_on},
      {"print(len)\n", "E200", names_on},
      {"fact = (n) => { if n <= 1 { 1 } else { n * fact(n - 1) } }\n", "E200", names_on},
      {"enum Color { Red; Green }\nunion Shape[T] { Circle(r: T); Square }\nprint(Color.Red, Shape.Square)\n", "E200",
       names_on},
      {"f = () => { return 1; x = 2 }\n", "W300"},
      {"x = 1\ny = 2\nx = y\n", "I102"},
      {"a = 1\nb = 2\na = b = a\n", "I102"},
      {"x = 1\nx = (x)\n", "I102"},
      {"if (True) { a }\n", "W301"},
      {"while True { if done { break } }\n", "W302"},
      {"if a { if b { if c { 1 } } }\n", "I200", [](LintConfig& c) { c.max_nesting_depth = 0; }},
      {"f = (self, x) => { x }\n", "I203", [](LintConfig& c) { c.max_parameters = 1; }},
      {"fact = (n, acc) => { if n == 0 { acc } else { fact(n - 1, acc * n) } }\n", "I100"},
      {"fib = (n) => { fib(n - 1) + fib(n - 2) }\n", "I100"},
      {"v = 1\nmatch v { _ => { 1 } }\n", "I103"},
      {"v = 1\nmatch v { (a, b) => { a } }\n", "I103"},
      {"x = 0\nc = 1\nif c { x = 1 }\nprint(x)\n", "W310", ir_on},
      {"print(y)\n", "W310", ir_on},
      {"print(len)\nlen = 3\n", "W310", ir_on},
      {"c = 1\nif c { return 1 }\nz = 3\n", "W311", ir_on},
      {"return 1\nz = 3\n", "W311", ir_on},
      {"x = 1\n", "W312", ir_on},
      {"i = 0\nwhile i < 10 { i = i + 1 }\n", "W312", ir_on},
      {"x = 1\nx = 2\ng = () => { x }\n", "W312", ir_on},
      {"count = 0\ninc = () => { count = count + 1 }\n", "W310", ir_on},
      {"count = 0\ninc = () => { count = count + 1 }\n", "W312", ir_on},
      {"a = 1\nif a { return 1 } else { return 2 }\n", "W313", ir_on},
      {"a = 1\nif a { x = 1 } else { return 2 }\n", "W313", ir_on},
      {"a = 1\nif a {\n  return 1\n  # done\n} else { x }\n", "W313", ir_on},
      {"v = 1\nif v { match v { _ if v => { return 1 } } } else { 2 }\n", "W313", ir_on},
  };
  for (const QuietCase& c : cases) {
    SCOPED_TRACE(std::string(c.source));
    auto found = of_code(lint_source(c.source, config_with(c.tweak)), c.code);
    // The message is evaluated only when the expectation fails, and then the list has at least one
    // entry, so front() is valid here.
    EXPECT_TRUE(found.empty()) << c.code << " at " << found.front().line << ":" << found.front().column;
  }
}

// The tables look at the first finding only; this test pins how many there are.
TEST(LintCodes, CountsAndRepeats) {
  auto count = [](std::string_view src, std::string_view code, Tweak t = nullptr) {
    return of_code(lint_source(src, config_with(t)), code).size();
  };
  // One finding for each dead branch, here the elif and the else.
  EXPECT_EQ(count("if True { a } elif c { b } else { d }\n", "W301"), 2u);
  auto depth2 = [](LintConfig& c) { c.max_nesting_depth = 2; };
  // Every level past the limit is reported by itself: with a limit of 2, the ifs at depths 3 and 4
  // give two findings.
  EXPECT_EQ(count("if a { if b { if c { if d { 1 } } } }\n", "I200", depth2), 2u);
  // A function starts counting again from zero, so the two ifs inside it stay within the limit
  // although four surround the innermost statement.
  EXPECT_EQ(count("if a { if b { f = () => { if c { if d { 1 } } } } }\n", "I200", depth2), 0u);
  // A second return after the first is reported; the statements of a block
  // that follows a return are judged only inside that block.
  EXPECT_EQ(count("f = () => {\n  return 1\n  return 2\n  if a {\n    b\n  }\n}\n", "W300"), 2u);
  // Each name gets one W310 per graph.
  EXPECT_EQ(count("print(x)\nprint(x)\nx = 1\n", "W310", ir_on), 1u);
  // A wildcard with a guard may still fail to match, so it does not make the match exhaustive.
  EXPECT_EQ(count("v = 1\nmatch v { _ if v => { 1 } }\n", "I103"), 1u);
}

// A final line ending does not open another line, but an empty line before the end counts. A
// carriage return is dropped only in front of a newline; alone at the end it stays part of the
// text.
TEST(LintDriver, SourceLines) {
  using L = std::vector<std::string_view>;
  EXPECT_EQ(split_source_lines("a\r\nb\n"), (L{"a", "b"}));
  EXPECT_EQ(split_source_lines("a\n\n"), (L{"a", ""}));
  EXPECT_EQ(split_source_lines(""), L{});
  EXPECT_EQ(split_source_lines("a\r"), (L{"a\r"}));
}

TEST(LintDriver, SyntaxErrorEndsTheRun) {
  // The size of 1 is the point: after a syntax error no other check adds findings.
  auto found = lint_source("x = 1  # noqa\ny = )\n", LintConfig{});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].code, "E100");
  EXPECT_EQ(found[0].severity, Severity::Error);
  EXPECT_EQ(found[0].line, 2u);
  EXPECT_EQ(found[0].column, 5u);  // the token that is wrong
  EXPECT_EQ(found[0].source_line, std::optional<std::string>("y = )"));
  // A directive on the erroneous line does not silence the syntax error.
  EXPECT_EQ(lint_source("y = )  # noqa\n", LintConfig{}).size(), 1u);
  // Without the syntax check the other checks run on the erroneous tree.
  LintConfig off;
  off.check_syntax = false;
  auto rest = lint_source("x = 1 \ny = )\nf = (a) => { 1 }\n", off);
  EXPECT_FALSE(of_code(rest, "W101").empty());
  EXPECT_FALSE(of_code(rest, "W201").empty());
  EXPECT_TRUE(of_code(rest, "E100").empty());
}

TEST(LintDriver, SyntaxErrorPosition) {
  // The place is the one the parser names, read from the error itself:
  // counted in bytes, whatever the message quotes or hints at.
  struct Case {
    std::string_view source;
    std::uint64_t line, column;
  };
  const Case cases[] = {
      {"x = 1\ny = )\n", 2, 5},
      {"s = \"\xc3\xa9\" )\n", 1, 10},
      {"x = 'at line 9' )\n", 1, 17},
      {"if x {\n  y = 1\n", 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source));
    auto found = of_code(lint_source(c.source, LintConfig{}), "E100");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].line, c.line) << found[0].message;
    EXPECT_EQ(found[0].column, c.column) << found[0].message;
  }
  // So many open brackets may be refused at a depth limit or at the end of the text, so the test
  // asks only for a column past the first bracket, which is at 5.
  std::string deep = "x = " + std::string(2000, '(');
  auto found = of_code(lint_source(deep, LintConfig{}), "E100");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].line, 1u);
  EXPECT_GT(found[0].column, 5u) << found[0].message;
  EXPECT_EQ(syntax_error_position("ab\ncd", std::nullopt).line, 1u);
  EXPECT_EQ(syntax_error_position("ab\ncd", 4).column, 2u);
}

// Two pairs share a position, W100 with W102 at 1:5 and W101 with W200 at 2:1. Each pair must come
// out in the order it was added, so the sort has to be stable and compare line and column only.
TEST(LintDriver, SortKeepsCheckOrderAtOnePosition) {
  std::vector<LintDiagnostic> list = {
      make_diagnostic(Lint::W101, 2, 1), make_diagnostic(Lint::W100, 1, 5), make_diagnostic(Lint::W200, 2, 1),
      make_diagnostic(Lint::W102, 1, 5), make_diagnostic(Lint::E200, 1, 1)};
  sort_diagnostics(list);
  std::vector<std::string> codes;
  for (const auto& d : list) codes.push_back(d.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"E200", "W100", "W102", "W101", "W200"}));
}

// The carriage return belongs to the line ending, so it must not be taken for a trailing blank.
TEST(LintDriver, CrlfSourcesReportNoTrailingWhiteSpace) {
  auto found = lint_source("x = 1\r\ny = x\r\n", LintConfig{});
  EXPECT_TRUE(of_code(found, "W101").empty());
  EXPECT_TRUE(of_code(found, "E100").empty());
}

// Calls the check directly with a made-up formatted text, so the result does not depend on the
// formatter. The check appends to `out`, which is why it is cleared between the parts.
TEST(LintDriver, StyleCheckComparesWithFormattedText) {
  std::vector<std::string_view> lines = {"x = 1", "", ""};
  std::string formatted = "x = 1\n";
  std::vector<LintDiagnostic> out;
  check_style(lines, "x = 1\n\n\n", &formatted, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].code, "W102");
  EXPECT_EQ(out[0].message, "Expected 1 lines, got 3");
  // With too many lines the finding goes on the last line of the source, not on the first surplus
  // one.
  EXPECT_EQ(out[0].line, 3u);

  out.clear();
  std::vector<std::string_view> spaced = {"x = 1 \t"};
  // One line gives two findings: the difference from the formatted text is placed at column 1, and
  // the trailing blanks at column 6, where they begin.
  check_style(spaced, "x = 1 \t\n", &formatted, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].code, "W100");
  EXPECT_EQ(out[0].column, 1u);
  EXPECT_EQ(out[0].suggestion, std::optional<std::string>("x = 1"));
  EXPECT_EQ(out[1].code, "W101");
  EXPECT_EQ(out[1].column, 6u);

  // The empty source: one line expected, none found.
  out.clear();
  std::string one_line = "\n";
  check_style({}, "", &one_line, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].code, "W102");
  EXPECT_EQ(out[0].line, 0u);
  EXPECT_EQ(out[0].column, 1u);

  // Only a missing final line ending: nothing.
  out.clear();
  check_style({"x = 1"}, "x = 1", &formatted, out);
  EXPECT_TRUE(out.empty());
}

TEST(LineDiff, HunksOfAnAlignment) {
  using L = std::vector<std::string_view>;
  using H = std::vector<LineHunk>;
  std::vector<std::string> numbered;
  // The vectors below hold views into these strings, so `numbered` must stay alive and unchanged
  // until the cases have run.
  for (int i = 0; i < 3000; ++i) numbered.push_back("line " + std::to_string(i));
  L big(numbered.begin(), numbered.end());
  L changed = big;
  // The replacement comes before the insertion, so index 1500 means the same line in both texts.
  // From 2000 on, the changed text is one line ahead.
  changed[1500] = "changed";
  changed.insert(changed.begin() + 2000, "added");
  L repeated, repeated_changed;
  // No line here is unique, so there is nothing to align a large text by. The last line, number
  // 1999, is "x" on both sides and is matched as a common end, which is why the expected hunk
  // stops at 1999 and not at 2000.
  for (int i = 0; i < 2000; ++i) {
    repeated.push_back(i % 2 ? "x" : "y");
    repeated_changed.push_back(i % 2 ? "x" : "z");
  }
  struct Case {
    const char* name;
    L a, b;
    H hunks;
  };
  // A hunk holds two half-open ranges, first in the old text and then in the new one. Equal bounds
  // mean nothing on that side: {2, 4, 2, 2} removes two lines, and {0, 0, 0, 1} adds one to an
  // empty text.
  const Case cases[] = {
      {"equal", {"a", "b"}, {"a", "b"}, {}},
      {"one line changed", {"a", "b", "c"}, {"a", "B", "c"}, {{1, 2, 1, 2}}},
      {"one line split in two", {"a", "b c", "d"}, {"a", "b", "c", "d"}, {{1, 2, 1, 3}}},
      {"the first of equal lines is kept", {"a", "", "", "", "b"}, {"a", "", "b"}, {{2, 4, 2, 2}}},
      {"added to an empty text", {}, {"a"}, {{0, 0, 0, 1}}},
      {"large: aligned at unique lines", big, changed, {{1500, 1501, 1500, 1501}, {2000, 2000, 2000, 2001}}},
      {"large without unique lines: one hunk", repeated, repeated_changed, {{0, 1999, 0, 1999}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H got = diff_lines(c.a, c.b);
    EXPECT_EQ(got.size(), c.hunks.size());
    // The size check above does not stop the test, so the loop ends at the shorter list and still
    // shows which hunks differ.
    for (std::size_t i = 0; i < std::min(got.size(), c.hunks.size()); ++i) {
      EXPECT_EQ(got[i], c.hunks[i]) << "hunk " << i << ": " << got[i].a_begin << ".." << got[i].a_end << " / "
                                    << got[i].b_begin << ".." << got[i].b_end;
    }
  }
}

TEST(LintDriver, FindingsOnOneLineShareItsText) {
  std::string source = "x = 1\n";
  for (int i = 0; i < 50; ++i) source += "if x { ";
  source += "1";
  for (int i = 0; i < 50; ++i) source += " }";
  source += "\n";
  std::vector<LintDiagnostic> found = lint_source(source, LintConfig{});
  // Collects addresses and not copies, so the comparison below shows that the findings share one
  // string. With a copy each, a long line with many findings would cost its length times their
  // number. `found` has to outlive these pointers.
  std::vector<const std::string*> texts;
  for (const LintDiagnostic& d : found)
    if (d.code == "I200") texts.push_back(&*d.source_line);
  // Fifty levels with a finding for each one past the limit: 45 findings are the depths 6 to 50,
  // so the default limit is 5.
  ASSERT_EQ(texts.size(), 45u);
  EXPECT_TRUE(std::all_of(texts.begin(), texts.end(), [&](const std::string* t) { return t == texts[0]; }));
  // The second line without its newline: it starts after the six bytes of "x = 1\n", and leaving
  // out the last byte as well makes the length the size less 7.
  EXPECT_EQ(*texts[0], source.substr(6, source.size() - 7));
}

TEST(LintDriver, StyleCheckThroughTheFormatter) {
  struct Case {
    std::string_view source;
    std::vector<std::string> found;  // "code line:column suggestion"
  };
  const Case cases[] = {
      {"x = 1", {}},
      {"x = 1\r\ny = x\r\n", {}},
      {"x = 1\n\n\n", {"W102 3:1 -"}},
      {"x = 1 \t\n", {"W100 1:1 x = 1", "W101 1:6 x = 1"}},
      {"", {"W102 0:1 -"}},
      {"x=1\n", {"W100 1:1 x = 1"}},
      {"f = (a) => {\nreturn a\n}\n", {"W100 2:1     return a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source));
    std::vector<std::string> found;
    for (const auto& d : lint_source(c.source, LintConfig{}))
      found.push_back(d.code + " " + std::to_string(d.line) + ":" + std::to_string(d.column) + " " +
                      d.suggestion.value_or("-"));
    EXPECT_EQ(found, c.found);
  }
}

struct NoqaCase {
  std::string_view comment;
  std::optional<std::vector<std::string>> codes;  // nullopt: no directive
  // Tells "every code" from a list. In such rows `codes` is an empty list only to say that a
  // directive exists.
  bool all = false;
};

TEST(Noqa, DirectiveGrammar) {
  using V = std::vector<std::string>;
  // Codes are separated by commas, so in "W101 W200" the second word is ignored. A colon with no
  // usable code after it still silences everything, as if the colon were not there. "noqa" has to
  // be lowercase, come first in the comment and end at a word boundary, and a digit, an underscore
  // or an accented letter after it breaks that boundary. The space before it may be an ideographic
  // one.
  const NoqaCase cases[] = {
      {"# noqa", V{}, true},
      {"#noqa", V{}, true},
      {"# noqa: W101", V{"W101"}},
      {"# noqa: W101, W200", V{"W101", "W200"}},
      {"# noqa: W101 W200", V{"W101"}},
      {"# noqa : W101", V{"W101"}},
      {"# noqa: -W101", V{}, true},
      {"# noqa:", V{}, true},
      {"# noqa, W101", V{}, true},
      {"# noqa: W101 -- reason", V{"W101"}},
      {"# noqa: W101, -- reason", V{"W101"}},
      {"# noqa -", V{}, true},
      {"#\xe3\x80\x80noqa", V{}, true},
      {"# NOQA", std::nullopt},
      {"# this is noqa", std::nullopt},
      {"# noqa123", std::nullopt},
      {"# noqa_x", std::nullopt},
      {"# noqa\xc3\xa9", std::nullopt},
      {"noqa", std::nullopt},
  };
  for (const NoqaCase& c : cases) {
    SCOPED_TRACE(std::string(c.comment));
    // There are two levels of optional: the outer one is empty when the comment is no directive,
    // and the inner one is empty when the directive names no codes and covers them all.
    auto d = parse_noqa_directive(c.comment);
    ASSERT_EQ(d.has_value(), c.codes.has_value());
    if (!d) continue;
    if (c.all)
      EXPECT_FALSE(d->has_value());
    else
      EXPECT_EQ(**d, *c.codes);
  }
}

TEST(Noqa, FiltersFindingsOfItsLine) {
  LintConfig c;
  c.check_ir = true;
  // Writes each finding as code@line, so a row shows both what survived and where. Naming another
  // code, or the right code in lowercase, silences nothing.
  auto codes = [&](std::string_view src) {
    std::vector<std::string> out;
    for (const auto& d : lint_source(src, c)) out.push_back(d.code + "@" + std::to_string(d.line));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(codes("f = (x, y) => { x }  # noqa\n"), V{});
  EXPECT_EQ(codes("f = (x, y) => { x }  # noqa: W101\n"), V{"W201@1"});
  EXPECT_EQ(codes("f = (x, y) => { x }  # noqa: w201\n"), V{"W201@1"});
  EXPECT_EQ(codes("f = (x, y) => { x }  # noqa: W201\n"), V{});
  // A directive on a line of its own silences nothing below it.
  EXPECT_EQ(codes("# noqa\nf = (x, y) => { x }\n"), V{"W201@2"});
}

TEST(SemanticMerge, ReplacesLintI103WithEndPositions) {
  std::string source = "x = \"\xc3\xa9\" + match v { 1 => { 2 } }  # noqa: W999\nmatch v { 1 => { 2 } }  # noqa: I103\n";
  auto lines = split_source_lines(source);
  // Both entries stand for earlier results of the linter's own rules. The I103 has to disappear in
  // favor of the analyzer's, and the W101 has to stay.
  std::vector<LintDiagnostic> list = {make_diagnostic(Lint::I103, 1, 14), make_diagnostic(Lint::W101, 1, 1)};
  NoqaMap noqa;
  noqa[2] = std::vector<std::string>{"I103"};
  std::vector<SemanticDiagnostic> findings = {
      {"I103", "analyzer says", 13, 36, 1},  // after a two-byte character
      {"I103", "silenced", 48, 70, 1},       // on a line whose directive names I103
  };
  merge_findings(source, lines, noqa, findings, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].code, "W101");
  EXPECT_EQ(list[1].code, "I103");
  EXPECT_EQ(list[1].message, "analyzer says");
  EXPECT_EQ(list[1].severity, Severity::Hint);
  EXPECT_EQ(list[1].line, 1u);
  // Offset 13 is byte column 14, and the two-byte letter before it counts as one character, which
  // gives 13. In the same way the end offset 36 is byte column 37 and becomes 36.
  EXPECT_EQ(list[1].column, 13u);  // one less than the byte column
  EXPECT_EQ(list[1].end_line, std::optional<std::uint64_t>(1));
  EXPECT_EQ(list[1].end_column, std::optional<std::uint64_t>(36));
  EXPECT_EQ(list[1].source_line, std::optional<std::string>(std::string(lines[0])));
}

TEST(SemanticMerge, AnalyzerFindingsReplaceTheRulesI103) {
  struct Case {
    std::string_view source;
    std::vector<std::string> found;  // "line:column-end_line:end_column", "-" for no end
  };
  // End columns are exclusive: the match on a line of 22 characters runs from 1 to 23. An empty
  // end in the third row shows that the finding came from the linter's rules and not from the
  // analyzer.
  const Case cases[] = {
      {"v = 1\nmatch v { 1 => { 2 } }\n", {"2:1-2:23"}},
      // Columns of analyzer findings count characters.
      {"v = 1\nx = \"\xc3\xa9\" + match v { 1 => { 2 } }\n", {"2:11-2:33"}},
      // Lowering fails (a method without a body): the rules' I103 stays.
      {"struct S { m(self) }\nv = 1\nmatch v { 1 => { 2 } }\n", {"3:1-"}},
      {"v = 1\nmatch v { 1 => { 2 } }  # noqa: I103\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source));
    // The analyzer runs only when asked for, so these cases go through lint_run with the option
    // set.
    LintRun run = lint_run(c.source, LintConfig{}, {.analysis = true});
    std::vector<std::string> found;
    for (const auto& d : of_code(run.diagnostics, "I103"))
      found.push_back(std::to_string(d.line) + ":" + std::to_string(d.column) + "-" +
                      (d.end_line ? std::to_string(*d.end_line) + ":" + std::to_string(*d.end_column) : ""));
    EXPECT_EQ(found, c.found);
  }
}

// Checks no particular finding, only what has to hold for any program: findings are in order,
// their codes are in the table and their places lie within the source.
TEST(LintCorpus, EveryGoldenProgramLintsToWellFormedFindings) {
  LintConfig all;
  all.check_ir = true;
  all.check_names = true;
  std::size_t programs = 0;
  for (const char* path : kGoldenProgramFiles) {
    for (const std::string& source : golden_programs(path)) {
      SCOPED_TRACE(source);
      ++programs;
      LintRun run = lint_run(source, all, {.analysis = true});
      const auto& found = run.diagnostics;
      EXPECT_TRUE(std::is_sorted(found.begin(), found.end(), [](const LintDiagnostic& a, const LintDiagnostic& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
      }));
      for (const LintDiagnostic& d : found) {
        EXPECT_TRUE(std::any_of(LINT_CODES.begin(), LINT_CODES.end(),
                                [&](const LintCodeInfo& i) { return i.code == d.code; }))
            << d.code;
        // One line past the end is allowed, because an error at the end of the text, such as a
        // block that is never closed, is placed after the final newline.
        EXPECT_LE(d.line, run.lines.size() + 1);
        EXPECT_GE(d.column, 1u);
      }
    }
  }
  // If the program files were empty or could not be read, the loops would check nothing and pass;
  // this makes that a failure.
  EXPECT_GT(programs, 100u);
}

// Repeats `open` and `close` the same number of times around `inner`, so the result is balanced
// whenever the two match.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(LintStress, DeepNestingAndLargeFiles) {
  LintConfig all;
  all.check_ir = true;
  all.check_names = true;
  // Deep brackets and blocks: findings, no crash; past the front end's
  // limit, one E100 at the "if" that passes it.
  std::string brackets = "x = " + nested(990, "(", "1", ")") + "\n";
  EXPECT_NO_FATAL_FAILURE(lint_source(brackets, all));
  std::string blocks = "c = 1\n" + nested(990, "if c {\n", "x = 1\n", "}\n");
  // 990 levels are just below the front end's limit, so the source is still parsed and all the
  // rules have to walk the deep tree.
  auto found = lint_source(blocks, all);
  EXPECT_FALSE(of_code(found, "I200").empty());
  auto refused = lint_source("c = 1\n" + nested(10000, "if c {\n", "x = 1\n", "}\n"), all);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].message, "Nesting too deep at line 1002, column 1");
  EXPECT_EQ(std::make_pair(refused[0].line, refused[0].column), std::make_pair(std::uint64_t{1002}, std::uint64_t{1}));
  // A 5 MB file, with the default settings.
  std::string big;
  // The current size serves as the number in the name. It grows with each line, so no function is
  // defined twice and the file gives no cause for a finding.
  while (big.size() < 5 * 1024 * 1024)
    big += "f" + std::to_string(big.size()) + " = (a, b) => { if a { return b } else { return a + b } }\n";
  // Clean code stays clean at any size.
  auto many = lint_source(big, LintConfig{});
  EXPECT_TRUE(many.empty());
}

}  // namespace
}  // namespace ombrel
