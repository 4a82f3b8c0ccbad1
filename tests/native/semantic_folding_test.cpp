// Constant folding: what folds, to what, and what must stay for the VM.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/src/semantic/passes/pass.hpp"
#include "tests/native/semantic_support.hpp"

namespace ombrel {
namespace {

using namespace test;
using Op = IROpCode;

// The two ends of the 64-bit integer range. A result just past either end must stay unfolded: MAX
// + 1 and MIN - 1 are left alone, while -MAX - 1 lands exactly on MIN and folds.
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

// Runs the folding pass alone, once, on its own copy of the tree. The pass rewrites that copy in
// place, so the caller's tree stays intact and can still serve as the expected value. The flag
// starts out false and therefore tells only what this run did.
IR fold(IR node, bool* changed_out = nullptr) {
  bool changed = false;
  make_constant_folding()->transform(node, changed);
  if (changed_out) *changed_out = changed;
  return node;
}

struct FoldCase {
  const char* what;
  IR input;
  // An empty value demands two things: the same tree back and a changed flag that stays false.
  std::optional<IR> want;  // none: unchanged
};

TEST(ConstantFolding, Table) {
  const double two53 = 0x1p53;
  // From 2^53 upward neighbouring doubles are 2 apart. i53 + 3 lies halfway between i53 + 2 and
  // i53 + 4 and rounds to the latter, whose significand is even. i53 + 1 would round to 2^53, so
  // the comparison cases expect integer and float to be compared exactly, without that conversion.
  const std::int64_t i53 = std::int64_t{1} << 53;
  // A literal, yet the logical operators must leave it for run time, unlike numbers and text.
  const IR bytes = ir::Bytes{{1, 2}};
  // Integer division rounds down and the remainder takes the divisor's sign: -7 by 2 gives -4 and
  // 1, since -4 * 2 + 1 is -7. The float pair follows the same rule: the double nearest 0.1 is
  // slightly above it, so 1.0 holds it 9 times, not 10, and leaves 0.09999999999999995. Operations
  // that would raise, such as division by zero or a negative shift, stay in the tree so that the
  // error still appears at run time.
  const FoldCase cases[] = {
      {"add overflow", O(Op::Add, {I(MAX), I(1)}), std::nullopt},
      {"sub to min", O(Op::Sub, {I(-MAX), I(1)}), I(MIN)},
      {"sub below min", O(Op::Sub, {I(MIN), I(1)}), std::nullopt},
      {"mul overflow", O(Op::Mul, {I(std::int64_t{1} << 32), I(std::int64_t{1} << 32)}), std::nullopt},
      {"mixed add", O(Op::Add, {I(1), F(0.5)}), F(1.5)},
      {"big int meets float rounded to nearest, ties to even", O(Op::Add, {I(i53 + 3), F(0.0)}), F(two53 + 4)},
      {"ints a double cannot hold divide at run time", O(Op::TrueDiv, {I(i53 * 2 + 3), I(3)}), std::nullopt},
      {"floordiv", O(Op::FloorDiv, {I(-7), I(2)}), I(-4)},
      {"mod", O(Op::Mod, {I(-7), I(2)}), I(1)},
      {"mod negative divisor", O(Op::Mod, {I(7), I(-2)}), I(-1)},
      {"float mod", O(Op::Mod, {F(-7.0), I(2)}), F(1.0)},
      {"float floordiv", O(Op::FloorDiv, {F(1.0), F(0.1)}), F(9.0)},
      {"float mod", O(Op::Mod, {F(1.0), F(0.1)}), F(0.09999999999999995)},
      {"zero to a negative power raises", O(Op::Pow, {I(0), I(-1)}), std::nullopt},
      {"float zero to a negative power raises", O(Op::Pow, {F(0.0), F(-2.0)}), std::nullopt},
      {"float power overflow raises", O(Op::Pow, {F(10.0), I(400)}), std::nullopt},
      {"floordiv by zero", O(Op::FloorDiv, {I(1), I(0)}), std::nullopt},
      {"float mod by zero", O(Op::Mod, {F(1.0), F(0.0)}), std::nullopt},
      {"floordiv min by -1", O(Op::FloorDiv, {I(MIN), I(-1)}), std::nullopt},
      {"mod min by -1", O(Op::Mod, {I(MIN), I(-1)}), std::nullopt},
      {"big int floordiv float goes to Python", O(Op::FloorDiv, {I(std::int64_t{1} << 50), F(2.0)}), std::nullopt},
      {"pow", O(Op::Pow, {I(2), I(20)}), I(1048576)},
      {"pow exponent above 20", O(Op::Pow, {I(2), I(21)}), std::nullopt},
      {"pow negative exponent", O(Op::Pow, {I(2), I(-1)}), F(0.5)},
      {"pow overflow", O(Op::Pow, {I(10), I(19)}), std::nullopt},
      {"pow zero exponent", O(Op::Pow, {I(0), I(0)}), I(1)},
      {"true division of ints", O(Op::Div, {I(1), I(2)}), F(0.5)},
      {"truediv opcode", O(Op::TrueDiv, {I(7), I(2)}), F(3.5)},
      {"division by zero", O(Op::Div, {I(1), I(0)}), std::nullopt},
      {"division by -0.0", O(Op::Div, {F(1.0), F(-0.0)}), std::nullopt},
      {"repeat", O(Op::Mul, {S("ab"), I(3)}), S("ababab")},
      {"repeat zero", O(Op::Mul, {I(0), S("ab")}), S("")},
      {"repeat negative", O(Op::Mul, {S("ab"), I(-1)}), std::nullopt},
      {"repeat past the bound", O(Op::Mul, {S("ab"), I(2049)}), std::nullopt},
      {"repeat of empty text", O(Op::Mul, {S(""), I(MAX)}), S("")},
      {"concat", O(Op::Add, {S("a"), S("b")}), S("ab")},
      {"eq int float", O(Op::Eq, {I(1), F(1.0)}), B(true)},
      {"eq nan", O(Op::Eq, {F(NAN), F(NAN)}), std::nullopt},
      {"ne nan", O(Op::Ne, {I(1), F(NAN)}), std::nullopt},
      {"eq exact beyond 2^53", O(Op::Eq, {I(i53 + 1), F(two53)}), B(false)},
      {"lt exact beyond 2^53", O(Op::Lt, {F(two53), I(i53 + 1)}), B(true)},
      {"strings by bytes", O(Op::Lt, {S("ab"), S("abc")}), B(true)},
      {"strings by code point", O(Op::Gt, {S("\xc3\xa9"), S("z")}), B(true)},
      {"bools ordered", O(Op::Lt, {B(false), B(true)}), B(true)},
      {"bool with int stays", O(Op::Eq, {B(true), I(1)}), std::nullopt},
      {"bool plus int stays", O(Op::Add, {B(true), I(1)}), std::nullopt},
      {"not of -0.0", O(Op::Not, {F(-0.0)}), B(true)},
      {"not of nan", O(Op::Not, {F(NAN)}), B(false)},
      {"not of bytes", O(Op::Not, {bytes}), std::nullopt},
      {"not with two arguments", O(Op::Not, {I(1), I(2)}), std::nullopt},
      {"band", O(Op::BAnd, {I(-1), I(255)}), I(255)},
      {"bnot", O(Op::BNot, {I(0)}), I(-1)},
      {"shift by 63 leaves 64 bits", O(Op::LShift, {I(1), I(63)}), std::nullopt},
      {"shift by 64 is not a shift by 0", O(Op::LShift, {I(1), I(64)}), std::nullopt},
      {"negative shift raises in the VM", O(Op::LShift, {I(1), I(-1)}), std::nullopt},
      {"shift to min", O(Op::LShift, {I(-1), I(63)}), I(MIN)},
      {"rshift by 64", O(Op::RShift, {I(1), I(64)}), I(0)},
      {"rshift of -1", O(Op::RShift, {I(-1), I(100)}), I(-1)},
      {"negative rshift", O(Op::RShift, {I(5), I(-1)}), std::nullopt},
      {"pos keeps any literal", O(Op::Pos, {S("x")}), S("x")},
      {"neg min", O(Op::Neg, {I(MIN)}), std::nullopt},
      {"and folds to a bool", O(Op::And, {I(1), S("a")}), B(true)},
      {"or of falsy", O(Op::Or, {I(0), F(0.0)}), B(false)},
      {"and with bytes", O(Op::And, {B(true), bytes}), std::nullopt},
      {"a name operand", O(Op::Add, {I(1), R("x")}), std::nullopt},
      {"nested folds bottom-up", O(Op::Add, {O(Op::Mul, {I(2), I(3)}), I(4)}), I(10)},
      {"extra literal arguments", O(Op::Add, {I(1), I(2), I(3)}), I(3)},
      {"other opcodes", O(Op::GetItem, {S("ab"), I(0)}), std::nullopt},
  };
  for (const auto& c : cases) {
    bool changed = false;
    IR out = fold(c.input, &changed);
    // Without an expected tree the input itself is the reference; fold worked on a copy, so it
    // still shows the state before the pass.
    const IR& want = c.want ? *c.want : c.input;
    // Debug texts: a NaN literal is equal to nothing.
    EXPECT_EQ(out.debug(), want.debug()) << c.what;
    // The flag is checked apart from the tree, because a pass that reports a change it did not
    // make would pass the text comparison.
    EXPECT_EQ(changed, c.want.has_value()) << c.what;
  }
}

// -0.0 compares equal to 0.0, so only the sign bit can show whether folding kept the sign.
TEST(ConstantFolding, NegativeZeroKeepsItsSign) {
  IR out = fold(O(Op::Neg, {F(0.0)}));
  // Stops the test here if nothing was folded, since the next line reads the node as a Float.
  ASSERT_TRUE(out.is<ir::Float>());
  EXPECT_TRUE(std::signbit(out.as<ir::Float>().value));
  // The integer 0 has to become 0.0 before the multiplication: -1.0 * 0.0 is -0.0, whereas an
  // integer zero has no sign to keep.
  out = fold(O(Op::Mul, {F(-1.0), I(0)}));
  ASSERT_TRUE(out.is<ir::Float>());
  EXPECT_TRUE(std::signbit(out.as<ir::Float>().value));
}

TEST(ConstantFolding, FoldedLiteralsCarryNoPosition) {
  // The sum spans 5 to 9, but the literal that replaces it is expected to equal one built without
  // a span.
  IR out = fold(O(Op::Add, {I(1), I(2)}, 5, 9));
  EXPECT_TRUE(out == I(3));
  // Infinities and NaN fold like other floats.
  out = fold(O(Op::Pow, {F(INFINITY), F(2.0)}));
  EXPECT_TRUE(out == F(INFINITY));
  // Multiplication that overflows a double gives infinity and folds, whereas the table keeps 10.0
  // to the power 400 unfolded because that raises.
  out = fold(O(Op::Mul, {F(1e308), F(10.0)}));
  EXPECT_TRUE(out == F(INFINITY));
}

}  // namespace
}  // namespace ombrel
