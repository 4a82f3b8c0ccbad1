#include "vm/src/value/big_int.hpp"

#include <unistd.h>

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

void install_big_int_allocator() {
  static std::once_flag once;
  std::call_once(once, [] { mp_set_memory_functions(allocate, reallocate, release); });
}

BigIntAllocationScope::BigIntAllocationScope() { ++t_scopes; }
BigIntAllocationScope::~BigIntAllocationScope() { --t_scopes; }

std::string bigint_decimal(mpz_srcptr z) { return bigint_text(z, 10); }
std::string bigint_hex(mpz_srcptr z) { return bigint_text(z, 16); }

}  // namespace ombrel
