// Float element operations with CPython's own results (its floor division,
// remainder and power), beside the integer ones of arith.hpp, which already
// match Python for int64 operands. A `false` means "Python would give
// something else here" (an error, a complex): the caller then takes the
// general path. Shared by the vector kernels and any arithmetic that wants
// Python's answers for doubles.
#pragma once

#include <cmath>
#include <cstdint>

namespace ombrel::elem {

// CPython's float divmod: remainder with the divisor's sign (fmod-based) and
// the matching floor quotient. The divisor is not 0.
inline void float_divmod(double vx, double wx, double& floordiv, double& mod) {
  mod = std::fmod(vx, wx);
  double div = (vx - mod) / wx;
  if (mod != 0.0) {
    if ((wx < 0) != (mod < 0)) {
      mod += wx;
      div -= 1.0;
    }
  } else {
    mod = std::copysign(0.0, wx);
  }
  if (div != 0.0) {
    floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, vx / wx);
  }
}

// x ** s as CPython's float power gives it; false where it raises
// (0 to a negative power, overflow) or its result is complex.
inline bool float_pow(double x, double s, double& out) {
  if (s == 0.0) return out = 1.0, true;
  if (std::isnan(x) || std::isnan(s) || std::isinf(x) || std::isinf(s)) return out = std::pow(x, s), true;
  if (x == 0.0 && s < 0.0) return false;
  if (x < 0.0 && s != std::floor(s)) return false;
  out = std::pow(x, s);
  return !std::isinf(out);
}

// Whether an int64 converts to a double exactly (|x| <= 2^53).
inline bool exact_double(std::int64_t x) {
  constexpr std::int64_t LIMIT = std::int64_t{1} << 53;
  return x >= -LIMIT && x <= LIMIT;
}

}  // namespace ombrel::elem
