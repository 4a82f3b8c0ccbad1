#pragma once
// `NdPort`: what the VM asks of ND (engine/src/nd), which lies above it and
// registers its one implementation when the module loads (`register_nd`).
// Three things go through it: the calls of recursion handles whose lambda
// is VM code (ND keeps the handle's depth and memo, and enters the lambda's
// frame with `push_handle_frame`), the declarations a `~~` makes, and the
// thread and process modes of ND map and ND recursion over a collection.
//
// Conventions of every operation:
// - Called on the thread that runs the VM, with the interpreter lock held,
//   except where an operation says otherwise.
// - A `py::Result` failure is a Python error set; a `HostResult` failure a
//   `VmError`, as the host's; a `Step::Fail` leaves the error on the VM.
// - `PyObject*` arguments are borrowed; a returned `py::Owned` is a new
//   reference owned by the caller.
#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/src/binding/fault.hpp"
#include "engine/src/vm/code/globals.hpp"
#include "engine/src/vm/code/host.hpp"
#include "engine/src/vm/state/ops.hpp"

namespace ombrel {

struct WorkerHold;

// A host's part in ND process mode, ended with the host: its hold on the
// process's worker pool, taken by its first batch, and what still runs of
// the Python process pools it used (told to shut down without waiting for
// their processes).
struct WorkerPoolSlot {
  WorkerPoolSlot() = default;
  WorkerPoolSlot(const WorkerPoolSlot&) = delete;
  WorkerPoolSlot& operator=(const WorkerPoolSlot&) = delete;
  ~WorkerPoolSlot();
  std::shared_ptr<WorkerHold> hold;
  std::vector<py::Owned> python_pools;
};

// One item's work on a pool thread, with the interpreter lock held and the
// caller's tables and the shared globals installed.
using NdItemStep = std::function<HostResult<py::Owned>(PyObject* item)>;

// A recursion handle whose lambda is VM code, as ND hands it to the VM for
// its call: the handle's record, which only ND reads, and the call.
struct NdHandle {
  const void* record = nullptr;
  // Calls the handle (`object`, held by the word `self`) with the `argc`
  // values at `args`, whose counts move, as the instruction at source
  // position `pos`: refused at the depth limit, answered from the memo, or
  // its lambda's frame entered (Step::Switch), noted for its return.
  Step (*call)(VMState& vm, const void* record, PyObject* object, Value self, const Value* args, uint32_t argc,
               uint32_t pos) = nullptr;
  explicit operator bool() const { return record != nullptr; }
};

class NdPort {
 public:
  // --- calls of recursion handles whose lambda is VM code
  // `object` as such a handle; empty for anything else.
  virtual NdHandle handle_with_code(PyObject* object) = 0;
  // A handle's call from a run that has let the interpreter lock go (the
  // handle and `argc` arguments on top of `f`'s stack): done here when the
  // handle is a thread-pool one with VM code and its first argument a plain
  // word, else none, with nothing changed.
  virtual std::optional<Step> call_handle_detached(VMState& vm, Frame& f, uint32_t argc) = 0;
  // Completes the handle's call whose frame just returned `value`.
  virtual void finish_call(VMState& vm, Value value) = 0;
  // Settles the handles' calls whose frames an error left (frame depth at or
  // past `keep`): their depths go down, no result is stored.
  virtual void drop_calls(VMState& vm, uint64_t keep) = 0;
  // Whether returning `value` from the current frame settles a thread-pool
  // handle's call without the interpreter lock (its memo takes the result
  // as a word); the frame itself must hold nothing beyond its values. Needs
  // no lock.
  virtual bool return_is_detached(VMState& vm, Value value) = 0;

  // --- declarations: what calling them with a seed runs
  // A seedless `~~` with a context: the recursion on the context's
  // scheduler, or in the VM's frames for a lambda of the VM.
  virtual py::Result<py::Owned> declaration(PyObject* function, PyObject* context) = 0;
  // One on this thread, each call with its own memo table and depth.
  virtual py::Result<py::Owned> vm_declaration(PyObject* function, bool memoize) = 0;
  // One any thread of the ND pool may call.
  virtual py::Result<py::Owned> parallel_declaration(PyObject* function, bool memoize) = 0;

  // --- ND map and ND recursion over a collection
  // Thread mode: `step` over every item on the process-wide pool while the
  // caller waits with the interpreter lock released, the results as a list
  // in item order. Every item runs even when some fail; the error returned
  // is the one of the failing item with the lowest index. `globals` (may be
  // empty) is shared by the items and copied for one that writes, so
  // nothing an item assigns is seen by the caller or by another item. A VM
  // function given as `map_function` (the map's own function) is called
  // directly on scalar items, with the interpreter lock released while its
  // code allows.
  virtual HostResult<py::Owned> run_items_on_pool(const std::vector<py::Owned>& items, const GlobalsRef& globals,
                                                  const NdItemStep& step, PyObject* map_function) = 0;
  // Process mode: the items as tasks for the worker processes when the
  // function and every item can be frozen, else on a Python process pool
  // made for the call; `run_here` runs the items in this process (thread
  // mode) when the function, an item or a result cannot be carried to
  // another process. `workers`: the number of worker processes the program
  // asks for (0: one per processor). Results in item order.
  virtual HostResult<py::Owned> run_items_in_processes(
      const std::vector<py::Owned>& items, PyObject* function, bool recursion, WorkerPoolSlot& slot,
      long long workers, const GlobalsRef& globals,
      const std::function<HostResult<py::Owned>(const std::vector<py::Owned>&)>& run_here) = 0;
  // Ends what a host's process mode leaves running, as the host goes (its
  // slot's destructor): the workers no other live host asked for, and the
  // processes of the Python pools it used, waited for. The interpreter
  // lock is held, and let go while workers are waited for.
  virtual void end_process_work(WorkerPoolSlot& slot) = 0;

  // --- the function table's cycle collector
  // What an ND declaration or recursion handle of this thread holds: its
  // lambda and, for a handle, the lambda's closure (may be null); none for
  // anything else.
  struct Held {
    PyObject* lambda;
    const NativeScopeRef* closure;
  };
  virtual std::optional<Held> held_by(PyObject* object) = 0;

 protected:
  ~NdPort() = default;
};

namespace detail {
inline NdPort* registered_nd = nullptr;
}

// ND as registered by engine/src/nd; using it before that is a fault.
inline NdPort& nd_port() {
  if (!detail::registered_nd) [[unlikely]]
    py::fault("ND is not registered with the VM");
  return *detail::registered_nd;
}

inline WorkerPoolSlot::~WorkerPoolSlot() {
  if (hold || !python_pools.empty()) nd_port().end_process_work(*this);
}

inline void set_nd_port(NdPort& nd) { detail::registered_nd = &nd; }

// The loop's and the driver's side of the handles' calls.
inline void finish_nd_recur_call(VMState& vm, Value value) { nd_port().finish_call(vm, value); }
inline void drop_nd_recur_calls(VMState& vm, uint64_t keep) {
  if (!vm.nd_recur_calls.empty()) nd_port().drop_calls(vm, keep);
}
inline bool nd_return_is_detached(VMState& vm, Value value) {
  return !vm.nd_recur_calls.empty() && nd_port().return_is_detached(vm, value);
}
inline std::optional<Step> call_handle_detached(VMState& vm, Frame& f, uint32_t argc) {
  return nd_port().call_handle_detached(vm, f, argc);
}

}  // namespace ombrel
