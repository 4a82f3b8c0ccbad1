/*
 * Holds the parts of the value word kept out of line: making a word from a GMP integer, giving
 * back an object handle's count, and a debug text chosen by tag.
 */
#include "engine/src/value/value.hpp"

#include <cstdio>

#include "engine/src/value/object_table.hpp"
#include "vm/src/value/diagnostic_text.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

Value Value::from_mpz(mpz_t z) {
  if (mpz_fits_slong_p(z)) {
    long v = mpz_get_si(z);
    if (word::fits_small_int(v)) {
      mpz_clear(z);
      return small_int(v);
    }
  }
  // A long outside the small-integer range also lands here, so a value that fits the small form
  // never gets a block.
  BigInt* big = heap::make<BigInt>();
  BigInt::steal(*big, z);
  mpz_clear(z);  // the empty integer the block started with
  return Value(word::box_pointer(6, big));
}

void Value::decref_handle() const { ObjectTable::instance().decref(handle()); }

// Handles print as plain numbers without a table lookup, so even a dead one prints instead of
// faulting.
std::string Value::debug() const {
  if (is(ValueTag::Int)) return std::to_string(as_int());
  if (is(ValueTag::Bool)) return as_bool() ? "true" : "false";
  if (is(ValueTag::Nil)) return "nil";
  if (is_double()) return double_text(as_double());
  if (is(ValueTag::Symbol)) return "sym#" + std::to_string(handle());
  if (is(ValueTag::Object)) return "pyobj#" + std::to_string(handle());
  if (is(ValueTag::Struct)) return "struct#" + std::to_string(handle());
  if (is(ValueTag::BigInt)) return bigint_decimal(big_int()->z) + "n";
  if (is_canary()) return "INVALID(canary)";
  if (is(ValueTag::Function)) return "vmfunc#" + std::to_string(handle());
  // The longest text is 0x, 16 hex digits and the terminator: 19 bytes.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)bits_);
  return "?\?\?(" + std::string(buf) + ")";  // escaped: not a trigraph
}

}  // namespace ombrel
