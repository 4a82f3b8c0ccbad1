// Calls of ND recursion handles whose lambda is VM code, as the VM makes
// them through its ND port (engine/src/vm/state/nd_port.hpp): the VM enters
// the lambda's frame (`push_handle_frame`), and the handle's depth and memo
// are settled here when the frame returns. The port itself is at the end.
#include <Python.h>

#include <algorithm>
#include <cstring>

#include "engine/src/nd/nd_declaration.hpp"
#include "engine/src/nd/nd_handles.hpp"
#include "engine/src/nd/nd_processes.hpp"
#include "engine/src/nd/nd_threads.hpp"
#include "engine/src/nd/parallel_decl.hpp"
#include "engine/src/nd/vm_decl.hpp"
#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/state/nd_port.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/host/hosts.hpp"

namespace ombrel {
namespace {

Step fail(VMState& vm, VmError e) {
  vm.fail(std::move(e));
  return Step::Fail;
}

// The record of an ND recursion handle whose lambda is VM code; null for
// anything else (a handle without code is called through Python like any
// callable).
const NDVmRecurRecord* nd_handle_with_code(PyObject* obj) {
  if (!NDVmRecurType::check(obj)) return nullptr;
  NDVmRecurType::check_thread(obj);
  const NDVmRecurRecord& r = NDVmRecurType::record(obj);
  return r.code ? &r : nullptr;
}

// The record of a thread-pool recur handle whose lambda is VM code; null for
// anything else.
const NDParallelRecurRecord* parallel_handle_with_code(PyObject* obj) {
  if (!NDParallelRecurType::check(obj)) return nullptr;
  const NDParallelRecurRecord& r = NDParallelRecurType::record(obj);
  return r.code ? &r : nullptr;
}

// A recur handle's memo key: the hash of its first argument, held in
// `argument` for the frame that stores the result. None when the handle does
// not memoize or the argument has no hash.
std::optional<Py_hash_t> handle_memo_key(bool memoize, const Value* args, uint32_t argc, LockedRef& argument) {
  if (!memoize || !argc) return std::nullopt;
  argument = LockedRef::steal(args[0].to_py());
  std::optional<Py_hash_t> key;
  if (argument) key = NdMemo::key_of(argument.get());
  else PyErr_Clear();
  return key;
}

// Runs the lambda of a recur handle as a frame (`push_handle_frame`):
// refused at the depth limit, answered from the memo when the first argument
// was seen before. The counts of `self` and of the `argc` values at `args`
// move; the caller has already taken them off its stack.
Step call_nd_handle(VMState& vm, const void* record, PyObject* handle, Value self, const Value* args, uint32_t argc,
                    uint32_t pos) {
  const auto& r = *static_cast<const NDVmRecurRecord*>(record);
  auto drop = [&] {
    release(self);
    for (uint32_t i = 0; i < argc; ++i) release(args[i]);
  };
  if (nd_handle_refuses(r)) {
    drop();
    return fail(vm, runtime_error(ND_DEPTH_MESSAGE));
  }
  if (vm.depth >= MAX_CALL_DEPTH) [[unlikely]] {
    drop();
    return recursion_too_deep(vm);
  }
  LockedRef argument;
  std::optional<Py_hash_t> key = handle_memo_key(r.memoize, args, argc, argument);
  if (key)
    if (py::Owned hit = r.memo.find(*key, argument.get())) {
      drop();
      return push_new_object(vm, hit.release());
    }
  NdRecurCall call{key, key ? argument.release() : nullptr, py::Owned::borrow(handle), 0};
  Step s = push_handle_frame(vm, r.code, r.closure, self, args, argc, pos, std::move(call));
  if (s == Step::Switch) ++r.depth;
  return s;
}

// The same for a thread-pool handle, whose depth counter and memo table its
// recursion shares between threads.
Step call_parallel_handle(VMState& vm, const void* record, PyObject*, Value self, const Value* args, uint32_t argc,
                          uint32_t pos) {
  const auto& r = *static_cast<const NDParallelRecurRecord*>(record);
  auto drop = [&] {
    release(self);
    for (uint32_t i = 0; i < argc; ++i) release(args[i]);
  };
  if (r.depth->fetch_add(1, std::memory_order_relaxed) >= uint64_t(ND_DEPTH_LIMIT)) {
    r.depth->fetch_sub(1, std::memory_order_relaxed);
    nd_recursion_too_deep() = true;
    drop();
    return fail(vm, runtime_error(ND_DEPTH_MESSAGE));
  }
  auto leave = [&] { r.depth->fetch_sub(1, std::memory_order_relaxed); };
  if (vm.depth >= MAX_CALL_DEPTH) [[unlikely]] {
    leave();
    drop();
    return recursion_too_deep(vm);
  }
  NdRecurCall call{};
  call.parallel = &r;
  call.handle_word = self;
  LockedRef argument;
  if (r.memoize && argc) call.word_key = nd_word_key(args[0]);
  if (call.word_key) {
    if (auto v = r.memo->find_word(*call.word_key)) {
      leave();
      drop();
      vm.current().stack.push(*v);
      return Step::Next;
    }
    if (r.memo->words_incomplete.load(std::memory_order_acquire))
      if (py::Owned hit = r.memo->find_word_hashed(*call.word_key)) {
        leave();
        drop();
        return push_new_object(vm, hit.release());
      }
  } else {
    call.key = handle_memo_key(r.memoize, args, argc, argument);
    if (call.key) {
      std::optional<std::pair<py::Owned, py::Owned>> entry;
      {
        std::lock_guard lock(r.memo->lock);
        entry = r.memo->memo.entry(*call.key);
      }
      // Compared outside the lock: the comparison may run code that reaches
      // this table again.
      if (entry)
        if (py::Owned hit = NdMemo::result_if_same(*entry, argument.get())) {
          leave();
          drop();
          return push_new_object(vm, hit.release());
        }
      call.argument = argument.release();
    }
  }
  // The call's own count keeps the record alive until the frame returns,
  // whatever the lambda does with its `recur` parameter.
  retain(self);
  Step s = push_handle_frame(vm, r.code, r.closure, self, args, argc, pos, std::move(call));
  if (s != Step::Switch) leave();
  return s;
}

std::optional<Step> call_parallel_detached(VMState& vm, Frame& f, uint32_t argc) {
  uint32_t n = f.stack.size();
  if (argc == 0 || n < argc + 1) return std::nullopt;
  Value callee = f.stack[n - argc - 1];
  if (!callee.is(ValueTag::Object)) return std::nullopt;
  // The stack's count on the slot keeps the object; its type and the
  // handle's record do not change after creation.
  PyObject* obj = ObjectTable::instance().peek(callee.handle());
  if (Py_TYPE(obj) != NDParallelRecurType::type_object_raw()) return std::nullopt;
  const NDParallelRecurRecord& r = NDParallelRecurType::record(obj);
  if (!r.code || !handle_binds_by_copy(*r.code, argc) || vm.depth >= MAX_CALL_DEPTH) return std::nullopt;
  const Value* args = f.stack.data() + (n - argc);
  std::optional<uint64_t> key;
  if (r.memoize) {
    key = nd_word_key(args[0]);
    if (!key) return std::nullopt;
  }
  // A refusal, and a miss that must look among Python keys, take the
  // locked path, which checks again.
  if (r.depth->fetch_add(1, std::memory_order_relaxed) >= uint64_t(ND_DEPTH_LIMIT)) {
    r.depth->fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (key) {
    if (auto hit = r.memo->find_word(*key)) {
      r.depth->fetch_sub(1, std::memory_order_relaxed);
      for (uint32_t i = 0; i <= argc; ++i) release(f.stack[n - argc - 1 + i]);
      f.stack.set_size(n - argc - 1);
      f.stack.push(*hit);
      return Step::Next;
    }
    if (r.memo->words_incomplete.load(std::memory_order_acquire)) {
      r.depth->fetch_sub(1, std::memory_order_relaxed);
      return std::nullopt;
    }
  }
  uint32_t pos = position_of(f);
  f.stack.set_size(n - argc - 1);
  NdRecurCall call{};
  call.parallel = &r;
  call.handle_word = callee;
  call.word_key = key;
  retain(callee);
  Step s = push_handle_frame(vm, r.code, r.closure, callee, args, argc, pos, std::move(call));
  if (s != Step::Switch) r.depth->fetch_sub(1, std::memory_order_relaxed);
  return s;
}

void finish_handle_call(VMState& vm, Value value) {
  if (vm.nd_recur_calls.empty() || vm.nd_recur_calls.back().frame_depth != vm.callers()) return;
  NdRecurCall call = std::move(vm.nd_recur_calls.back());
  vm.nd_recur_calls.pop_back();
  if (const NDParallelRecurRecord* r = call.parallel) {
    r->depth->fetch_sub(1, std::memory_order_relaxed);
    if (call.word_key && !r->memo->store_word(*call.word_key, value)) {
      // A result only its run's tables give a meaning (a struct): kept as
      // its Python object, which needs the interpreter lock (held here:
      // only words the table keeps return without it).
      LockedRef result = LockedRef::steal(value.to_py());
      if (result) r->memo->store_word_hashed(*call.word_key, result.get());
      else PyErr_Clear();
    }
    if (call.key) {
      LockedRef result = LockedRef::steal(value.to_py());
      std::pair<py::Owned, py::Owned> replaced;
      if (result) {
        std::lock_guard lock(r->memo->lock);
        replaced = r->memo->memo.store(*call.key, call.argument, result.get());
      } else {
        PyErr_Clear();
      }
      // `replaced` goes after the lock: its finalizer may run code.
    }
    Py_XDECREF(call.argument);
    release(call.handle_word);
    return;
  }
  const NDVmRecurRecord& r = NDVmRecurType::record(call.handle.get());
  if (r.depth) --r.depth;
  if (call.key) {
    LockedRef result = LockedRef::steal(value.to_py());
    if (result) r.memo.store(*call.key, call.argument, result.get());
    else PyErr_Clear();
  }
  Py_XDECREF(call.argument);
}

bool handle_return_is_detached(VMState& vm, Value value) {
  if (vm.nd_recur_calls.empty()) return false;
  const NdRecurCall& call = vm.nd_recur_calls.back();
  // The frame being left is the handle's own (the call was noted one level
  // below it), and nothing of its return reaches Python.
  return call.parallel && call.frame_depth + 1 == vm.callers() && !call.key &&
         (!call.word_key || nd_word_result(value)) && !vm.current().discard_result &&
         !(vm.depth == 2 && vm.exports_written());
}

void drop_handle_calls(VMState& vm, uint64_t keep) {
  while (!vm.nd_recur_calls.empty() && vm.nd_recur_calls.back().frame_depth >= keep) {
    NdRecurCall& call = vm.nd_recur_calls.back();
    if (call.parallel) {
      call.parallel->depth->fetch_sub(1, std::memory_order_relaxed);
      release(call.handle_word);
    } else {
      const NDVmRecurRecord& r = NDVmRecurType::record(call.handle.get());
      if (r.depth) --r.depth;
    }
    Py_XDECREF(call.argument);
    vm.nd_recur_calls.pop_back();
  }
}

class Nd final : public NdPort {
 public:
  NdHandle handle_with_code(PyObject* object) override {
    if (const NDVmRecurRecord* r = nd_handle_with_code(object)) return {r, &call_nd_handle};
    if (const NDParallelRecurRecord* r = parallel_handle_with_code(object)) return {r, &call_parallel_handle};
    return {};
  }
  std::optional<Step> call_handle_detached(VMState& vm, Frame& f, uint32_t argc) override {
    return call_parallel_detached(vm, f, argc);
  }
  void finish_call(VMState& vm, Value value) override { finish_handle_call(vm, value); }
  void drop_calls(VMState& vm, uint64_t keep) override { drop_handle_calls(vm, keep); }
  bool return_is_detached(VMState& vm, Value value) override { return handle_return_is_detached(vm, value); }

  py::Result<py::Owned> declaration(PyObject* function, PyObject* context) override {
    return nd_declaration(function, context);
  }
  py::Result<py::Owned> vm_declaration(PyObject* function, bool memoize) override {
    return nd_vm_decl(function, memoize);
  }
  py::Result<py::Owned> parallel_declaration(PyObject* function, bool memoize) override {
    return nd_parallel_decl(function, memoize);
  }

  HostResult<py::Owned> run_items_on_pool(const std::vector<py::Owned>& items, const GlobalsRef& globals,
                                          const NdItemStep& step, PyObject* map_function) override {
    return run_nd_items_on_pool(items, globals, step, map_function);
  }
  HostResult<py::Owned> run_items_in_processes(
      const std::vector<py::Owned>& items, PyObject* function, bool recursion, WorkerPoolSlot& slot,
      long long workers, const GlobalsRef& globals,
      const std::function<HostResult<py::Owned>(const std::vector<py::Owned>&)>& run_here) override {
    return run_nd_items_in_processes(items, function, recursion, slot, workers, globals, run_here);
  }
  void end_process_work(WorkerPoolSlot& slot) override { ombrel::end_process_work(slot); }

  std::optional<Held> held_by(PyObject* object) override {
    if (NDVmDeclType::check(object)) return Held{NDVmDeclType::record(object).func.get(), nullptr};
    if (NDVmRecurType::check(object)) {
      const NDVmRecurRecord& r = NDVmRecurType::record(object);
      return Held{r.func.get(), &r.closure};
    }
    return std::nullopt;
  }
};

}  // namespace

void register_nd() {
  static Nd nd;
  set_nd_port(nd);
}

}  // namespace ombrel
