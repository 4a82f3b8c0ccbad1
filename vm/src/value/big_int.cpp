#include "vm/src/value/big_int.hpp"

#include "vm/src/value/big_int_blocks.hpp"
#include "vm/src/value/heap_block.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>

namespace ombrel {

namespace {

thread_local int t_scopes = 0;

[[noreturn]] void out_of_memory() {
  if (t_scopes > 0) throw std::bad_alloc();
  static constexpr char LINE[] = "MemoryError: out of memory for a big integer\n";
  (void)!::write(2, LINE, sizeof LINE - 1);
  _exit(1);
}

void* allocate(std::size_t n) {
  void* p = std::malloc(n);
  if (!p) out_of_memory();
  return p;
}

void* reallocate(void* p, std::size_t, std::size_t n) {
  void* q = std::realloc(p, n);
  if (!q) out_of_memory();
  return q;
}

void release(void* p, std::size_t) { std::free(p); }

std::string bigint_text(mpz_srcptr z, int base) {
  std::string out(mpz_sizeinbase(z, base) + 2, '\0');
  {
    // Writes no integer: nothing to give up when it fails.
    BigIntAllocationScope scope;
    mpz_get_str(out.data(), base, z);
  }
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

}  // namespace

namespace {

// A few blocks of a few limbs each: what a loop of big integer arithmetic
// drops and makes again at every step, and no more memory than that.
constexpr int KEPT_BLOCKS = 8;
constexpr int KEPT_LIMBS = 16;

void free_big_int(BigInt* big) {
  HeapBlock* block = HeapBlock::of(big);
  std::destroy_at(big);
  if (block->weak.fetch_sub(1, std::memory_order_release) == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    block->~HeapBlock();
    std::free(block);
  }
}

struct KeptBlocks {
  BigInt* blocks[KEPT_BLOCKS];
  int count = 0;
  ~KeptBlocks() {
    while (count > 0) free_big_int(blocks[--count]);
  }
};
thread_local KeptBlocks t_kept;

}  // namespace

BigInt* take_kept_big_int() {
  KeptBlocks& kept = t_kept;
  if (kept.count == 0) return nullptr;
  BigInt* big = kept.blocks[--kept.count];
  HeapBlock::of(big)->strong.store(1, std::memory_order_relaxed);
  return big;
}

void release_big_int(BigInt* big) {
  HeapBlock* block = HeapBlock::of(big);
  if (block->strong.fetch_sub(1, std::memory_order_release) != 1) return;
  std::atomic_thread_fence(std::memory_order_acquire);
  // Weak count 1: only the strong references held it, so no one else can
  // reach the block now; it keeps that count while kept.
  KeptBlocks& kept = t_kept;
  if (kept.count < KEPT_BLOCKS && block->weak.load(std::memory_order_relaxed) == 1 && big->z->_mp_alloc <= KEPT_LIMBS) {
    kept.blocks[kept.count++] = big;
    return;
  }
  free_big_int(big);
}

void install_big_int_allocator() {
  static std::once_flag once;
  std::call_once(once, [] { mp_set_memory_functions(allocate, reallocate, release); });
}

BigIntAllocationScope::BigIntAllocationScope() { ++t_scopes; }
BigIntAllocationScope::~BigIntAllocationScope() { --t_scopes; }

static_assert(GMP_NUMB_BITS == 64 && GMP_NAIL_BITS == 0);

double bigint_to_double(mpz_srcptr z) {
  const std::size_t n = mpz_size(z);
  if (n == 0) return 0.0;
  // The top 64 bits of the magnitude, with the lowest one set when any bit
  // below them is: converting that word rounds as the whole integer would.
  const mp_limb_t* d = mpz_limbs_read(z);
  const mp_limb_t high = d[n - 1];
  const int width = std::bit_width(high);
  std::uint64_t top = high;
  bool below = false;
  if (n > 1 && width < 64) {
    top = (high << (64 - width)) | (d[n - 2] >> width);
    below = (d[n - 2] << (64 - width)) != 0;
  } else if (n > 1) {
    below = d[n - 2] != 0;
  }
  for (std::size_t i = 0; !below && i + 2 < n; ++i) below = d[i] != 0;
  const long shift = n > 1 ? long(n - 2) * 64 + width : 0;
  const double magnitude = std::ldexp(double(top | std::uint64_t(below)), int(std::min(shift, long(1) << 20)));
  return mpz_sgn(z) < 0 ? -magnitude : magnitude;
}

std::string bigint_decimal(mpz_srcptr z) { return bigint_text(z, 10); }
std::string bigint_hex(mpz_srcptr z) { return bigint_text(z, 16); }

}  // namespace ombrel
