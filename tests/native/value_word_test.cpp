// The box shared by both value words: every boundary of the encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vm/src/value/big_int.hpp"
#include "vm/src/value/diagnostic_text.hpp"
#include "vm/src/value/heap_block.hpp"
#include "vm/src/value/pure_value.hpp"
#include "vm/src/value/word.hpp"

namespace ombrel {
namespace {

// A tag sits in bits 47 to 50 above a 47-bit payload. Tag 2, for example, adds 0x0001000000000000
// to the base and gives the prefix of NIL.
TEST(ValueWord, TagPrefixesAndTests) {
  for (unsigned tag = 0; tag < 16; ++tag) {
    uint64_t prefix = 0x7ff8000000000000 + tag * 0x0000800000000000;
    EXPECT_EQ(word::prefix(tag), prefix);
    uint64_t w = word::box(tag, 12345);
    EXPECT_FALSE(word::is_double(w)) << tag;
    EXPECT_EQ(word::tag_of(w), tag);
    EXPECT_EQ(word::payload(w), 12345u);
    for (unsigned other = 0; other < 16; ++other) EXPECT_EQ(word::has_tag(w, other), other == tag);
    // Bit 63 does not take part in the tag.
    EXPECT_TRUE(word::has_tag(w | (uint64_t{1} << 63), tag));
  }
  EXPECT_EQ(word::NIL, 0x7ff9000000000000u);
  EXPECT_EQ(word::box_bool(false), 0x7ff8800000000000u);
  EXPECT_EQ(word::box_bool(true), 0x7ff8800000000001u);
  // Tag 7 with all 47 payload bits set.
  EXPECT_EQ(CANARY, 0x7ffbffffffffffffu);
  EXPECT_TRUE(word::has_tag(CANARY, 7));
}

struct IntCase {
  int64_t v;
  bool small;
  // Zero and not compared for the values that need a big integer.
  uint64_t bits;  // for small ones
};

// Small integers are 47-bit two's complement, from -2^46 to 2^46 - 1. So -1 fills the payload with
// ones, and -70368744177664 leaves just bit 46 set. One step beyond either end moves to a heap
// block.
TEST(ValueWord, SmallIntegerBoundaries) {
  const IntCase cases[] = {
      {0, true, 0x7ff8000000000000},
      {1, true, 0x7ff8000000000001},
      {-1, true, 0x7ff87fffffffffff},
      {70368744177663, true, 0x7ff83fffffffffff},
      {-70368744177664, true, 0x7ff8400000000000},
      {70368744177664, false, 0},
      {-70368744177665, false, 0},
      {INT64_MAX, false, 0},
      {INT64_MIN, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(word::fits_small_int(c.v), c.small);
    PureValue v = PureValue::from_i64(c.v);
    if (c.small) {
      EXPECT_EQ(v.bits(), c.bits);
      EXPECT_EQ(v.as_int(), c.v);
    } else {
      // Must hold before the block is read as a BigInt below.
      ASSERT_TRUE(v.is(PureTag::BigInt));
      EXPECT_EQ(v.bits() & 7, 0u);
      EXPECT_EQ(bigint_to_i64(v.data<BigInt>()->z), c.v);
      EXPECT_EQ(heap::strong_count(v.data<void>()), 1u);
      v.drop();
    }
  }
}

// The magnitude 2^63 has no positive int64_t, so plain negation would overflow. GMP keeps the sign
// in the size field: -1 means negative with one limb.
TEST(ValueWord, Int64MinIsOneLimbOfTwoToThe63) {
  PureValue v = PureValue::from_i64(INT64_MIN);
  mpz_srcptr z = v.data<BigInt>()->z;
  EXPECT_EQ(z->_mp_size, -1);
  EXPECT_EQ(z->_mp_d[0], uint64_t{1} << 63);
  EXPECT_EQ(bigint_decimal(z), "-9223372036854775808");
  v.drop();
}

// The signed range is lopsided: 2^63 gives an empty result, but -2^63 fits. Zero has no limbs in
// GMP and must still convert to 0, which differs from an empty result.
TEST(ValueWord, BigIntFitsSigned64) {
  mpz_t z;
  mpz_init_set_str(z, "9223372036854775808", 10);  // 2^63
  EXPECT_FALSE(bigint_to_i64(z));
  mpz_neg(z, z);
  EXPECT_EQ(bigint_to_i64(z), INT64_MIN);
  mpz_set_ui(z, 0);
  EXPECT_EQ(bigint_to_i64(z), 0);
  mpz_set_str(z, "-ff", 16);
  EXPECT_EQ(bigint_hex(z), "-ff");
  mpz_clear(z);
}

// Quiet NaNs have bit 51 set and would read as tagged words: 0x7ff8000000000000 is also the
// integer 0. Boxing therefore folds them into one NaN pattern that still tests as a double.
// Infinities, -0.0 and a signalling NaN with bit 51 clear keep their bits.
TEST(ValueWord, DoublesAndCanonicalNan) {
  struct Case {
    uint64_t in, out;
  };
  const Case cases[] = {
      {0x7ff8000000000000, CANONICAL_NAN},  // quiet NaN
      {0xfff8000000000000, CANONICAL_NAN},  // negative quiet NaN
      {0x7fffffffffffffff, CANONICAL_NAN},
      {0x7ff0000000000000, 0x7ff0000000000000},  // +inf
      {0xfff0000000000000, 0xfff0000000000000},  // -inf
      {0x8000000000000000, 0x8000000000000000},  // -0.0
      {0x7ff0000000000002, 0x7ff0000000000002},  // signalling NaN, bit 51 clear
      {0x3ff0000000000000, 0x3ff0000000000000},  // 1.0
  };
  for (const auto& c : cases) {
    uint64_t w = word::box_double(std::bit_cast<double>(c.in));
    EXPECT_EQ(w, c.out) << std::hex << c.in;
    EXPECT_TRUE(word::is_double(w));
  }
  EXPECT_TRUE(std::isnan(word::unbox_double(CANONICAL_NAN)));
}

// These words carry their value in the payload and own no block. Were one taken for counted, clone
// or drop would use a payload such as 3 as an address.
TEST(ValueWord, ImmediateCloneTouchesNothing) {
  const PureValue immediates[] = {
      PureValue::from_double(2.5), PureValue::from_i64(7), PureValue::from_bits(word::box(5, 3)),
      PureValue::function(9),      PureValue::from_bits(word::box(14, 1)), PureValue::nil(),
  };
  for (PureValue v : immediates) {
    EXPECT_FALSE(v.is_counted());
    EXPECT_EQ(v.clone().bits(), v.bits());
    v.drop();
  }
}

// Both forms avoid exponents, even for 1e20 and 1e-7, and keep the sign of -0.0. The fractional
// form adds ".0" where the plain text has no point, but leaves inf and NaN alone.
TEST(ValueWord, DoubleTexts) {
  struct Case {
    double d;
    const char* text;
    const char* fractional;
  };
  const Case cases[] = {
      {1.0, "1", "1.0"},
      {-0.0, "-0", "-0.0"},
      {0.1, "0.1", "0.1"},
      {-2.5, "-2.5", "-2.5"},
      {1e20, "100000000000000000000", "100000000000000000000.0"},
      {1e-7, "0.0000001", "0.0000001"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(double_text(c.d), c.text);
    EXPECT_EQ(double_text_fractional(c.d), c.fractional);
  }
}

}  // namespace
}  // namespace ombrel
