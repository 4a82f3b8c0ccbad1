// The deferred release every class shares (class.hpp): records that hold
// instances release them through nested calls, which past a depth are
// queued on the thread and finished by the outermost release.
#include <cstddef>
#include <utility>
#include <vector>

#include "engine/src/binding/class.hpp"

namespace ombrel::py {

namespace {

// Nested releases allowed before the next one is queued: deep enough that an
// ordinary object graph never queues, shallow enough for any native stack.
constexpr int RELEASE_DEPTH = 100;

struct ReleaseQueue {
  int depth = 0;
  std::vector<std::pair<PyObject*, void (*)(PyObject*)>> later;
};
thread_local ReleaseQueue queue;

}  // namespace

namespace detail {

bool release_enter(PyObject* self, void (*finish)(PyObject*)) noexcept {
  ReleaseQueue& q = queue;
  if (q.depth >= RELEASE_DEPTH) {
    try {
      q.later.emplace_back(self, finish);
      return false;
    } catch (...) {
      // No memory to queue it: releasing it now is the lesser risk.
    }
  }
  ++q.depth;
  return true;
}

void release_leave() noexcept {
  ReleaseQueue& q = queue;
  if (q.depth > 1 || q.later.empty()) {
    --q.depth;
    return;
  }
  // The outermost release stays open while it drains, so the releases the
  // queued ones start queue behind them instead of draining again.
  while (!q.later.empty()) {
    auto [o, finish] = q.later.back();
    q.later.pop_back();
    finish(o);
  }
  q.later.shrink_to_fit();
  --q.depth;
}

}  // namespace detail

}  // namespace ombrel::py
