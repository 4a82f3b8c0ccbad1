// How close the calling thread is to the end of its native stack.
#pragma once

#include <cstddef>

namespace ombrel {

// True when fewer than `reserve` bytes of the calling thread's stack are
// left below the caller. Threads may have far smaller stacks than the main
// thread (a few hundred KiB), so recursive walks check this as well as
// their own depth counts.
bool stack_nearly_exhausted(std::size_t reserve);

}  // namespace ombrel
