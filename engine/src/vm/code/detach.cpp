#include "engine/src/vm/code/detach.hpp"

namespace ombrel {

namespace {

thread_local bool t_may_detach = false;
// The thread state saved when the lock was let go; null while it is held.
thread_local PyThreadState* t_released = nullptr;

}  // namespace

namespace detail {

// A thread counts itself in before its first check can need it and out only
// after it holds the lock again, so it never reads zero while released (its
// own writes are ordered for itself); other threads' figures only send a
// check to the thread-local word.
std::atomic<uint32_t> vm_released_threads{0};

void vm_reattach_released() {
  if (PyThreadState* ts = t_released) {
    t_released = nullptr;
    PyEval_RestoreThread(ts);
    vm_released_threads.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool vm_released_here() { return t_released != nullptr; }

}  // namespace detail

bool& vm_may_detach() { return t_may_detach; }

const std::atomic<bool>*& nd_item_stop() {
  thread_local const std::atomic<bool>* stop = nullptr;
  return stop;
}

PyThreadState* const* vm_released_slot() { return &t_released; }

void vm_release_lock() {
  if (t_released) return;
  detail::vm_released_threads.fetch_add(1, std::memory_order_relaxed);
  t_released = PyEval_SaveThread();
}

}  // namespace ombrel
