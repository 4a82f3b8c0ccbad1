// How much native stack the calling thread has left. Conversions that recurse
// once per level of a nested Python object or IR tree ask before going deeper,
// so that a deep input fails with an exception on every thread (secondary
// threads may have far smaller stacks than the main one) instead of crashing.
#pragma once

#include <cstddef>

namespace ombrel::py {

// Room kept free below the deepest frame a recursive conversion may enter:
// enough for a Python call made from there (a repr, an attribute read).
inline constexpr std::size_t kStackReserve = 64 * 1024;

// True when fewer than `kStackReserve` bytes of this thread's stack remain.
bool stack_nearly_exhausted() noexcept;

}  // namespace ombrel::py
