#pragma once
// Words a code object's defaults hold for parameters that are not plain
// defaults, beside the unset-slot canary (word.hpp) that marks a required one.
#include <cstdint>

#include "vm/src/value/word.hpp"

namespace ombrel {

// The word below the canary: the default of a parameter whose default is an
// expression. A call that passes nothing leaves it in the slot, and the body
// evaluates the expression only then (a None passed is kept).
inline constexpr uint64_t NOT_PASSED = CANARY - 1;

}  // namespace ombrel
