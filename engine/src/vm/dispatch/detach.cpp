#include "engine/src/vm/dispatch/detach.hpp"

#include "engine/src/vm/dispatch/state.hpp"

namespace ombrel {

namespace {

thread_local bool t_may_detach = false;
// The thread state saved when the lock was let go; null while it is held.
thread_local PyThreadState* t_released = nullptr;

}  // namespace

bool& vm_may_detach() { return t_may_detach; }

bool vm_detached() { return t_released != nullptr; }

void vm_reattach() {
  if (PyThreadState* ts = t_released) {
    t_released = nullptr;
    PyEval_RestoreThread(ts);
  }
}

void vm_reattach_for_slow(VMState& vm) {
  vm.slow_since_edge = true;
  vm_reattach();
}

void vm_release_lock() {
  if (!t_released) t_released = PyEval_SaveThread();
}

void vm_back_edge(VMState& vm) {
  if (vm.slow_since_edge) {
    vm.slow_since_edge = false;
    return;
  }
  vm_release_lock();
}

}  // namespace ombrel
