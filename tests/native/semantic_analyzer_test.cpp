// The analyzer's switches, tail-call marking, opcode and pragma checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/src/lower/lower.hpp"
#include "core/src/semantic/analyzer.hpp"
#include "core/src/semantic/pragma_check.hpp"
#include "core/src/semantic/tail_calls.hpp"
#include "tests/native/semantic_support.hpp"

namespace ombrel {
namespace {

using namespace test;
using Op = IROpCode;

IR pragma(IR directive, IR value, std::uint64_t start = 0) {
  return O(Op::Pragma, {std::move(directive), std::move(value)}, start, start + 10);
}

// A program whose result shows both switches: a call in tail position of a
// lambda (marked when tail calls are on) and a foldable sum (folded when
// optimisation is on).
IR probe(std::vector<IR> pragmas) {
  std::vector<IR> items = std::move(pragmas);
  items.push_back(O(Op::OpLambda, {T({}), Block({CallOf(R("f"))})}));
  items.push_back(O(Op::Add, {I(1), I(2)}));
  return P(std::move(items));
}

// The switches as read off the analyzed tree, not the analyzer's own fields.
struct Switches {
  bool tco;
  bool optimize;
};

Switches observe(SemanticAnalyzer& analyzer, const IR& program) {
  auto result = analyzer.analyze(program);
  EXPECT_TRUE(result) << result.error();
  const auto& items = result->ir.as<ir::Program>().items;
  const IR& lambda = items[items.size() - 2];
  // The lambda's arguments are its parameters and its body; the first operation of that body block
  // is the call whose flag tells whether tail calls were marked.
  const auto& body = lambda.as<ir::Op>().args[1];
  bool tco = body.as<ir::Op>().args[0].as<ir::Call>().tail;
  // With optimisation on, 1 + 2 has become a single Int; otherwise the item is still an Add
  // operation.
  return {tco, items.back().is<ir::Int>()};
}

TEST(Analyzer, SwitchPrecedence) {
  struct Case {
    const char* what;
    bool with_optimizations;
    TriState optimize_override, tco_default, tco_override;
    std::vector<IR> pragmas;
    Switches want;
  };
  const Case cases[] = {
      {"defaults of new", false, TriState::Unset, TriState::On, TriState::Unset, {}, {true, false}},
      {"defaults of with_optimizations", true, TriState::Unset, TriState::On, TriState::Unset, {}, {true, true}},
      {"pragma beats default", false, TriState::Unset, TriState::On, TriState::Unset,
       {pragma(S("OPTIMIZE"), I(2)), pragma(S("tco"), B(false))}, {false, true}},
      {"later pragma wins", false, TriState::Unset, TriState::On, TriState::Unset,
       {pragma(S("optimize"), I(0)), pragma(S("optimize"), I(3))}, {true, true}},
      {"later pragma wins, reversed", true, TriState::Unset, TriState::On, TriState::Unset,
       {pragma(S("optimize"), I(3)), pragma(S("optimize"), I(0))}, {true, false}},
      {"override beats pragma", true, TriState::Off, TriState::On, TriState::On,
       {pragma(S("optimize"), I(3)), pragma(S("Tco"), B(false))}, {true, false}},
      {"tco default off", false, TriState::Unset, TriState::Off, TriState::Unset, {}, {false, false}},
      {"pragma switches tco on", false, TriState::Unset, TriState::Off, TriState::Unset,
       {pragma(S("tco"), B(true))}, {true, false}},
      {"override switches optimisation on", false, TriState::On, TriState::On, TriState::Off,
       {pragma(S("optimize"), I(0))}, {false, true}},
  };
  for (const auto& c : cases) {
    SemanticAnalyzer analyzer = c.with_optimizations ? SemanticAnalyzer::with_optimizations() : SemanticAnalyzer();
    // These fields are set after construction, so the choice of constructor decides just the
    // default for optimisation.
    analyzer.optimize_override = c.optimize_override;
    analyzer.tco_default = c.tco_default;
    analyzer.tco_override = c.tco_override;
    std::vector<IR> pragmas;
    for (const IR& p : c.pragmas) pragmas.push_back(p);
    Switches got = observe(analyzer, probe(std::move(pragmas)));
    EXPECT_EQ(got.tco, c.want.tco) << c.what;
    EXPECT_EQ(got.optimize, c.want.optimize) << c.what;
  }
}

TEST(Analyzer, NestedPragmasChangeNoSwitch) {
  SemanticAnalyzer analyzer;
  IR program = probe({Block({pragma(S("optimize"), I(3)), pragma(S("tco"), B(false))})});
  Switches got = observe(analyzer, program);
  EXPECT_TRUE(got.tco);
  EXPECT_FALSE(got.optimize);
  // A lone pragma op is scanned itself: the tree below is its own value.
  auto result = SemanticAnalyzer().analyze(O(Op::Pragma, {S("optimize"), O(Op::Add, {I(1), I(1)})}));
  ASSERT_FALSE(result);  // the value is not an Int: the check refuses it
  // The root may be a single operation and need not be a Program.
  auto lone = SemanticAnalyzer().analyze(pragma(S("optimize"), I(1)));
  ASSERT_TRUE(lone);
}

TEST(Analyzer, OutOfRangeOptimizeLeavesSwitchAndFails) {
  SemanticAnalyzer analyzer;
  auto result = analyzer.analyze(probe({pragma(S("optimize"), I(7), 42)}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "@pragma:42 Optimization level must be 0-3, got 7");
}

TEST(Analyzer, UnknownOpcodeIsTheFirstError) {
  // The cast makes an operation whose code, 0, the check does not know.
  IR bad = O(static_cast<Op>(0), {});
  // Two faults in one tree, checked in both orders: whichever comes first in the tree is the one
  // reported.
  IR tree = P({pragma(S("foo"), I(1), 3), bad});
  EXPECT_EQ(SemanticAnalyzer().check_opcodes(tree).value_or(""),
            "@pragma:3 Unknown pragma directive: 'foo'. Known: optimize, warning, inline, pure, cache, debug, "
            "tco, jit, nd_mode, nd_workers, nd_memoize, nd_batch_size");
  EXPECT_EQ(SemanticAnalyzer().check_opcodes(P({bad, pragma(S("foo"), I(1))})).value_or(""),
            "Unknown opcode: 0");
  // Findings are dropped with the error.
  IR with_match = P({O(Op::OpMatch, {R("v"), T({T({ir::PatternLiteral{Box(I(1))}, None(), I(1)})})}), bad});
  EXPECT_FALSE(SemanticAnalyzer().analyze(with_match));
}

TEST(Analyzer, AnalysingTwiceGivesTheSameResult) {
  // The lambda gives tail-call marking something to do, 1 + 2 gives folding something, and the
  // enum and the two matches bring in the checks that report findings.
  auto tree = lower_source(
      "enum Color { Red Green Blue }\nc = Color.Red\nmatch c { Color.Red => {1} }\n"
      "f = (n) => { if n > 0 { return f(n - 1) } else { return 1 + 2 } }\nmatch x { 1 => {2} }\n");
  ASSERT_TRUE(tree) << tree.error();
  auto analyzer = SemanticAnalyzer::with_optimizations();
  // Both runs use the same analyzer object, so anything the first one left behind would show up as
  // a different tree or as extra diagnostics.
  auto first = analyzer.analyze(*tree);
  auto second = analyzer.analyze(*tree);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->ir == second->ir);
  EXPECT_EQ(first->diagnostics, second->diagnostics);
  EXPECT_EQ(first->diagnostics.size(), 2u);
  // The input stays the caller's and unchanged.
  EXPECT_TRUE(*tree == *lower_source(
      "enum Color { Red Green Blue }\nc = Color.Red\nmatch c { Color.Red => {1} }\n"
      "f = (n) => { if n > 0 { return f(n - 1) } else { return 1 + 2 } }\nmatch x { 1 => {2} }\n"));
  // The variant without diagnostics has to produce the very same tree.
  auto ir_only = analyzer.analyze_ir(*tree);
  ASSERT_TRUE(ir_only);
  EXPECT_TRUE(*ir_only == first->ir);
}

// --- tail calls ---------------------------------------------------------------

// The tail flag of the first call whose callee's debug text starts with
// `callee` (a bare word: a Ref of that name).
bool marked(const IR& tree, std::string callee) {
  // A bare name is turned into the opening of a Ref's debug text, left without its closing
  // parenthesis so that what follows the name does not matter. Text with a parenthesis or a brace
  // is taken as it stands, which lets the table search for other kinds of callee.
  if (callee.find('(') == std::string::npos && callee.find('{') == std::string::npos)
    callee = "Ref(\"" + callee + "\"";
  std::string text = tree.debug();
  // The first match in the text counts, so a tree should hold one call per callee name if the
  // answer is to be clear.
  auto at = text.find("Call { func: " + callee);
  EXPECT_NE(at, std::string::npos) << callee;
  auto tail = text.find("tail: ", at);
  // Ten characters is the length of "tail: true".
  return text.compare(tail, 10, "tail: true") == 0;
}

// The arguments are parameters, body and name, in that order; the marking looks for the body in
// second place.
IR fn(IR body) { return O(Op::FnDef, {T({}), std::move(body), S("name")}); }

TEST(TailCalls, Table) {
  IR ret_f = O(Op::OpReturn, {CallOf(R("f"))});
  struct Case {
    const char* what;
    IR tree;
    std::string callee;
    bool want;
  };
  // Within a function body, tail position passes through the last statement, a return, the
  // branches and else part of an if, and match case bodies. Conditions, guards, subjects, call
  // arguments and loop bodies are outside it, and so is the top level. An if branch may be a tuple
  // or a list but needs exactly two items, condition and body. A Ref or an Identifier as callee
  // can be marked, an attribute cannot.
  const Case cases[] = {
      {"return of a call ends the body", fn(Block({R("x"), ret_f})), "f", true},
      {"not the last statement", fn(Block({O(Op::OpIf, {T({T({R("c"), ret_f})})}), R("y")})), "f", false},
      {"if branch and else part", fn(Block({O(Op::OpIf, {T({T({R("c"), CallOf(R("g"))})}), CallOf(R("f"))})})), "f", true},
      {"if branch body", fn(Block({O(Op::OpIf, {L({T({R("c"), CallOf(R("g"))})}), CallOf(R("f"))})})), "g", true},
      {"if condition", fn(Block({O(Op::OpIf, {T({T({CallOf(R("g")), R("x")})})})})), "g", false},
      {"three-item branch", fn(Block({O(Op::OpIf, {T({T({R("c"), CallOf(R("g")), R("z")})})})})), "g", false},
      {"third if argument", fn(Block({O(Op::OpIf, {T({}), R("e"), CallOf(R("g"))})})), "g", false},
      {"inside while", fn(Block({O(Op::OpWhile, {R("c"), Block({ret_f})})})), "f", false},
      {"inside for", fn(Block({O(Op::OpFor, {R("i"), R("xs"), Block({ret_f})})})), "f", false},
      {"attribute callee", fn(Block({CallOf(O(Op::GetAttr, {R("o"), S("m")}))})), "Op { opcode: GetAttr", false},
      {"identifier callee", fn(Block({CallOf(Id("h"))})), "Identifier(", true},
      {"arguments are not in tail position", fn(Block({CallOf(R("f"), {CallOf(R("g"))})})), "g", false},
      {"top level", P({CallOf(R("f"))}), "f", false},
      {"top-level return", P({ret_f}), "f", false},
      {"lambda body in a loop", P({O(Op::OpWhile, {R("c"), Block({O(Op::OpLambda, {T({}), CallOf(R("f"))})})})}),
       "f", true},
      {"match case body", fn(Block({O(Op::OpMatch, {R("v"), T({T({ir::PatternWildcard{}, None(), CallOf(R("f"))})})})})),
       "f", true},
      {"match guard", fn(Block({O(Op::OpMatch, {R("v"), T({T({ir::PatternWildcard{}, CallOf(R("f")), R("b")})})})})),
       "f", false},
      {"match subject", fn(Block({O(Op::OpMatch, {CallOf(R("f")), T({})})})), "f", false},
      {"fn with one argument", O(Op::FnDef, {CallOf(R("f"))}), "f", false},
  };
  for (const auto& c : cases) {
    // Marking rewrites the tree in place, so it works on a copy of the const table entry.
    IR tree = c.tree;
    mark_tail_calls(tree, false);
    EXPECT_EQ(marked(tree, c.callee), c.want) << c.what << ": " << tree.debug();
  }
}

TEST(TailCalls, FlagsAreResetAndOpsKeepTheirs) {
  IR call = CallOf(R("f"));
  // The flag is set beforehand on a call at the top level, where it does not belong, to show that
  // marking clears it as well as sets it.
  call.as<ir::Call>().tail = true;
  // This is an operation with the opcode Call, not an `ir::Call` node; marking leaves its flag as
  // it finds it.
  IR op_call = O(Op::Call, {R("g")});
  op_call.as<ir::Op>().tail = true;
  IR tree = P({call, fn(Block({op_call}))});
  mark_tail_calls(tree, false);
  EXPECT_FALSE(tree.as<ir::Program>().items[0].as<ir::Call>().tail);
  EXPECT_TRUE(tree.as<ir::Program>().items[1].as<ir::Op>().args[1].as<ir::Op>().args[0].as<ir::Op>().tail);
  // Only the outer call of a nest in tail position is marked.
  IR nest = fn(Block({CallOf(R("f"), {CallOf(R("g"))})}));
  mark_tail_calls(nest, false);
  const auto& outer = nest.as<ir::Op>().args[1].as<ir::Op>().args[0].as<ir::Call>();
  // The outer call is the last thing the body does, while the inner one is computed first as an
  // argument and still has to return to it.
  EXPECT_TRUE(outer.tail);
  EXPECT_FALSE(outer.args[0].as<ir::Call>().tail);
}

// --- pragma checks ---------------------------------------------------------------

TEST(PragmaCheck, Messages) {
  struct Case {
    IR directive, value;
    const char* want;  // "" passes
  };
  // Directive names are lower-cased before the lookup and shown that way in messages. Values
  // differ: `nd_mode` takes "THREAD", but `jit` refuses "All". A switch needs a real Bool, so 1 is
  // refused for `tco`, and a directive that is not a string passes. The literal with the Kelvin
  // sign is split because the `E` after `\xaa` would otherwise be read as another hex digit.
  const Case cases[] = {
      {S("Tco"), B(true), ""},
      {S("Tco"), I(1), "@pragma:7 Pragma 'tco' requires True or False"},
      {S("CACHE"), S("yes"), "@pragma:7 Pragma 'cache' requires True or False"},
      {S("debug"), B(false), ""},
      {S("warning"), None(), "@pragma:7 Pragma 'warning' requires True or False"},
      {S("nd_memoize"), I(0), "@pragma:7 Pragma 'nd_memoize' requires True or False"},
      {S("optimize"), I(3), ""},
      {S("optimize"), I(4), "@pragma:7 Optimization level must be 0-3, got 4"},
      {S("optimize"), I(-1), "@pragma:7 Optimization level must be 0-3, got -1"},
      {S("optimize"), S("2"), "@pragma:7 Pragma 'optimize' requires an integer 0-3"},
      {S("jit"), S("all"), ""},
      {S("jit"), B(false), ""},
      {S("jit"), S("All"), "@pragma:7 Pragma 'jit' requires True, False, or \"all\""},
      {S("nd_mode"), S("THREAD"), ""},
      {S("nd_mode"), S("gpu"), "@pragma:7 Unknown ND mode: 'gpu'. Use ND.sequential, ND.thread, or ND.process"},
      {S("nd_mode"), B(true), "@pragma:7 Pragma 'nd_mode' requires ND.sequential, ND.thread, or ND.process"},
      {S("nd_workers"), I(0), ""},
      {S("nd_workers"), I(-2), "@pragma:7 Pragma 'nd_workers' must be non-negative, got -2"},
      {S("nd_batch_size"), F(1.0), "@pragma:7 Pragma 'nd_batch_size' requires a non-negative integer"},
      {S("pure"), None(), ""},
      {S("inline"), I(5), ""},
      {S("foo"), B(true),
       "@pragma:7 Unknown pragma directive: 'foo'. Known: optimize, warning, inline, pure, cache, debug, tco, "
       "jit, nd_mode, nd_workers, nd_memoize, nd_batch_size"},
      // Full Unicode lower-casing: the Kelvin sign and a capital I with dot.
      {S("NDMODE"), B(true), "@pragma:7 Unknown pragma directive: 'ndmode'. Known: optimize, warning, inline, "
                             "pure, cache, debug, tco, jit, nd_mode, nd_workers, nd_memoize, nd_batch_size"},
      {S("\xc3\x84RGER"), B(true), "@pragma:7 Unknown pragma directive: '\xc3\xa4rger'. Known: optimize, warning, "
                                   "inline, pure, cache, debug, tco, jit, nd_mode, nd_workers, nd_memoize, "
                                   "nd_batch_size"},
      {S("ND_WOR\xe2\x84\xaa" "ERS"), I(2), ""},  // the Kelvin sign lower-cases to k
      {I(1), I(2), ""},
  };
  for (const auto& c : cases) {
    std::vector<IR> args{c.directive, c.value};
    auto error = check_pragma(args, 7);
    // A passing check returns no error, which compares as "".
    EXPECT_EQ(error.value_or(""), c.want) << c.directive.debug() << " " << c.value.debug();
  }
  // The directive is unknown, yet with a single argument there is no pair of directive and value
  // to check, so it passes.
  std::vector<IR> one{S("foo")};
  EXPECT_EQ(check_pragma(one, 0), std::nullopt);
}

TEST(PragmaCheck, FirstErrorInPreOrderAndNested) {
  IR tree = P({fn(Block({pragma(S("tco"), I(1), 11)})), pragma(S("jit"), I(1), 50)});
  auto result = SemanticAnalyzer().analyze(tree);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "@pragma:11 Pragma 'tco' requires True or False");
}

}  // namespace
}  // namespace ombrel

namespace ombrel {
namespace {

// Every example program and every source of the lowering's golden cases.
std::vector<std::string> sample_sources() {
  namespace fs = std::filesystem;
  // Reads a whole file; one that cannot be opened gives an empty string.
  auto read = [](const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(fs::path(OMBREL_SOURCE_DIR) / "examples"))
    if (entry.path().extension() == ".omb") out.push_back(read(entry.path()));
  // Golden cases: "=== name", the source lines, "--- expect", the expectation.
  std::stringstream golden(read(fs::path(OMBREL_SOURCE_DIR) / "tests/native/golden/lower_cases.txt"));
  std::string line, source;
  // True between a case's name and its expectation. Text before the first case and the lines of an
  // expectation are thus passed over, and a second "--- expect" in a case adds nothing.
  bool in_source = false;
  while (std::getline(golden, line)) {
    if (line.starts_with("=== ")) {
      in_source = true;
      source.clear();
    } else if (line.starts_with("--- expect")) {
      if (in_source) out.push_back(source);
      in_source = false;
    } else if (in_source) {
      // getline removes the line break, so it is put back to rebuild the source.
      source += line + "\n";
    }
  }
  return out;
}

// The analyzer's output is its own fixed point: analysing it again changes
// nothing.
TEST(Analyzer, OutputIsAFixedPoint) {
  int programs = 0;
  for (const std::string& source : sample_sources()) {
    auto tree = lower_source(source);
    if (!tree) continue;  // golden cases of lowering errors
    auto analyzer = SemanticAnalyzer::with_optimizations();
    auto once = analyzer.analyze(*tree);
    if (!once) continue;  // e.g. a refused pragma
    // The second run gets the first run's output, already folded and marked, where the test above
    // runs twice on the same input.
    auto twice = analyzer.analyze(once->ir);
    ASSERT_TRUE(twice) << source << ": " << twice.error();
    EXPECT_EQ(once->ir.debug(), twice->ir.debug()) << source;
    // The findings must also survive: rewriting the tree may neither remove what a diagnostic was
    // based on nor bring a new one about.
    EXPECT_EQ(once->diagnostics, twice->diagnostics) << source;
    ++programs;
  }
  // Skipped sources are not counted, so the test cannot pass by having found or analyzed next to
  // nothing.
  EXPECT_GT(programs, 40);
}

}  // namespace
}  // namespace ombrel
