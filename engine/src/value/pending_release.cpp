/*
 * Gives back Python references from whichever thread drops them: under the interpreter lock the
 * count falls at once, otherwise the pointer waits in a mutex-guarded vector for a drain.
 */
#include "engine/src/value/pending_release.hpp"

#include <Python.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace ombrel {

namespace {
std::mutex queue_lock;
std::vector<PyObject*> queue;
std::atomic<size_t> queued{0};
}  // namespace

void release_py_reference(PyObject* object) {
  if (PyGILState_Check()) {
    Py_DECREF(object);
    // A stale zero read here only leaves the queue for a later drain, so this path needs no mutex.
    if (queued.load(std::memory_order_relaxed)) drain_pending_releases();
    return;
  }
  std::lock_guard hold(queue_lock);
  queue.push_back(object);
  queued.store(queue.size(), std::memory_order_relaxed);
}

void drain_pending_releases() {
  std::vector<PyObject*> batch;
  {
    std::lock_guard hold(queue_lock);
    batch.swap(queue);
    queued.store(0, std::memory_order_relaxed);
  }
  // Outside the queue lock: a deallocation may release more references.
  for (PyObject* object : batch) Py_DECREF(object);
}

size_t pending_release_count() { return queued.load(std::memory_order_relaxed); }

}  // namespace ombrel
