// How close the calling thread is to the end of its native stack, and a way
// for recursive walks to go on past it.
#pragma once

#include <cstddef>
#include <type_traits>

namespace ombrel {

// True when fewer than `reserve` bytes of the calling thread's stack are
// left below the caller. Threads may have far smaller stacks than the main
// thread (a few hundred KiB), so recursive walks check this as well as
// their own depth counts.
bool stack_nearly_exhausted(std::size_t reserve);

// The stack size of the helper threads of `with_stack_reserve`. Only the
// pages a walk touches are committed.
inline constexpr std::size_t kFreshStackSize = std::size_t{64} << 20;

// Runs fn(arg) on a new thread with a stack of `size` bytes and waits for it.
// A thread that cannot be created ends the process: the walk has no stack
// left to run on.
void run_on_fresh_stack(std::size_t size, void (*fn)(void*), void* arg);

// Calls fn() on this thread, or on a fresh stack when fewer than `reserve`
// bytes are left, so that walks which may not fail (the analyzer's passes)
// finish on any tree and any thread.
template <class F>
void with_stack_reserve(std::size_t reserve, F&& fn) {
  if (!stack_nearly_exhausted(reserve)) [[likely]] {
    fn();
    return;
  }
  using Fn = std::remove_reference_t<F>;
  run_on_fresh_stack(kFreshStackSize, [](void* p) { (*static_cast<Fn*>(p))(); }, &fn);
}

}  // namespace ombrel
