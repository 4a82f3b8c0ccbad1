#include "engine/src/binding/entry.hpp"

#include <mutex>
#include <vector>

#include "engine/src/binding/fault.hpp"
#include "engine/src/binding/py.hpp"

namespace ombrel::py {

namespace detail {

std::atomic<bool> deferred_pending{false};
thread_local int entry_lock = 0;

namespace {
std::mutex deferred_mutex;
std::vector<PyObject*> deferred;
}  // namespace

void apply_deferred() {
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(deferred_mutex);
    batch.swap(deferred);
    deferred_pending.store(false, std::memory_order_relaxed);
  }
  // Released outside the mutex: a destructor may defer again.
  for (PyObject* o : batch) Py_DECREF(o);
}

void locked_entry_fault() {
  fault(entry_lock == 1
            ? "Attaching a thread to the interpreter is prohibited while a __traverse__ implementation is running."
            : "Attaching a thread to the interpreter is currently prohibited.");
}

}  // namespace detail

void decref(PyObject* o) noexcept {
  // Immortal objects (None, small ints, interned names) need no release at
  // all. Otherwise, attached to the interpreter: one thread-local read, where
  // PyGILState_Check costs a pthread key lookup on every release.
  if (_Py_IsImmortal(o)) return;
  if (PyThreadState_GetUnchecked()) {
    Py_DECREF(o);
    if (detail::deferred_pending.load(std::memory_order_relaxed)) [[unlikely]]
      detail::apply_deferred();
    return;
  }
  std::lock_guard lock(detail::deferred_mutex);
  detail::deferred.push_back(o);
  detail::deferred_pending.store(true, std::memory_order_relaxed);
}

std::size_t deferred_count() {
  std::lock_guard lock(detail::deferred_mutex);
  return detail::deferred.size();
}

namespace {
// Zero until the thread first asks. Constant-initialised, so a read needs
// no initialisation guard; the default TLS model is kept, since every
// extension module linking this layer would otherwise take static TLS
// space, of which a process has little for libraries loaded at run time.
thread_local std::uint64_t thread_id = 0;
thread_local const WorkingFor* t_working_for = nullptr;
}  // namespace

const WorkingFor*& working_for() noexcept { return t_working_for; }

bool works_for(std::uint64_t thread) noexcept {
  for (const WorkingFor* w = t_working_for; w; w = w->up)
    if (w->thread == thread) return true;
  return false;
}

std::uint64_t current_thread_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  if (thread_id == 0) [[unlikely]]
    thread_id = next.fetch_add(1, std::memory_order_relaxed);
  return thread_id;
}

}  // namespace ombrel::py
