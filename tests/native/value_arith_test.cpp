// The VM's integer and float operator semantics: where a result exists, what
// it is, and where the VM would raise or leave 64-bit range instead.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/src/arith/arith.hpp"

namespace ombrel {
namespace {

constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
// Stands for "no 64-bit result", whether the VM would raise, as for a division by zero, or move to
// a wider or different kind of number.
constexpr std::optional<int64_t> NONE = std::nullopt;

using IntOp = std::optional<int64_t> (*)(int64_t, int64_t);

// One row for any of the binary operators, which share a signature and so can be held as plain
// function pointers.
struct IntCase {
  const char* name;
  IntOp op;
  int64_t a, b;
  std::optional<int64_t> want;
};

TEST(Arith, IntegerTable) {
  // Division rounds down and the remainder takes the divisor's sign: -7 by 2 gives -4 and 1, since
  // -4 * 2 + 1 = -7. MIN by -1 has no quotient in range, yet its remainder is 0. Some overflows
  // are easy to miss: 131072 << 47 is 2^64, whose low 64 bits are all zero, and 3^40 is about
  // 1.2e19, above 2^63 but below 2^64. Negative results reach one step further, so -2 to the 63rd
  // and -1 << 63 both give MIN. Beyond MAX_COUNT even 0 and 1 get no result.
  const IntCase cases[] = {
      {"add", arith::add, MAX, 1, NONE},
      {"add", arith::add, MAX, -1, MAX - 1},
      {"sub", arith::sub, -MAX, 1, MIN},
      {"sub", arith::sub, MIN, 1, NONE},
      {"mul", arith::mul, int64_t{1} << 32, int64_t{1} << 31, NONE},
      {"mul", arith::mul, int64_t{1} << 31, int64_t{1} << 31, int64_t{1} << 62},
      {"mul", arith::mul, -1, MIN, NONE},
      {"floordiv", arith::floordiv, -7, 2, -4},
      {"floordiv", arith::floordiv, 7, -2, -4},
      {"floordiv", arith::floordiv, -8, 2, -4},
      {"floordiv", arith::floordiv, 7, 0, NONE},
      {"floordiv", arith::floordiv, MIN, -1, NONE},
      {"floordiv", arith::floordiv, MIN, 1, MIN},
      {"mod", arith::mod, -7, 2, 1},
      {"mod", arith::mod, 7, -2, -1},
      {"mod", arith::mod, -8, 2, 0},
      {"mod", arith::mod, 7, 0, NONE},
      {"mod", arith::mod, MIN, -1, 0},
      {"pow", arith::pow, 2, 10, 1024},
      {"pow", arith::pow, 0, 0, 1},
      {"pow", arith::pow, 2, 62, int64_t{1} << 62},
      {"pow", arith::pow, 2, 63, NONE},
      {"pow", arith::pow, -2, 63, MIN},
      {"pow", arith::pow, 10, 18, 1000000000000000000},
      {"pow", arith::pow, 10, 19, NONE},
      {"pow", arith::pow, 3, 40, NONE},
      {"pow", arith::pow, -1, arith::MAX_COUNT, -1},
      {"pow", arith::pow, 0, arith::MAX_COUNT, 0},
      {"pow", arith::pow, 1, arith::MAX_COUNT + 1, NONE},  // a float in the VM
      {"pow", arith::pow, 2, -1, NONE},
      {"lshift", arith::lshift, 1, 62, int64_t{1} << 62},
      {"lshift", arith::lshift, 1, 63, NONE},
      {"lshift", arith::lshift, -1, 63, MIN},
      {"lshift", arith::lshift, 1, 64, NONE},
      {"lshift", arith::lshift, 131072, 47, NONE},
      {"lshift", arith::lshift, 0, arith::MAX_COUNT, 0},
      {"lshift", arith::lshift, 0, arith::MAX_COUNT + 1, NONE},
      {"lshift", arith::lshift, 1, -1, NONE},
      {"lshift", arith::lshift, -3, 2, -12},
      {"rshift", arith::rshift, -1, 100, -1},
      {"rshift", arith::rshift, 1, 64, 0},
      {"rshift", arith::rshift, -5, 1, -3},
      {"rshift", arith::rshift, 5, -1, NONE},
      {"rshift", arith::rshift, 5, arith::MAX_COUNT + 1, NONE},
      {"rshift", arith::rshift, MIN, 63, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.op(c.a, c.b), c.want) << c.name << "(" << c.a << ", " << c.b << ")";
  // MIN has no positive counterpart in 64 bits, while -MAX does.
  EXPECT_EQ(arith::neg(MIN), NONE);
  EXPECT_EQ(arith::neg(-MAX), MAX);
  EXPECT_EQ(arith::bnot(0), -1);
  EXPECT_EQ(arith::band(-1, 255), 255);
  // Also proves that these two functions can be evaluated at compile time, so making them
  // non-constexpr breaks the build.
  static_assert(arith::floordiv(-7, 2) == -4 && arith::pow(3, 3) == 27);
}

// From 2^53 to 2^54 doubles are 2 apart, so an odd integer there lies halfway between two of them
// and goes to the one with the even significand: 2^53 + 3 goes up to 2^53 + 4.
TEST(Arith, IntegersToDoubleRoundToNearestEven) {
  const int64_t two53 = int64_t{1} << 53;
  EXPECT_EQ(arith::to_double(two53 + 1), 0x1p53);  // a tie: the even neighbour
  EXPECT_EQ(arith::to_double(two53 + 3), 0x1p53 + 4);
  EXPECT_EQ(arith::to_double(-(two53 + 3)), -(0x1p53 + 4));
  EXPECT_EQ(arith::to_double(MAX), 0x1p63);
  EXPECT_EQ(arith::to_double(MIN), -0x1p63);
  EXPECT_EQ(arith::to_double(-12345), -12345.0);
}

TEST(Arith, FloatOperations) {
  // Python's answers, also where floor(a / b) would round the quotient up.
  EXPECT_EQ(arith::float_floordiv(1.0, 0.1), 9.0);
  // The double 0.1 is slightly more than a tenth, so ten of them do not fit in 1.0: the quotient
  // is 9 and almost a whole divisor remains. For -1.0 the same excess leaves a tiny positive
  // remainder.
  EXPECT_EQ(arith::float_mod(1.0, 0.1), 0.09999999999999995);
  EXPECT_EQ(arith::float_floordiv(-1.0, 0.1), -10.0);
  EXPECT_EQ(arith::float_mod(-1.0, 0.1), 5.551115123125783e-17);
  EXPECT_EQ(arith::float_floordiv(-7.0, 2.0), -4.0);
  EXPECT_EQ(arith::float_mod(-7.5, 2.0), 0.5);
  EXPECT_EQ(arith::float_mod(7.0, -2.0), -1.0);
  // An exact division leaves a zero with the divisor's sign. The sign bit is tested because -0.0
  // == 0.0 would pass an equality check.
  EXPECT_TRUE(std::signbit(*arith::float_mod(4.0, -2.0)));
  EXPECT_TRUE(std::signbit(*arith::float_floordiv(-0.5, 2.0)));
  EXPECT_EQ(arith::float_floordiv(1.0, -0.0), std::nullopt);
  EXPECT_EQ(arith::float_mod(1.0, 0.0), std::nullopt);
  EXPECT_EQ(arith::truediv(7.0, 2.0), 3.5);
  EXPECT_EQ(arith::truediv(1.0, -0.0), std::nullopt);
  EXPECT_TRUE(std::isnan(*arith::truediv(NAN, 2.0)));
  // Where Python raises or answers with a complex number, none.
  auto pow = [](double a, double b) -> std::optional<double> {
    // float_pow reports success by its return value, so r is read only when that is true.
    double r;
    if (arith::float_pow(a, b, r)) return r;
    return std::nullopt;
  };
  EXPECT_EQ(pow(2.0, -1.0), 0.5);
  EXPECT_EQ(pow(0.0, -1.0), std::nullopt);
  EXPECT_EQ(pow(-0.0, -3.0), std::nullopt);
  EXPECT_EQ(pow(10.0, 400.0), std::nullopt);
  EXPECT_EQ(pow(-8.0, 0.5), std::nullopt);
  // An infinite negative exponent on zero has the answer infinity, unlike the finite ones above,
  // which have none. A NaN base to the power 0 is 1.
  EXPECT_EQ(pow(0.0, -INFINITY), INFINITY);
  EXPECT_EQ(pow(-8.0, 3.0), -512.0);
  EXPECT_EQ(pow(NAN, 0.0), 1.0);
}

// Converting the integer to a double first would lose low bits, and converting the double to an
// integer would lose its fraction or overflow. The cases cover both: 2^53 + 1 must beat 2^53, -1
// must beat -1.5, and -2^64 lies outside the integer range.
TEST(Arith, IntegerFloatComparisonIsExact) {
  const int64_t two53 = int64_t{1} << 53;
  using po = std::partial_ordering;
  EXPECT_EQ(arith::compare(two53 + 1, 0x1p53), po::greater);  // equal in doubles
  EXPECT_EQ(arith::compare(0x1p53, two53 + 1), po::less);
  EXPECT_EQ(arith::compare(MAX, 0x1p63), po::less);  // MAX rounds to 2^63
  EXPECT_EQ(arith::compare(MIN, -0x1p63), po::equivalent);
  EXPECT_EQ(arith::compare(MIN, -0x1p64), po::greater);
  EXPECT_EQ(arith::compare(1, 1.0), po::equivalent);
  EXPECT_EQ(arith::compare(1, 1.5), po::less);
  EXPECT_EQ(arith::compare(-1, -1.5), po::greater);
  EXPECT_EQ(arith::compare(-2, -1.5), po::less);
  EXPECT_EQ(arith::compare(0, -0.0), po::equivalent);
  EXPECT_EQ(arith::compare(5, INFINITY), po::less);
  EXPECT_EQ(arith::compare(5, -INFINITY), po::greater);
  EXPECT_EQ(arith::compare(5, NAN), po::unordered);
}

}  // namespace
}  // namespace ombrel
