#include "vm/src/value/big_int.hpp"

namespace ombrel {

static std::string bigint_text(mpz_srcptr z, int base) {
  std::string out(mpz_sizeinbase(z, base) + 2, '\0');
  mpz_get_str(out.data(), base, z);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string bigint_decimal(mpz_srcptr z) { return bigint_text(z, 10); }
std::string bigint_hex(mpz_srcptr z) { return bigint_text(z, 16); }

}  // namespace ombrel
