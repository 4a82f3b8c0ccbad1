// The pure compiler: golden listings of the constructs, the static verifier
// over a corpus of programs, constants, refusals, field limits, and the
// faults mended in the emitter.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "core/src/lower/lower.hpp"
#include "tests/native/compiler_support.hpp"
#include "vm/src/compiler/pure_compiler.hpp"
#include "vm/src/value/parameter_words.hpp"

namespace ombrel {
namespace {

using bytecode::VmOpcode;
using testing::listing;
using testing::show_constant;
using testing::verify;

// Compiles and puts the result through the verifier, which gives an empty string when it finds
// nothing wrong. A failure is recorded, not thrown, and a failed compile gives back an empty
// compilation, so a test that indexes nested_code checks its size first or uses at().
PureCompilation compile_ir(const IR& ir, const std::string& what = "") {
  auto c = PureCompiler::compile(ir);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display()) << "\n" << what;
  if (!c) return {};
  EXPECT_EQ(verify(*c), "") << what << "\n" << listing(*c);
  return std::move(*c);
}

PureCompilation compile_source(const std::string& src) {
  auto ir = lower_source(src);
  EXPECT_TRUE(ir.has_value()) << (ir ? "" : ir.error()) << "\n" << src;
  if (!ir) return {};
  return compile_ir(*ir, src);
}

// Puts a space after every name, so a run of names can be searched for as adjacent instructions.
// The last name of a search string has no space after it and so also matches longer names: Jump
// finds JumpIfFalse.
std::string ops_of(const PureCodeObject& code) {
  std::string out;
  for (auto ins : code.bytecode) out += std::string(bytecode::info(ins.op).name) + " ";
  return out;
}

// Counts in this code object only; function bodies in nested_code are not looked into.
int count_op(const PureCodeObject& code, VmOpcode op) {
  int n = 0;
  for (auto ins : code.bytecode) n += ins.op == op;
  return n;
}

// ---- IR builders for shapes the lowering does not make --------------------
IR op(IROpCode code, std::vector<IR> args) { return make_op(code, std::move(args)); }
IR ident(std::string n) { return ir::Identifier{std::move(n)}; }
IR num(std::int64_t v) { return ir::Int{v}; }
// Serves for more than tuple literals: in the tests below a name and a value in a tuple make a
// parameter with a default, and the string "*" with a name makes a starred one.
IR tuple(std::vector<IR> items) { return make_tuple(std::move(items)); }
IR list(std::vector<IR> items) { return ir::List{std::move(items)}; }
IR program(std::vector<IR> items) { return ir::Program{std::move(items)}; }

// ---- golden listings ---------------------------------------------------------

struct Golden {
  const char* source;
  const char* expect;
  // GoogleTest calls this when it prints a parameter, so a failed case shows its source instead of
  // raw bytes.
  friend void PrintTo(const Golden& g, std::ostream* os) { *os << g.source; }
};

class PureGolden : public ::testing::TestWithParam<Golden> {};

// Each source is checked twice: by the verifier inside compile_source, and against the exact
// listing. The text holds constant numbers, slots and jump targets, so a change in the order they
// are handed out fails here even if the program still behaves the same. Function bodies follow the
// main code under a line with == and their index.
TEST_P(PureGolden, Listing) {
  auto c = compile_source(GetParam().source);
  EXPECT_EQ(listing(c), GetParam().expect) << GetParam().source;
}

// Operands are listed as packed numbers. In the range loop, ForRangeInt 16908296 is 0x01020008:
// counter slot 1, stop slot 2 and an exit 8 further on, so 5 + 8 = 13, the PopBlock. ForRangeStep
// 16842757 is 0x01010005: slot 1, step 1, back to 5. CallMethod 65538 is 65536 + 2, name 1 with 2
// arguments, and CallKw 257 is one positional and one keyword argument. Test names come from the
// index, so a case inserted in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Constructs, PureGolden,
    ::testing::Values(
        Golden{
            "if a { 1 } else { 2 }",
            "0 LoadScope 0 (a)\n1 JumpIfFalse 4\n2 LoadConst 0 (1)\n3 Jump 5\n4 LoadConst 1 (2)\n5 Halt 0\n"},
        // The outer branch keeps its end jump although the inner branch ends
        // in a return: x must not fall into z.
        Golden{"f = () => { if a { if b { x } else { return 1 } } else { z } }",
               "0 LoadConst 0 (<code 0>)\n1 MakeFunction 1 (f)\n2 DupTop 0\n3 DupTop 0\n4 StoreLocal 0 (f)\n"
               "5 StoreScope 0 (f)\n6 Halt 0\n== 0 f\n0 PushBlock 0\n1 LoadScope 0 (a)\n2 JumpIfFalse 9\n"
               "3 LoadScope 1 (b)\n4 JumpIfFalse 7\n5 LoadScope 2 (x)\n6 Jump 10\n7 LoadConst 0 (1)\n8 "
               "Return 0\n"
               "9 LoadScope 3 (z)\n10 PopBlock 0\n11 Return 0\n"},
        // The loop counts in a hidden slot and copies each value to i.
        Golden{"for i in range(10) { x = i }",
               "0 PushBlock 2147483648\n1 LoadConst 0 (0)\n2 StoreLocal 1 (_range_count_1)\n3 LoadConst 1 (10)\n"
               "4 StoreLocal 2 (_range_stop_2)\n5 ForRangeInt 16908296\n6 LoadLocal 1 (_range_count_1)\n"
               "7 StoreLocal 0 (i)\n8 LoadLocal 0 (i)\n9 StoreLocal 3 (x)\n10 LoadLocalAny 3 (x)\n11 StoreScope 0 (x)\n"
               "12 ForRangeStep 16842757\n13 PopBlock 1\n14 LoadLocalAny 3 (x)\n15 StoreScope 0 (x)\n"
               "16 LoadConst 2 (None)\n17 Halt 0\n"},
        Golden{"for k, v in d { if k { break } ; continue }",
               "0 PushBlock 2147483648\n1 LoadScope 0 (d)\n2 GetIter 0\n3 ForIter 14\n4 UnpackSequence 2\n"
               "5 StoreLocal 0 (k)\n6 StoreLocal 1 (v)\n7 LoadLocal 0 (k)\n8 JumpIfFalse 11\n9 PopTop 0\n"
               "10 Jump 14\n11 LoadConst 0 (None)\n12 PopTop 0\n13 Jump 3\n14 PopBlock 1\n"
               "15 LoadConst 0 (None)\n16 Halt 0\n"},
        Golden{
            "try { a } except {\n  e: A | B => { b }\n  _ => { c }\n} finally { d }",
            "0 SetupFinally 39\n1 SetupExcept 12\n2 PushBlock 2147483648\n3 LoadScope 0 (a)\n4 PopBlock 1\n"
            "5 PopHandler 0\n6 PopHandler 0\n7 PushBlock 2147483648\n8 LoadScope 1 (d)\n9 PopBlock 1\n"
            "10 PopTop 0\n11 Jump 44\n12 CheckExcMatch 0 ('A')\n13 JumpIfTrue 17\n14 CheckExcMatch 1 ('B')\n"
            "15 JumpIfTrue 17\n16 Jump 29\n17 LoadException 0\n18 StoreLocal 0 (e)\n19 PushBlock 2147483649\n"
            "20 LoadScope 2 (b)\n21 PopBlock 1\n22 ClearException 0\n23 PopHandler 0\n24 PushBlock "
            "2147483649\n"
            "25 LoadScope 1 (d)\n26 PopBlock 1\n27 PopTop 0\n28 Jump 44\n29 PushBlock 2147483649\n"
            "30 LoadScope 3 (c)\n31 PopBlock 1\n32 ClearException 0\n33 PopHandler 0\n34 PushBlock "
            "2147483649\n"
            "35 LoadScope 1 (d)\n36 PopBlock 1\n37 PopTop 0\n38 Jump 44\n39 PushBlock 2147483649\n"
            "40 LoadScope 1 (d)\n41 PopBlock 1\n42 PopTop 0\n43 ResumeUnwind 0\n44 Halt 0\n"},
        Golden{"match v { n if n > 0 => {n} (a, *r) => {a} _ => {0} }",
               "0 LoadScope 0 (v)\n1 DupTop 0\n2 MatchPatternVM 0\n3 DupTop 0\n4 JumpIfNone 21\n5 DupTop 0\n"
               "6 PushBlock 0\n7 BindMatch 0\n8 LoadLocal 0 (n)\n9 LoadConst 0 (0)\n10 Gt 0\n11 PopBlock 0\n"
               "12 JumpIfFalse 19\n13 BindMatch 0\n14 PopTop 0\n15 PushBlock 2147483650\n16 LoadLocal 0 (n)\n"
               "17 PopBlock 1\n18 Jump 46\n19 PopTop 0\n20 Jump 22\n21 PopTop 0\n22 DupTop 0\n"
               "23 MatchPatternVM 1\n24 DupTop 0\n25 JumpIfNone 32\n26 BindMatch 0\n27 PopTop 0\n"
               "28 PushBlock 2147483651\n29 LoadLocal 1 (a)\n30 PopBlock 1\n31 Jump 46\n32 PopTop 0\n33 "
               "DupTop 0\n"
               "34 MatchPatternVM 2\n35 DupTop 0\n36 JumpIfNone 43\n37 BindMatch 0\n38 PopTop 0\n"
               "39 PushBlock 2147483651\n40 LoadConst 0 (0)\n41 PopBlock 1\n42 Jump 46\n43 PopTop 0\n44 "
               "PopTop 0\n"
               "45 MatchFail 1 ('No matching pattern')\n46 Halt 0\n"},
        Golden{
            "f = (a) => { g(a) }; g = (b) => { f(b) }",
            "0 LoadConst 0 (<code 0>)\n1 MakeFunction 1 (f)\n2 DupTop 0\n3 DupTop 0\n4 StoreLocal 0 (f)\n"
            "5 StoreScope 0 (f)\n6 PopTop 0\n7 LoadConst 1 (<code 1>)\n8 MakeFunction 2 (g)\n9 DupTop 0\n"
            "10 DupTop 0\n11 StoreLocal 1 (g)\n12 StoreScope 1 (g)\n13 LoadLocal 0 (f)\n14 LoadLocal 1 (g)\n"
            "15 PatchClosure 1 (g)\n16 Halt 0\n== 0 f\n0 PushBlock 1\n1 LoadScope 0 (g)\n2 LoadLocal 0 (a)\n"
            "3 Call 1\n4 PopBlock 0\n5 Return 0\n== 1 g\n0 PushBlock 1\n1 LoadScope 0 (f)\n2 LoadLocal 0 "
            "(b)\n"
            "3 Call 1\n4 PopBlock 0\n5 Return 0\n"},
        Golden{"obj.m(1, 2); f(1, k=2); a and b",
               "0 LoadScope 0 (obj)\n1 LoadConst 0 (1)\n2 LoadConst 1 (2)\n3 CallMethod 65538 (m argc 2)\n"
               "4 PopTop 0\n5 LoadScope 2 (f)\n6 LoadConst 0 (1)\n7 LoadConst 1 (2)\n8 LoadConst 2 (('k',))\n"
               "9 CallKw 257\n10 PopTop 0\n11 LoadScope 3 (a)\n12 ToBool 0\n13 JumpIfFalseOrPop 16\n"
               "14 LoadScope 4 (b)\n15 ToBool 0\n16 Halt 0\n"},
        // break inside a try inside the loop: the iterator, the try body's
        // block and the finally handler go, the finally body runs once.
        Golden{"for x in xs { try { break } finally { y } }",
               "0 PushBlock 2147483648\n1 LoadScope 0 (xs)\n2 GetIter 0\n3 ForIter 20\n4 StoreLocal 0 (x)\n"
               "5 SetupFinally 15\n6 PushBlock 2147483649\n7 PopTop 0\n8 PopBlock 1\n9 PopHandler 0\n"
               "10 PushBlock 2147483649\n11 LoadScope 1 (y)\n12 PopBlock 1\n13 PopTop 0\n14 Jump 20\n"
               "15 PushBlock 2147483649\n16 LoadScope 1 (y)\n17 PopBlock 1\n18 PopTop 0\n19 ResumeUnwind 0\n"
               "20 PopBlock 1\n21 LoadConst 0 (None)\n22 Halt 0\n"}),
    [](const ::testing::TestParamInfo<Golden>& info) { return "case" + std::to_string(info.index); });

// ---- the verifier over every program the front end's golden files hold -------

std::vector<std::string> golden_sources(const char* file) {
  // Reads the programs out of a golden file. A line starting with === opens a source, a line
  // starting with --- expect closes it, and what follows is skipped up to the next ===. A file
  // that cannot be opened gives an empty list, not an error.
  std::ifstream in(std::string(OMBREL_SOURCE_DIR) + "/tests/native/golden/" + file);
  std::vector<std::string> out;
  std::string line, current;
  bool in_source = false;
  while (std::getline(in, line)) {
    if (line.rfind("===", 0) == 0) {
      in_source = true;
      current.clear();
    } else if (line.rfind("--- expect", 0) == 0) {
      // A source is kept only once its expect line is seen, so one cut off by the next === or by
      // the end of the file is dropped.
      if (in_source) out.push_back(current);
      in_source = false;
    } else if (in_source) {
      current += line + "\n";
    }
  }
  return out;
}

// Unlike the golden files' programs, these must all lower and compile. Many jump out of loops, try
// bodies or match clauses, where a value or handler left on the stack would show up.
const char* const kCorpus[] = {
    "x = 0; while x < 10 { x = x + 1; if x == 5 { continue }; if x == 8 { break } }",
    "for i in range(3) { for j in range(i, 10, 2) { if j { break } } }",
    "for i in range(10, 0, -1) { y = i }",
    "i = 5; for i in range(3) { for i in range(2) { z = i } }",
    "for (a, *b, c) in xs { a }",
    "for x in xs { { y = x; if y { break } } }",
    "for x in xs { match x { 1 => { continue } _ => { x } } }",
    "for x in xs { try { if x { break } } except { _ => { continue } } }",
    "try { for x in xs { try { continue } finally { f(x) } } } finally { g() }",
    "f = () => { for x in xs { try { return x } except { e: E => { return e } } finally { h() } } }",
    "f = (n) => { while n > 0 { n = n - 1; if n { return n } } }",
    "x = if a { 1 } elif b { 2 }",
    "struct P { x; y = 2 }; for i in xs { struct Q { a = i } }",
    "trait T { a = 1; @abstract f(self) }; enum E { A; B }; union U[T] { Some(value: T) Empty }",
    "for i in xs { enum E { A } }",
    "a, b = t; (c, *d) = t; x = y = 1",
    "v = xs.[* 2]; w = xs.[if > 0]; xs.[~> f]; xs.[~~ f]; ~~(a); ~>(a, b)",
    "f\"a{b!r:>5}c{d}\"",
    "x[1:2]; x[::-1]; o.f = v; o[i] = v; a ?? b; not c",
    "try { raise E } except { e: E => { raise } }",
    "with f = open(p) { f.read() }",
    "match v { (a, _) | E.V => {1} P{x, y} => {x} }",
    "g = (a, b = 1, *rest) => { rest }",
};

TEST(PureVerifier, EveryGoldenProgramKeepsTheStackDiscipline) {
  int compiled = 0;
  for (const char* file : {"lower_cases.txt", "lower_forms.txt"}) {
    for (auto& src : golden_sources(file)) {
      auto ir = lower_source(src);
      if (!ir) continue;
      auto c = PureCompiler::compile(*ir);
      if (!c) {
        // Only the literals that need Python and the refused opcodes fail.
        EXPECT_TRUE(c.error().kind == CompileErrorKind::UnsupportedLiteral) << c.error().display() << "\n"
                                                                            << src;
        continue;
      }
      EXPECT_EQ(verify(*c), "") << src << "\n" << listing(*c);
      ++compiled;
    }
  }
  // Refused sources are skipped above, so this floor is what makes the test fail when neither file
  // could be read.
  EXPECT_GT(compiled, 40);
  for (const char* src : kCorpus) compile_source(src);
}

// ---- constants ---------------------------------------------------------------

TEST(PureConstants, SharingRules) {
  // Fourteen literals go in and ten constants come out, in the order of first use. The shown text
  // cannot tell 1 from 1.0, as both read 1, so the type checks further down do.
  auto c = compile_ir(
      program({num(1), num(1), ir::Bool{true}, ir::Float{1.0}, ir::Float{0.0}, ir::Float{-0.0},
               ir::Float{std::nan("")}, ir::Float{std::nan("")}, make_string("s"), make_string("s"),
               ir::None{}, ir::None{}, num(std::int64_t{1} << 46), num(-(std::int64_t{1} << 46))}));
  std::vector<std::string> shown;
  for (auto& k : c.code.constants) shown.push_back(show_constant(k.get()));
  // 1 and True and 1.0 apart; 0.0 and -0.0 apart; one NaN; one 's'; 2^46 big.
  EXPECT_EQ(shown, (std::vector<std::string>{"1", "True", "1", "0", "-0", "nan", "'s'", "None",
                                             "70368744177664", "-70368744177664"}));
  EXPECT_TRUE(c.code.constants[2].get().is_double());
  // 2^46 no longer fits the small integer while -2^46 still does, as in two's complement, where
  // the negative side reaches one further.
  EXPECT_TRUE(c.code.constants[8].get().is(PureTag::BigInt));
  EXPECT_TRUE(c.code.constants[9].get().is(PureTag::Int));
}

TEST(PureConstants, LiteralValuesOfEveryKindAndFoldedNegation) {
  // Defaults of every literal kind, a negated number folded.
  IR params =
      tuple({ident("a"), tuple({ident("b"), op(IROpCode::Neg, {num(1)})}),
             tuple({ident("c"), ir::Bytes{{'a', 'b'}}}), tuple({ident("d"), ir::Imaginary{"2"}}),
             tuple({ident("e"), op(IROpCode::Neg, {ir::Float{0.0}})}),
             tuple({ident("f"), op(IROpCode::ListLiteral, {})}), tuple({make_string("*"), ident("r")})});
  auto c = compile_ir(program({op(IROpCode::FnDef, {ident("f"), params, num(0)})}));
  ASSERT_EQ(c.nested_code.size(), 1u);
  std::vector<std::string> shown;
  const auto& defaults = c.nested_code[0].defaults;
  // The last default is left out because it is a marker, not a value to show. Written with i + 1,
  // the condition also holds up for an empty list, where size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < defaults.size(); ++i) shown.push_back(show_constant(defaults[i].get()));
  // Neg of 1 and Neg of 0.0 arrive as finished constants; the second keeps its sign, so it shows
  // -0 and not 0.
  EXPECT_EQ(shown, (std::vector<std::string>{"-1", "b'ab'", "complex(0, 2)", "-0"}));
  // An expression default is computed by the body when nothing was passed.
  ASSERT_EQ(defaults.size(), 5u);
  EXPECT_EQ(defaults[4].get().bits(), NOT_PASSED);
  EXPECT_EQ(c.nested_code[0].vararg_idx, 6);
  EXPECT_EQ(c.nested_code[0].nargs, 7u);
  ASSERT_TRUE(c.nested_code[0].body_ir);
  EXPECT_EQ(c.nested_code[0].body_ir->front(), 1);

  // A pattern of a bytes literal matches bytes, not None.
  auto m = compile_ir(program(
      {op(IROpCode::OpMatch,
          {ident("v"), tuple({tuple({ir::PatternLiteral{Box(ir::Bytes{{'x'}})}, ir::None{}, num(1)})})})}));
  ASSERT_EQ(m.code.patterns.size(), 1u);
  EXPECT_EQ(show_constant(m.code.patterns[0].literal.get()), "b'x'");
}

// ---- refusals and their kinds ---------------------------------------------------

struct Refusal {
  std::string name;
  IR ir;
  CompileErrorKind kind;
  std::string message;
};

TEST(PureRefusals, KindsAndMessages) {
  using K = CompileErrorKind;
  std::vector<Refusal> cases;
  cases.push_back({"break", op(IROpCode::OpBreak, {}), K::SyntaxError, "'break' outside loop"});
  cases.push_back({"continue", op(IROpCode::OpContinue, {}), K::SyntaxError, "'continue' outside loop"});
  cases.push_back({"pushpeek", op(IROpCode::PushPeek, {}), K::NotImplemented,
                   "PureCompiler: cannot compile IR opcode: PushPeek"});
  cases.push_back({"decimal", ir::Decimal{"1.5"}, K::UnsupportedLiteral,
                   "Decimal literals not supported in standalone mode: 1.5"});
  cases.push_back({"binary", op(IROpCode::Add, {}), K::ValueError, "Binary op requires 2 args"});
  cases.push_back({"binary shape", op(IROpCode::Add, {num(1)}), K::ValueError, "Invalid binary args"});
  cases.push_back({"unary", op(IROpCode::Neg, {}), K::ValueError, "Unary op requires 1 arg"});
  cases.push_back({"and", op(IROpCode::And, {num(1)}), K::ValueError, "requires 2 operands"});
  cases.push_back({"fn_def", op(IROpCode::FnDef, {ident("f"), tuple({})}), K::SyntaxError,
                   "fn_def requires 3 args, got 2"});
  cases.push_back(
      {"lambda", op(IROpCode::OpLambda, {tuple({})}), K::SyntaxError, "lambda requires 2 args, got 1"});
  cases.push_back({"if", op(IROpCode::OpIf, {}), K::SyntaxError, "if requires 1 args, got 0"});
  cases.push_back({"while", op(IROpCode::OpWhile, {num(1)}), K::SyntaxError, "while requires 2 args, got 1"});
  cases.push_back({"for", op(IROpCode::OpFor, {ident("x")}), K::SyntaxError, "for requires 3 args, got 1"});
  cases.push_back({"match", op(IROpCode::OpMatch, {num(1)}), K::SyntaxError, "match requires 2 args, got 1"});
  cases.push_back({"try", op(IROpCode::OpTry, {num(1)}), K::SyntaxError, "try requires 3 args, got 1"});
  cases.push_back(
      {"getattr", op(IROpCode::GetAttr, {ident("o")}), K::SyntaxError, "getattr requires 2 args, got 1"});
  cases.push_back(
      {"setitem", op(IROpCode::SetItem, {ident("o")}), K::SyntaxError, "setitem requires 3 args, got 1"});
  cases.push_back(
      {"attr name", op(IROpCode::GetAttr, {ident("o"), num(1)}), K::TypeError, "expected string"});
  cases.push_back(
      {"struct", op(IROpCode::OpStruct, {ident("S")}), K::SyntaxError, "struct requires 2 args, got 1"});
  cases.push_back(
      {"trait", op(IROpCode::TraitDef, {ident("T")}), K::SyntaxError, "trait requires 3 args, got 1"});
  cases.push_back(
      {"enum", op(IROpCode::EnumDef, {ident("E")}), K::SyntaxError, "enum requires 2 args, got 1"});
  cases.push_back({"call", op(IROpCode::Call, {}), K::SyntaxError, "call requires 1 args, got 0"});
  cases.push_back(
      {"broadcast op", op(IROpCode::Broadcast, {num(1)}), K::TypeError, "Broadcast requires 4 arguments"});
  // A broadcast exists as an opcode with arguments, just above, and as a node of its own; each has
  // its own check and its own kind of error.
  cases.push_back({"broadcast node",
                   ir::Broadcast{std::nullopt, Box(ident("f")), std::nullopt, BroadcastType::Unary},
                   K::SyntaxError, "broadcast requires 1 args, got 0"});
  // The node holds the number without its suffix, so the message adds the j: x is reported as xj.
  cases.push_back({"imaginary", ir::Imaginary{"x"}, K::SyntaxError, "invalid imaginary literal: xj"});
  cases.push_back(
      {"dict entry", op(IROpCode::DictLiteral, {num(1)}), K::TypeError, "dict entry must be pair"});
  cases.push_back({"dict pair", op(IROpCode::DictLiteral, {tuple({num(1)})}), K::TypeError,
                   "dict entry must have 2 elements"});
  cases.push_back({"fstring spec", op(IROpCode::Fstring, {tuple({num(1), num(0), num(2)})}), K::SyntaxError,
                   "f-string format spec must be a string literal"});
  // The conversion code comes second in the part and the format spec third. 1 << 30 is 1073741824,
  // the number in the message.
  cases.push_back({"fstring conversion", op(IROpCode::Fstring, {tuple({num(1), num(1 << 30)})}),
                   K::ValueError, "invalid f-string conversion code: 1073741824"});
  cases.push_back({"match cases", op(IROpCode::OpMatch, {num(1), num(2)}), K::TypeError,
                   "match cases must be a sequence"});
  // A clause is pattern, guard, body, with None for no guard. A bare Int is not accepted as a
  // pattern; a literal has to be wrapped in a PatternLiteral.
  cases.push_back({"pattern", op(IROpCode::OpMatch, {num(1), tuple({tuple({num(3), ir::None{}, num(1)})})}),
                   K::NotImplemented, "unsupported match pattern: Int(3)"});
  cases.push_back({"assignment pattern",
                   op(IROpCode::SetLocals, {tuple({ident("a"), list({ident("b")})}), ident("t")}),
                   K::SyntaxError, "Unsupported complex assignment pattern"});
  cases.push_back({"for target", op(IROpCode::OpFor, {num(1), ident("xs"), num(0)}), K::SyntaxError,
                   "for requires a name or tuple target"});
  for (auto& c : cases) {
    auto r = PureCompiler::compile(program({c.ir}));
    // Stops the whole test at the first case that compiles, since reading error() from a result
    // that holds a value is undefined.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  EXPECT_EQ((CompileError{CompileErrorKind::SyntaxError, "'break' outside loop"}.display()),
            "SyntaxError: 'break' outside loop");
}

// ---- faults mended ----------------------------------------------------------------

TEST(PureFaults, ExitsPopWhatTheLoopOpenedOnly) {
  // A try around the loop: break neither runs its finally body nor pops
  // its handler.
  auto c = compile_source("try { for x in xs { break } } finally { f() }");
  // The finally body is emitted anew on each way out that runs it, so a break that did so would
  // make a third Call.
  EXPECT_EQ(count_op(c.code, VmOpcode::Call), 2) << listing(c);  // normal path and finally landing only
  // An except-only try inside the loop: break pops its handler.
  auto d = compile_source("for x in xs { try { break } except { _ => { y } } }");
  // After the break the normal end of the try body is never reached, so the PopHandler counted is
  // the break's own.
  EXPECT_EQ(count_op(d.code, VmOpcode::PopHandler), 1) << listing(d);
}

TEST(PureFaults, NoLoopLocalModeInsideATry) {
  // In loop-local mode, seen in the listing of the range loop, an assignment stores only to the
  // slot, and the scope is written at the end of a pass and after the loop. Inside a try an
  // exception could reach the clause, which reads y, before that happened, so here the assignment
  // must write the scope at once.
  auto c = compile_source("try { while x { y = 1 } } except { _ => { y } }");
  // y goes to the scope at the assignment (DupTop, StoreLocal, StoreScope).
  EXPECT_NE(ops_of(c.code).find("LoadConst DupTop StoreLocal StoreScope Jump"), std::string::npos)
      << listing(c);
  // Broadcasts call user code: no loop-local mode either.
  auto b = compile_source("while x { y = xs.[f] }");
  // Loop-local mode would leave no DupTop and two StoreScope, one in the loop and one after it.
  // One of each means the assignment writes slot and scope itself.
  EXPECT_EQ(count_op(b.code, VmOpcode::StoreScope), 1) << listing(b);
  EXPECT_EQ(count_op(b.code, VmOpcode::DupTop), 1) << listing(b);
}

TEST(PureFaults, DefinitionsAndDiscardedAssignmentsKeepTheLoopStack) {
  // The verifier over the corpus checks the iterator survives; here the
  // shapes: a definition leaves None like any expression.
  auto c = compile_source("for i in xs { struct Q { a = i } }");
  // MakeStruct itself leaves nothing on the stack. Without the LoadConst for None, the PopTop that
  // ends the statement would take the loop's iterator.
  EXPECT_NE(ops_of(c.code).find("MakeStruct LoadConst PopTop"), std::string::npos) << listing(c);
  // A statement assignment without targets pushes nothing.
  IR loop = op(IROpCode::OpWhile, {ident("x"), op(IROpCode::OpBlock, {op(IROpCode::SetLocals, {})})});
  auto d = compile_ir(program({loop}));
  // No PopTop stands before the Jump: with nothing pushed, it would take a value that belongs to
  // something else. The LoadConst after PopBlock is the value of the loop itself.
  EXPECT_EQ(ops_of(d.code), "PushBlock LoadScope JumpIfFalse Jump PopBlock LoadConst Halt ") << listing(d);
}

TEST(PureFaults, OneArgumentNdOperationsCompileTheirArgument) {
  auto c = compile_source("~~(a); ~>(a, b)");
  EXPECT_NE(ops_of(c.code).find("LoadScope NdRecursion PopTop"), std::string::npos) << listing(c);
  EXPECT_EQ(c.code.bytecode[1].arg, 1u);
}

TEST(PureFaults, OuterNamesAreOnlyVariables) {
  auto c = compile_source("obj.count; n = 1; f = () => { count = 2; n = 3 }");
  ASSERT_EQ(c.nested_code.size(), 1u);
  const auto& body = c.nested_code[0];
  // count is local (only an attribute outside); n is the module's.
  std::string l = listing(body);
  // If the attribute name counted as an outer variable, the assignment in the function would go to
  // the scope instead of a slot.
  EXPECT_NE(l.find("StoreLocal 0 (count)"), std::string::npos) << l;
  EXPECT_NE(l.find("StoreScope 0 (n)"), std::string::npos) << l;
}

TEST(PureFaults, RangeLoopsThatCannotCountTakeTheIteratorForm) {
  // In order: a zero step, a fourth argument, a step only known at run time, no argument, a
  // keyword argument. range is then called as written and its result iterated, hence one GetIter
  // and no ForRangeInt.
  for (const char* src :
       {"for i in range(0, 10, 0) { }", "for i in range(0, 10, 1, 2) { }", "for i in range(0, 10, s) { }",
        "for i in range() { }", "for i in range(1, k=2) { }"}) {
    auto c = compile_source(src);
    EXPECT_EQ(count_op(c.code, VmOpcode::ForRangeInt), 0) << src;
    EXPECT_EQ(count_op(c.code, VmOpcode::GetIter), 1) << src;
  }
  auto big = compile_source("for i in range(0, 10, 200) { }");
  // A step of 200 does not fit the signed byte of ForRangeStep, which ends at 127, so the counter
  // is raised by separate instructions and a Jump closes the loop.
  EXPECT_NE(ops_of(big.code).find("LoadLocal LoadConst Add StoreLocal Jump"), std::string::npos);
}

TEST(PureFaults, NestedLoopsOverOneVariableSaveApart) {
  auto c = compile_source("i = 5; for i in range(3) { for i in range(2) { } }");
  std::vector<std::string> saves;
  for (auto& v : c.code.varnames)
    if (v.rfind("_for_save_", 0) == 0) saves.push_back(v);
  // With a single slot the inner loop's save would overwrite the outer one's, the 5 that i had
  // before the loops.
  EXPECT_EQ(saves.size(), 2u) << listing(c);
}

TEST(PureFaults, ReturnInsideExceptClauseClearsAndRunsFinallyOnce) {
  auto c = compile_source("f = () => { try { a } except { _ => { return 1 } } finally { g() } }");
  auto& body = c.nested_code.at(0);
  std::string ops = ops_of(body);
  // The 1 is loaded first and waits on the stack. Then the clause clears its exception, the
  // finally handler is popped and g() runs; the PopTop drops the result of g() and leaves the 1
  // for Return.
  EXPECT_NE(ops.find("LoadConst ClearException PopHandler PushBlock LoadScope Call PopBlock PopTop Return"),
            std::string::npos)
      << listing(body);
}

// ---- field limits: fall back where an encoding exists, else refuse -------------------

TEST(PureLimits, WideFieldsFallBackOrFail) {
  // 300 keyword arguments: no encoding.
  KwArgs kw;
  // The keyword count is packed into the operand and 300 is too many for it; with no second form
  // to fall back on, this is an error.
  for (int i = 0; i < 300; ++i) kw.put("k" + std::to_string(i), num(i));
  ir::Op call{IROpCode::Call, {ident("f")}, kw};
  auto r = PureCompiler::compile(program({IR(call)}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CompileErrorKind::SyntaxError);

  // A method call with 70,000 arguments: attribute load and a plain call.
  std::vector<IR> args{op(IROpCode::GetAttr, {ident("o"), make_string("m")})};
  // The argument count has 16 bits in CallMethod, at most 65,535.
  for (int i = 0; i < 70000; ++i) args.push_back(num(0));
  auto m = compile_ir(program({op(IROpCode::Call, std::move(args))}));
  EXPECT_EQ(count_op(m.code, VmOpcode::CallMethod), 0);
  // The last instruction is Halt, so the call is the one before it.
  EXPECT_EQ(m.code.bytecode[m.code.bytecode.size() - 2].op, VmOpcode::Call);

  // A method name past index 65,535.
  std::vector<IR> stmts;
  // Every statement brings a new attribute name, so the name last comes after at least 70,000
  // others and its index does not fit 16 bits.
  for (int i = 0; i < 70000; ++i)
    stmts.push_back(op(IROpCode::GetAttr, {ident("o"), make_string("a" + std::to_string(i))}));
  stmts.push_back(op(IROpCode::Call, {op(IROpCode::GetAttr, {ident("o"), make_string("last")})}));
  auto n = compile_ir(program(std::move(stmts)));
  EXPECT_EQ(count_op(n.code, VmOpcode::CallMethod), 0);

  // 300 locals before a range loop: the slots do not fit 8 bits.
  std::string src;
  for (int i = 0; i < 300; ++i) src += "v" + std::to_string(i) + " = 0; ";
  src += "for i in range(3) { }";
  auto l = compile_source(src);
  // The variables take slots 0 to 299, so the loop's own slots lie past 255. The program must
  // still compile, since compile_source records a refusal as a failure.
  EXPECT_EQ(count_op(l.code, VmOpcode::ForRangeInt), 0);

  // A range body over 32,767 instructions: the iterator form.
  std::string body = "for i in range(3) { ";
  // Each x; is a load and a PopTop, so the body has about 40,000 instructions, more than the 15
  // bits of the exit offset can span.
  for (int i = 0; i < 20000; ++i) body += "x; ";
  auto b = compile_source(body + "}");
  EXPECT_EQ(count_op(b.code, VmOpcode::ForRangeInt), 0);
  EXPECT_EQ(count_op(b.code, VmOpcode::ForIter), 1);

  // 300 targets after a star.
  std::vector<IR> targets{tuple({make_string("*"), ident("r")})};
  // The star comes first, so all 300 count as targets after it, and that count is limited to 255.
  for (int i = 0; i < 300; ++i) targets.push_back(ident("t" + std::to_string(i)));
  auto s =
      PureCompiler::compile(program({op(IROpCode::OpFor, {tuple(std::move(targets)), ident("xs"), num(0)})}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, CompileErrorKind::SyntaxError);
}

TEST(PureLimits, DeepNestingIsAnErrorNotACrash) {
  IR deep = num(1);
  for (int i = 0; i < 5000; ++i) deep = op(IROpCode::Neg, {std::move(deep)});
  // Compiled without a program around it: the nesting alone must give the error, where recursion
  // without a limit could exhaust the stack.
  auto r = PureCompiler::compile(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "program nested too deeply to compile");
}

TEST(PureCodeObjectFields, FunctionsThatOnlyComputeArePure) {
  // Arithmetic on parameters, locals and outer names such as k keeps a function pure, and a
  // default value does not change that. A call, a branch, a list, an attribute read or a starred
  // parameter makes it impure.
  const std::pair<const char*, bool> cases[] = {
      {"f = (x) => { x * 2 + 1 }", true},
      {"f = (x, y) => { t = x - y\n t * t / k }", true},
      {"f = (x) => { print(x) }", false},
      {"f = (x) => { if x > 1 { 1 } else { 2 } }", false},
      {"f = (x) => { [x] }", false},
      {"f = (x) => { x.y }", false},
      {"f = (*xs) => { 1 }", false},
      {"f = (x, y = 2) => { x + y }", true},
  };
  for (const auto& [src, pure] : cases) {
    auto c = compile_source(src);
    ASSERT_EQ(c.nested_code.size(), 1u) << src;
    EXPECT_EQ(c.nested_code[0].is_pure, pure) << src;
    EXPECT_FALSE(c.code.is_pure) << src;
  }
}

TEST(PureCodeObjectFields, TopLevelAndFunction) {
  auto c = compile_source("a = 1; b = 2; c = 3");
  EXPECT_EQ(c.code.name, "<module>");
  EXPECT_EQ(c.code.nargs, 0u);
  EXPECT_EQ(c.code.vararg_idx, -1);
  EXPECT_FALSE(c.code.is_pure);
  EXPECT_EQ(c.code.nlocals, 3u);
  // Slots follow the order of first assignment: a 0, b 1, c 2.
  EXPECT_EQ(c.code.slotmap.at("c"), 2u);
  EXPECT_EQ(c.code.complexity, c.code.bytecode.size());
  EXPECT_EQ(c.code.bytecode.back().op, VmOpcode::Halt);
  EXPECT_TRUE(c.code.freevars.empty());
  std::vector<bytecode::Instruction> halt{{VmOpcode::Halt, 0}};
  // The expected value is 64-bit FNV-1a worked out in place: its offset basis here, its prime as
  // the factor below. The bytes are the one instruction, 0x56 = 86 for Halt and four zero bytes
  // for the operand, and the two empty lists add nothing. Changing the number of Halt or the width
  // of the operand therefore changes the hash.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t byte : {0x56, 0, 0, 0, 0}) h = (h ^ byte) * 0x100000001b3ull;
  EXPECT_EQ(code_hash(halt, std::vector<std::uint64_t>{}, std::vector<std::string>{}), h);
}

}  // namespace
}  // namespace ombrel
