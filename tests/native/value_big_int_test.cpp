// GMP's allocation failures: inside a scope the failing call throws, the
// integer it was writing is given up and the process goes on computing;
// outside one the process ends with status 1 and a line, never a signal.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <new>

#include "vm/src/value/big_int.hpp"

namespace ombrel {
namespace {

// Big integers meet floats as Python's float() converts them: the nearest
// double, ties to even, whatever the number of limbs; GMP's own conversion
// truncates instead.
TEST(BigIntToDouble, RoundsToNearestEven) {
  struct Case {
    const char* hex;
    double want;
  };
  const Case cases[] = {
      {"20000000000001", 0x1p53},                        // 2^53 + 1: a tie, the even neighbour
      {"20000000000003", 0x1p53 + 4},                    // 2^53 + 3: a tie, up to the even one
      {"40000000000003", 0x1p54 + 4},                    // 2^54 + 3: nearer above
      {"7fffffffffffffff", 0x1p63},                      // 2^63 - 1
      {"10000000000000800", 0x1p64},                     // 2^64 + 2^11: a tie across limbs
      {"10000000000000801", 0x1p64 + 0x1p12},            // and one more: above the tie
      {"100000000000008000000000000000000", 0x1p128},    // 2^128 + 2^75: a tie
      {"100000000000008000000000000000001", 0x1p128 + 0x1p76},  // a bit two limbs down decides
      {"-100000000000008000000000000000001", -(0x1p128 + 0x1p76)},
      {"fffffffffffffc00", 0x1p64},                      // the top word rounds up to the next power
  };
  for (const auto& c : cases) {
    mpz_t z;
    mpz_init_set_str(z, c.hex, 16);
    EXPECT_EQ(bigint_to_double(z), c.want) << c.hex;
    mpz_clear(z);
  }
  mpz_t huge;
  mpz_init(huge);
  mpz_setbit(huge, 1100);
  EXPECT_EQ(bigint_to_double(huge), HUGE_VAL);
  mpz_neg(huge, huge);
  EXPECT_EQ(bigint_to_double(huge), -HUGE_VAL);
  mpz_clear(huge);
}

// Caps this (forked) process's address space at what it maps now and `room` more.
void cap_address_space(rlim_t room) {
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  rlim_t now = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
  rlimit cap{now + room, now + room};
  setrlimit(RLIMIT_AS, &cap);
}

// Fails a square in a scope, computes on, then fails one outside any scope.
[[noreturn]] void run_out_of_memory() {
  install_big_int_allocator();
  mpz_t x, r;
  mpz_init(x);
  mpz_init(r);
  mpz_setbit(x, std::size_t(8) << 26);  // 64 MB
  mpz_sub_ui(x, x, 1);
  cap_address_space(rlim_t(256) << 20);  // a square needs twice that and scratch
  bool thrown = false;
  try {
    BigIntAllocationScope scope;
    mpz_mul(r, x, x);
  } catch (const std::bad_alloc&) {
    thrown = true;
    abandon_mpz(r);
  }
  if (!thrown) _exit(3);
  // The operands were only read; the process computes on.
  mpz_mul_ui(r, x, 2);
  if (mpz_sizeinbase(r, 2) != (std::size_t(8) << 26) + 1) _exit(4);
  mpz_clear(r);
  mpz_init(r);
  mpz_mul(r, x, x);  // outside any scope
  _exit(5);
}

TEST(BigIntAllocatorDeathTest, AFailedAllocationThrowsInAScopeAndEndsCleanlyOutsideOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space cap";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_out_of_memory(), ::testing::ExitedWithCode(1), "MemoryError: out of memory for a big integer");
}

}  // namespace
}  // namespace ombrel
