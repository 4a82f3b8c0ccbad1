#pragma once
// Integer and float operator semantics of the VM, on plain int64_t and double.
// The dispatch loop uses them on its small-integer and float paths; constant
// folding uses them to decide what it may compute ahead of time, so a folded
// program and a run program cannot disagree.
//
// Integer operations answer nullopt wherever the VM would not produce a signed
// 64-bit integer: it raises (zero divisor, negative shift count), the exact
// result leaves the 64-bit range (the VM goes on in GMP), or the result is a
// float (integer power with an exponent beyond 2^32-1).
//
// Mixed operands: the VM converts an integer to a double with `to_double`
// for +, -, *, / and **; its comparisons of an integer with a float are
// exact. For // and %, only a small integer (fits_small_int) meets a float
// natively; a larger one goes to Python, which converts it exactly, so
// callers must not assume these helpers for it. Two integers beyond 2^53
// divide in Python too, which rounds the exact quotient once.
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>

namespace ombrel {

// The integers a value word holds inline; beyond them the VM boxes a 64-bit
// integer or goes on in GMP.
inline constexpr int64_t SMALL_INT_MIN = -(int64_t{1} << 46);
inline constexpr int64_t SMALL_INT_MAX = (int64_t{1} << 46) - 1;

}  // namespace ombrel

namespace ombrel::arith {

constexpr bool fits_small_int(int64_t v) { return ((uint64_t(v) + (uint64_t{1} << 46)) >> 47) == 0; }

// The largest count a shift or an integer power takes natively.
inline constexpr int64_t MAX_COUNT = 4294967295;

constexpr std::optional<int64_t> add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

constexpr std::optional<int64_t> sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

constexpr std::optional<int64_t> mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

constexpr std::optional<int64_t> neg(int64_t a) { return sub(0, a); }

// Quotient rounded toward minus infinity.
constexpr std::optional<int64_t> floordiv(int64_t a, int64_t b) {
  if (b == 0 || (a == std::numeric_limits<int64_t>::min() && b == -1)) return std::nullopt;
  int64_t q = a / b;
  if (a % b != 0 && ((a % b < 0) != (b < 0))) --q;
  return q;
}

// Remainder with the sign of the divisor.
constexpr std::optional<int64_t> mod(int64_t a, int64_t b) {
  if (b == 0) return std::nullopt;
  if (b == -1) return 0;  // also for INT64_MIN, where a % b would trap
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Exact power for 0 <= exp <= MAX_COUNT; a negative or larger exponent makes
// the VM compute pow in doubles, so nullopt.
constexpr std::optional<int64_t> pow(int64_t base, int64_t exp) {
  if (exp < 0 || exp > MAX_COUNT) return std::nullopt;
  int64_t result = 1;
  while (true) {
    if (exp & 1) {
      auto r = mul(result, base);
      if (!r) return std::nullopt;
      result = *r;
    }
    exp >>= 1;
    if (exp == 0) return result;
    // A square that overflows would be a factor of the result, which is then
    // out of range too (base 0 never overflows).
    auto sq = mul(base, base);
    if (!sq) return std::nullopt;
    base = *sq;
  }
}

constexpr int64_t bnot(int64_t a) { return ~a; }
constexpr int64_t band(int64_t a, int64_t b) { return a & b; }
constexpr int64_t bor(int64_t a, int64_t b) { return a | b; }
constexpr int64_t bxor(int64_t a, int64_t b) { return a ^ b; }

// a * 2^count. A negative count is a ValueError ("negative shift count");
// one above MAX_COUNT is left to GMP or refused there.
constexpr std::optional<int64_t> lshift(int64_t a, int64_t count) {
  if (count < 0 || count > MAX_COUNT) return std::nullopt;
  if (a == 0) return 0;
  if (count >= 64) return std::nullopt;
  int64_t r = int64_t(uint64_t(a) << count);
  if ((r >> count) != a) return std::nullopt;
  return r;
}

// Floor of a / 2^count.
constexpr std::optional<int64_t> rshift(int64_t a, int64_t count) {
  if (count < 0 || count > MAX_COUNT) return std::nullopt;
  return a >> (count > 63 ? 63 : count);
}

// The VM's integer-to-double conversion: the nearest double, ties to even,
// as Python's float() gives (the hardware's conversion does exactly that).
constexpr double to_double(int64_t v) { return double(v); }

// True division; nullopt for a zero divisor of either sign.
inline std::optional<double> truediv(double a, double b) {
  if (b == 0.0) return std::nullopt;
  return a / b;
}

// Python's float divmod: the remainder from fmod, moved to the divisor's
// sign, and the quotient (a - r) / b rounded to the integer below, so
// 1.0 // 0.1 is 9.0 and 1.0 % 0.1 is 0.09999999999999995. The scalar loop,
// the broadcast kernels and constant folding all answer with it.
inline void float_divmod(double a, double b, double& floordiv, double& mod) {
  mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0) {
    if ((b < 0) != (mod < 0)) {
      mod += b;
      div -= 1.0;
    }
  } else {
    mod = std::copysign(0.0, b);
  }
  if (div != 0.0) {
    floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, a / b);
  }
}

inline std::optional<double> float_floordiv(double a, double b) {
  if (b == 0.0) return std::nullopt;
  double q, r;
  float_divmod(a, b, q, r);
  return q;
}

inline std::optional<double> float_mod(double a, double b) {
  if (b == 0.0) return std::nullopt;
  double q, r;
  float_divmod(a, b, q, r);
  return r;
}

// a ** b as Python's float power gives it, into `out`; false where Python
// raises (zero to a negative power, a result that overflows) or answers with
// a complex number (a negative base to a fractional power): the caller leaves
// those to its general path, which raises Python's error. A product that
// overflows stays an infinity; only the power refuses it. No optional here:
// clang 16 with the concepts level the build asks of it leaves optional's
// constructors unemitted in some translation units, and the sanitizer and
// fuzzer builds then fail to link.
inline bool float_pow(double a, double b, double& out) {
  if (b == 0.0) {
    out = 1.0;
    return true;
  }
  if (std::isnan(a) || std::isnan(b) || std::isinf(a) || std::isinf(b)) {
    out = std::pow(a, b);
    return true;
  }
  if (a == 0.0 && b < 0.0) return false;
  if (a < 0.0 && b != std::floor(b)) return false;
  out = std::pow(a, b);
  return !std::isinf(out);
}
// Exact comparison of an integer with a double, also beyond 2^53 (there the
// VM asks Python, which compares exactly); unordered for NaN.
inline std::partial_ordering compare(int64_t i, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d >= 0x1p63) return std::partial_ordering::less;
  if (d < -0x1p63) return std::partial_ordering::greater;
  // Here d truncates into range, and its fractional part is exact.
  int64_t t = int64_t(d);
  if (i != t) return i < t ? std::partial_ordering::less : std::partial_ordering::greater;
  double frac = d - std::trunc(d);
  if (frac > 0) return std::partial_ordering::less;
  if (frac < 0) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

inline std::partial_ordering compare(double d, int64_t i) {
  auto r = compare(i, d);
  return 0 <=> r;
}

}  // namespace ombrel::arith
