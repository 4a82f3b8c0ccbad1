#pragma once
// Big integers (tag 6 of both words): the block data is GMP's own integer
// record, so generated code and the plugin interface can read it directly.
#include <gmp.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ombrel {

struct BigInt {
  mpz_t z;

  BigInt() { mpz_init(z); }
  // One limb holding the magnitude; mpz_set_si computes it without overflow
  // for INT64_MIN as well.
  explicit BigInt(int64_t v) {
    mpz_init2(z, 64);
    mpz_set_si(z, long(v));
  }
  // Takes over an initialised integer; `from` is left empty but valid.
  static void steal(BigInt& into, mpz_t from) { mpz_swap(into.z, from); }
  ~BigInt() { mpz_clear(z); }
  BigInt(const BigInt&) = delete;
  BigInt& operator=(const BigInt&) = delete;
};
static_assert(sizeof(BigInt) == sizeof(mpz_t));

// The value when it fits a signed 64-bit integer.
inline std::optional<int64_t> bigint_to_i64(mpz_srcptr z) {
  int size = z->_mp_size;
  if (size == 0) return 0;
  if (size != 1 && size != -1) return std::nullopt;
  uint64_t limb = z->_mp_d[0];
  if (size == 1) return limb < (uint64_t{1} << 63) ? std::optional<int64_t>(int64_t(limb)) : std::nullopt;
  if (limb > (uint64_t{1} << 63)) return std::nullopt;
  return int64_t(0 - limb);
}

// GMP takes its memory through these functions once they are installed
// (by the engine module, once per process). GMP cannot give up on an
// allocation: a failed one throws std::bad_alloc where the thread is inside
// a `BigIntAllocationScope`, whose owner gives up the integers the call was
// writing (`abandon_mpz`); anywhere else it ends the process with status 1
// and a line on standard error, where GMP itself would abort.
void install_big_int_allocator();

class BigIntAllocationScope {
 public:
  BigIntAllocationScope();
  ~BigIntAllocationScope();
  BigIntAllocationScope(const BigIntAllocationScope&) = delete;
  BigIntAllocationScope& operator=(const BigIntAllocationScope&) = delete;
};

// Empties an integer a failed GMP call was writing, freeing nothing: its
// record may claim room it does not have (what it held is given up).
inline void abandon_mpz(mpz_ptr z) { mpz_init(z); }

// The largest integer GMP's records can describe, in bits.
inline constexpr double MAX_BIG_INT_BITS = double((1u << 31) - 2) * GMP_NUMB_BITS;

// The double nearest to the integer, ties to even, as Python's float()
// gives (GMP's own conversion truncates); an infinity beyond the range.
double bigint_to_double(mpz_srcptr z);

std::string bigint_decimal(mpz_srcptr z);
// Lower-case base 16, a minus sign first for negatives.
std::string bigint_hex(mpz_srcptr z);

}  // namespace ombrel
