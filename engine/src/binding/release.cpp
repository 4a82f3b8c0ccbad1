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

// Plain thread-locals (no constructor, so no guard on each access: every
// release of every object passes here); the queue exists only while a
// release this deep is under way.
using Later = std::vector<std::pair<PyObject*, void (*)(PyObject*)>>;
thread_local int depth = 0;
thread_local Later* later = nullptr;

}  // namespace

namespace detail {

bool release_enter(PyObject* self, void (*finish)(PyObject*)) noexcept {
  if (depth >= RELEASE_DEPTH) [[unlikely]] {
    try {
      if (!later) later = new Later();
      later->emplace_back(self, finish);
      return false;
    } catch (...) {
      // No memory to queue it: releasing it now is the lesser risk.
    }
  }
  ++depth;
  return true;
}

void release_leave() noexcept {
  if (depth > 1 || !later) [[likely]] {
    --depth;
    return;
  }
  // The outermost release stays open while it drains, so the releases the
  // queued ones start queue behind them instead of draining again.
  while (!later->empty()) {
    auto [o, finish] = later->back();
    later->pop_back();
    finish(o);
  }
  delete std::exchange(later, nullptr);
  --depth;
}

}  // namespace detail

}  // namespace ombrel::py
