// Every entry from Python into the engine (method, property, slot, release)
// passes through an EntryGuard: it applies reference releases deferred by
// threads that were not attached to the interpreter, and refuses entries while
// the thread is locked (during a cycle-collector traversal).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace ombrel::py {

namespace detail {
extern std::atomic<bool> deferred_pending;
void apply_deferred();
extern thread_local int entry_lock;  // 0 none, 1 traversal, 2 other
[[noreturn]] void locked_entry_fault();
}  // namespace detail

class EntryGuard {
 public:
  EntryGuard() {
    if (detail::entry_lock) [[unlikely]]
      detail::locked_entry_fault();
    if (detail::deferred_pending.load(std::memory_order_relaxed)) [[unlikely]]
      detail::apply_deferred();
  }
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
};

// Marks this thread as running a cycle-collector traversal for its lifetime.
class TraversalLock {
 public:
  TraversalLock() { detail::entry_lock = 1; }
  ~TraversalLock() { detail::entry_lock = 0; }
};

// Releases deferred by threads that were not attached to the interpreter and
// not yet applied (for tests and diagnostics).
std::size_t deferred_count();

// A process-unique identifier of the calling thread, never reused.
std::uint64_t current_thread_id() noexcept;

// The threads the calling thread works for: a thread running items of an
// ND operation works for the thread that started it, which waits
// meanwhile, and for every thread that one works for. An object bound to
// one of them whose class allows it (`usable_by_items`) may be used here.
struct WorkingFor {
  std::uint64_t thread;
  const WorkingFor* up;  // whom `thread` works for; null when none
};
const WorkingFor*& working_for() noexcept;
bool works_for(std::uint64_t thread) noexcept;

}  // namespace ombrel::py
