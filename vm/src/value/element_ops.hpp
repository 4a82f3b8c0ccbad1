// Element helpers of the vector kernels beside arith.hpp, which holds the
// scalar rules (float floor division, remainder and power) they share with
// the dispatch loop and constant folding.
#pragma once

#include <cmath>
#include <cstdint>

namespace ombrel::elem {

// Whether an int64 converts to a double exactly (|x| <= 2^53).
inline bool exact_double(std::int64_t x) {
  constexpr std::int64_t LIMIT = std::int64_t{1} << 53;
  return x >= -LIMIT && x <= LIMIT;
}

}  // namespace ombrel::elem
