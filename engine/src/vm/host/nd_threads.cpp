#include "engine/src/vm/host/nd_threads.hpp"

#include <map>
#include <mutex>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "engine/src/vm/dispatch/counting.hpp"
#include "engine/src/vm/dispatch/detach.hpp"
#include "engine/src/vm/dispatch/ops.hpp"
#include "engine/src/vm/frame/classes.hpp"
#include "engine/src/vm/host/hosts.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

using py::Owned;

namespace {

// Each level of a thread-mode recursion is a nested VM function call on the
// pool thread, so the pool's threads get a stack that holds the ND depth
// limit's worth of them (the default is far smaller than a main thread's).
void ensure_pool_stack() {
  static tbb::global_control stack(tbb::global_control::thread_stack_size, size_t(64) << 20);
}

// What a pool thread had installed before an item, put back after it: the
// item's globals and tables must not outlive the operation there.
struct SavedThreadState {
  GlobalsRef globals = current_globals();
  ThreadTables tables = current_tables();
  int depth = nd_recursion_depth();
  bool too_deep = nd_recursion_too_deep();
  bool may_detach = vm_may_detach();
  bool shared = globals_are_shared_snapshot();
  const Globals* source = nd_item_globals_source();

  ~SavedThreadState() {
    nd_item_globals_source() = source;
    set_current_globals(std::move(globals));
    current_tables() = tables;
    nd_recursion_depth() = depth;
    nd_recursion_too_deep() = too_deep;
    vm_may_detach() = may_detach;
    globals_are_shared_snapshot() = shared;
  }
};

// Items a map hands straight to the function (no element-wise mapping):
// numbers, booleans and texts.
bool scalar_item(PyObject* item) {
  return PyLong_CheckExact(item) || PyFloat_CheckExact(item) || PyBool_Check(item) || PyUnicode_CheckExact(item) ||
         PyBytes_CheckExact(item);
}

// A VM function mapped over scalar items: each call runs on a VM state of
// the chunk's own, with the interpreter lock released from the call's start
// and taken back only where the code needs it. Arguments are converted
// before the pool starts and results after a chunk ends, under the lock.
struct DirectMap {
  VmCallee callee;
  std::vector<std::optional<Value>> args;  // per item; none: the item takes the general path
  std::vector<Value> values;               // per item: its result while `ran` is set
  std::vector<uint8_t> ran;
};

// The outcome of every item, by index. Results are one word each and
// errors, which are rare, sit apart under a lock: slots holding either
// (160 bytes an item) were filled in before the pool started, and for
// small items that serial step took longer than the items themselves.
struct ItemOutcomes {
  explicit ItemOutcomes(size_t n) : results(n), done(n) {}
  std::vector<Owned> results;
  std::vector<uint8_t> done;
  std::mutex lock;
  std::map<size_t, VmError> errors;  // under `lock`; the lowest index is reported

  void set(size_t i, HostResult<Owned> r) {
    if (r) {
      results[i] = std::move(*r);
    } else {
      std::lock_guard hold(lock);
      errors.emplace(i, std::move(r.error()));
    }
    done[i] = 1;
  }
};

// Drops the names a run stored for its module frame (an item's global
// writes): the state's next run must not read them.
void forget_exports(VMState& state) {
  if (state.exports.empty()) return;
  auto old = std::move(state.exports);
  state.exports.clear();
  state.exports_stamp = new_layout_stamp();
  for (auto& [name, v] : old) release(v);
}

}  // namespace

HostResult<Owned> run_nd_items_on_pool(const std::vector<Owned>& items, const GlobalsRef& globals,
                                       const NdItemStep& step, PyObject* map_function) {
  ensure_pool_stack();
  // Items read the globals as the operation found them; one that writes
  // gets a copy of its own first (the host copies on its first write).
  GlobalsRef snapshot = globals ? copy_globals(*globals) : GlobalsRef();
  const ThreadTables tables = current_tables();
  // Items count their ND recursion from the caller's depth, so an ND
  // operation nested in items is bounded as in sequential mode.
  const int depth = nd_recursion_depth();
  ItemOutcomes slots(items.size());

  std::optional<DirectMap> direct;
  if (map_function && snapshot) {
    if (auto callee = vm_callee_of(map_function); callee && !arity_error(*callee->code, 1, nullptr)) {
      direct.emplace(DirectMap{std::move(*callee), {}, {}, {}});
      direct->args.resize(items.size());
      direct->values.resize(items.size());
      direct->ran.resize(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        if (!scalar_item(items[i].get())) continue;
        auto v = Value::from_py(items[i].get());
        if (v) direct->args[i] = *v;
        else PyErr_Clear();
      }
    }
  }

  // The item's thread state: the caller's tables, the shared globals, the
  // caller's ND depth; put back when `saved` goes.
  auto enter_item = [&] {
    set_current_globals(snapshot);
    globals_are_shared_snapshot() = bool(snapshot);
    nd_item_globals_source() = globals.get();
    if (tables.structs) current_tables().structs = tables.structs;
    if (tables.functions) current_tables().functions = tables.functions;
    if (tables.symbols) current_tables().symbols = tables.symbols;
    if (tables.enums) current_tables().enums = tables.enums;
    nd_recursion_depth() = depth;
    nd_recursion_too_deep() = false;
    // The item's VM code lets the interpreter lock go in its loops.
    vm_may_detach() = true;
  };

  // Called with the interpreter lock held (one attach per chunk of items:
  // attaching per item made the threads queue for the lock at every item).
  auto run_item = [&](size_t i) {
    SavedThreadState saved;
    enter_item();
    try {
      slots.set(i, step(items[i].get()));
    } catch (const std::exception& e) {
      slots.set(i, std::unexpected(VmError::with_message(VmError::Kind::RuntimeError, e.what())));
    }
    // An item's own globals are released while its tables are current.
    set_current_globals(nullptr);
  };

  // The direct items of a chunk: the lock is held on entry and on return.
  auto run_direct = [&](const tbb::blocked_range<size_t>& range) {
    SavedThreadState saved;
    enter_item();
    VMState state(tables.structs, tables.functions);
    state.may_detach = 2;
    current_tables().structs = state.structs;
    current_tables().functions = state.functions;
    auto made = make_standalone_host(snapshot);
    if (!made) {
      for (size_t i = range.begin(); i != range.end(); ++i)
        if (direct->args[i]) {
          release(*direct->args[i]);
          direct->args[i].reset();
          slots.set(i, std::unexpected(made.error()));
        }
      return;
    }
    (*made)->context_slot() = direct->callee.context;
    vm_release_lock();
    for (size_t i = range.begin(); i != range.end(); ++i) {
      if (!direct->args[i]) continue;
      if (current_globals() != snapshot || !state.exports.empty()) {
        // The copy of an item that wrote a global, and the names it wrote
        // that the state keeps, are released under the lock, with this
        // operation's tables current: the next item starts from the
        // snapshot.
        vm_reattach();
        set_current_globals(snapshot);
        forget_exports(state);
      }
      vm_release_lock();
      globals_are_shared_snapshot() = true;
      nd_recursion_too_deep() = false;
      Value arg = *std::exchange(direct->args[i], std::nullopt);
      std::expected<Value, VmError> r;
      try {
        r = run_code(state, **made, direct->callee.code, &arg, 1, direct->callee.closure);
      } catch (const std::exception& e) {
        vm_reattach();
        r = std::unexpected(VmError::with_message(VmError::Kind::RuntimeError, e.what()));
      }
      if (!r) {
        vm_reattach();
        raise_function_call_error(r.error());
        r = std::unexpected(vm_error_from_pyerr());
      }
      if (r) {
        direct->values[i] = *r;
        direct->ran[i] = 1;
      } else {
        slots.set(i, std::unexpected(std::move(r.error())));
      }
    }
    vm_reattach();
    // Converted while the chunk's state's tables are current, as a VMFunction
    // call's result is: a symbol means its name only in the table it was
    // interned in.
    current_tables() = state.tables();
    for (size_t i = range.begin(); i != range.end(); ++i) {
      if (!direct->ran[i]) continue;
      Value v = direct->values[i];
      Owned o = Owned::steal(v.to_py());
      release(v);
      slots.set(i, o ? HostResult<Owned>(std::move(o)) : std::unexpected(vm_error_from_pyerr()));
    }
    set_current_globals(nullptr);
    made->reset();
  };

  Py_BEGIN_ALLOW_THREADS;
  // Isolated, so a thread that waits here inside an outer item's nested ND
  // operation takes no other outer item meanwhile.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, items.size(), std::max<size_t>(1, items.size() / 64)), [&](const tbb::blocked_range<size_t>& range) {
      PyGILState_STATE gil = PyGILState_Ensure();
      if (direct) run_direct(range);
      for (size_t i = range.begin(); i != range.end(); ++i)
        if (!slots.done[i]) run_item(i);
      PyGILState_Release(gil);
    });
  });
  Py_END_ALLOW_THREADS;

  if (!slots.errors.empty()) return std::unexpected(std::move(slots.errors.begin()->second));
  Owned out = Owned::steal(PyList_New(Py_ssize_t(items.size())));
  if (!out) return std::unexpected(runtime_error_from_pyerr());
  for (size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(out.get(), Py_ssize_t(i), slots.results[i].release());
  return out;
}

}  // namespace ombrel
