// The runs of module code on this thread, for what Python runs of the
// program while one of them is mid-instruction.
#pragma once

#include <atomic>

#include "engine/src/vm/state/state.hpp"

namespace ombrel {

class VMHost;
// The runs of module code on this thread, innermost first. Their loops may
// keep module variables in their frames (VMState::module_copies_due) past
// what Python does meanwhile: a finaliser or a weak reference's callback
// that a dropped object or a collection sets off, mid-instruction, calls the
// program back on a state of its own, which reads the module.
struct ModuleRunLink {
  VMState* state;
  VMHost* host;
  ModuleRunLink* outer;
};
inline thread_local ModuleRunLink* t_module_run = nullptr;
// How many such runs are in progress in the process: while none is, a run
// begins without looking up this thread's (a callback from `map` runs
// often, and the look-up of a thread's variable costs as much as the rest
// of its check).
inline std::atomic<uint32_t> module_runs_in_progress{0};
// A run of module code on `vm` that keeps module variables in its loops
// (`laps`), made the innermost while it lasts.
class ModuleRun {
 public:
  ModuleRun(VMState& vm, VMHost& host, bool laps) {
    if (laps) {
      link_ = {&vm, &host, t_module_run};
      t_module_run = &link_;
      module_runs_in_progress.fetch_add(1, std::memory_order_relaxed);
    }
  }
  ~ModuleRun() {
    if (!link_.state) return;
    t_module_run = link_.outer;
    module_runs_in_progress.fetch_sub(1, std::memory_order_relaxed);
  }
  ModuleRun(const ModuleRun&) = delete;
  ModuleRun& operator=(const ModuleRun&) = delete;

 private:
  ModuleRunLink link_{};
};
}  // namespace ombrel
