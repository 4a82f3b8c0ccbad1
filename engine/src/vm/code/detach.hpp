#pragma once
// VM code of ND thread-mode items runs with the interpreter lock released
// where it touches no Python object: a loop whose iterations stay on the
// dispatch loop's inline paths lets the lock go at its back edge, and every
// path that may reach Python, a shared table or a code cache takes it back
// first. A run always returns with the lock held.
#include <Python.h>

#include <atomic>
#include <cstdint>

namespace ombrel {

struct VMState;

namespace detail {
// How many threads hold the interpreter lock released for a VM run. While it
// is zero, which is always outside ND thread-mode items, taking the lock back
// is one load of this word and no thread-local lookup: struct counts and
// other hot paths pay nothing else for the items.
extern std::atomic<uint32_t> vm_released_threads;
void vm_reattach_released();
bool vm_released_here();
}  // namespace detail

// Whether VM runs started on this thread may release the interpreter lock:
// set for the length of an item on the ND thread pool.
bool& vm_may_detach();

// The stop flag of the ND thread-mode operation whose item runs on this
// thread (null outside items): set when Ctrl-C ends the operation, so that
// items still running stop at their next interrupt poll.
const std::atomic<bool>*& nd_item_stop();

// Takes the interpreter lock back when a VM run on this thread let it go.
inline void vm_reattach() {
  if (detail::vm_released_threads.load(std::memory_order_relaxed) != 0) [[unlikely]]
    detail::vm_reattach_released();
}

// Where this thread notes the thread state of a released lock (null while
// it holds the lock). A run reads it once and then tests it at each back
// edge with a plain load: a thread-local lookup through the shared library
// costs a call, which in a tight loop weighed as much as the loop's body.
PyThreadState* const* vm_released_slot();

// Whether this thread's VM run holds the lock released now.
inline bool vm_detached() {
  return detail::vm_released_threads.load(std::memory_order_relaxed) != 0 && detail::vm_released_here();
}

// Lets the lock go for a run that may start released (`VMState::may_detach`
// 2); `vm_reattach` takes it back.
void vm_release_lock();

}  // namespace ombrel
