#include "engine/src/nd/nd_threads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "engine/src/binding/entry.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/code/detach.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/classes/classes.hpp"
#include "engine/src/vm/host/hosts.hpp"
#include "engine/src/nd/tbb_runner.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

using py::Owned;

namespace {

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
  const std::atomic<bool>* stop = nd_item_stop();
  const py::WorkingFor* working_for = py::working_for();

  ~SavedThreadState() {
    py::working_for() = working_for;
    nd_item_stop() = stop;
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
// the pool thread's own, with the interpreter lock released from the call's
// start and taken back only where the code needs it. Arguments are
// converted before the pool starts and results after the thread's last
// chunk, under the lock.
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

// The threads an outermost operation waits on, kept for the next one. A
// thread made per operation and ended with it left the pool's allocator a
// cache apiece: Python threads running operations at once grew the process
// without bound. Never freed: a waiting thread may outlive static
// destruction.
class WaitingThreads {
 public:
  static WaitingThreads& get() {
    static WaitingThreads* threads = new WaitingThreads;
    return *threads;
  }

  // Runs `job` on a kept thread, or a new one when none is idle; false when
  // no thread can be had.
  bool run(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (pid_ != getpid()) {
      // A forked child has none of its parent's threads.
      pid_ = getpid();
      idle_ = 0;
      jobs_.clear();
    }
    if (idle_ > jobs_.size()) {
      jobs_.push_back(std::move(job));
      ready_.notify_one();
      return true;
    }
    lock.unlock();
    try {
      std::thread([this, first = std::move(job)]() mutable { serve(std::move(first)); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  [[noreturn]] void serve(std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [&] { return !jobs_.empty(); });
      --idle_;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  pid_t pid_ = getpid();
};

// Runs the pool's tasks to their end. The outermost operation waits for
// them on a thread of its own and runs Python's signal handlers every few
// hundredths of a second meanwhile: they run on the main thread only, which
// would otherwise sit in the pool until every item had finished. A handler
// that raises (Ctrl-C) sets `stop`, which the items poll; its exception is
// returned, to be raised once the pool is done. Called with the interpreter
// lock held.
Owned run_tasks_interruptibly(const TbbRunner* pool, size_t threads, void (*task)(void*) noexcept, void* context,
                              std::atomic<bool>& stop) {
  if (!pool || nd_item_globals_source()) {
    Py_BEGIN_ALLOW_THREADS;
    if (pool) pool->run(threads, task, context);
    else task(context);
    Py_END_ALLOW_THREADS;
    return Owned();
  }
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  Owned raised;
  PyThreadState* saved = PyEval_SaveThread();
  bool waiting = WaitingThreads::get().run([&] {
    pool->run(threads, task, context);
    std::lock_guard lock(mutex);
    finished = true;
    finished_cv.notify_all();
  });
  if (!waiting) {
    // No thread to be had: the items run as before, deaf to Ctrl-C.
    pool->run(threads, task, context);
    PyEval_RestoreThread(saved);
    return Owned();
  }
  std::unique_lock lock(mutex);
  while (!finished_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished; })) {
    if (raised) continue;
    lock.unlock();
    PyEval_RestoreThread(saved);
    if (PyErr_CheckSignals() < 0) {
      raised = Owned::steal(PyErr_GetRaisedException());
      stop.store(true, std::memory_order_relaxed);
    }
    saved = PyEval_SaveThread();
    lock.lock();
  }
  lock.unlock();
  PyEval_RestoreThread(saved);
  return raised;
}

// Drops the names a run stored for its module frame (an item's global
// writes): the state's next run must not read them.
void forget_exports(VMState& state) {
  if (state.exports.empty()) return;
  state.clear_exports();
}

}  // namespace

HostResult<Owned> run_nd_items_on_pool(const std::vector<Owned>& items, const GlobalsRef& globals,
                                       const NdItemStep& step, PyObject* map_function) {
  // Items read the globals as the operation found them; one that writes
  // gets a copy of its own first (the host copies on its first write).
  GlobalsRef snapshot = globals ? copy_globals(*globals) : GlobalsRef();
  const ThreadTables tables = current_tables();
  // Items count their ND recursion from the caller's depth, so an ND
  // operation nested in items is bounded as in sequential mode.
  const int depth = nd_recursion_depth();
  const size_t n = items.size();
  ItemOutcomes slots(n);
  std::atomic<bool> stop{false};
  // The items work for this thread, which waits for them: what is bound to
  // it and lets items use it (its import loader) they may use.
  const py::WorkingFor caller{py::current_thread_id(), py::working_for()};

  std::optional<DirectMap> direct;
  if (map_function && snapshot) {
    if (auto callee = vm_callee_of(map_function); callee && !arity_error(*callee->code, 1, nullptr)) {
      direct.emplace(DirectMap{std::move(*callee), {}, {}, {}});
      direct->args.resize(n);
      direct->values.resize(n);
      direct->ran.resize(n);
      for (size_t i = 0; i < n; ++i) {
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
    nd_item_stop() = &stop;
    py::working_for() = &caller;
    if (tables.structs) current_tables().structs = tables.structs;
    if (tables.functions) current_tables().functions = tables.functions;
    if (tables.symbols) current_tables().symbols = tables.symbols;
    if (tables.enums) current_tables().enums = tables.enums;
    nd_recursion_depth() = depth;
    nd_recursion_too_deep() = false;
    // The item's VM code lets the interpreter lock go in its loops.
    vm_may_detach() = true;
  };

  // Called with the interpreter lock held.
  auto run_item = [&](size_t i) {
    SavedThreadState saved;
    enter_item();
    if (stop.load(std::memory_order_relaxed)) {
      slots.set(i, std::unexpected(VmError::simple(VmError::Kind::Interrupted)));
      set_current_globals(nullptr);
      return;
    }
    try {
      slots.set(i, step(items[i].get()));
    } catch (const std::exception& e) {
      slots.set(i, std::unexpected(VmError::with_message(VmError::Kind::RuntimeError, e.what())));
    }
    // An item's own globals are released while its tables are current.
    set_current_globals(nullptr);
  };

  // One pool thread's VM state and host for the direct items it takes,
  // made once for every chunk it runs: made per chunk, their set-up under
  // the interpreter lock was a step every thread queued for.
  struct DirectRun {
    SavedThreadState saved;
    std::optional<VMState> state;
    std::unique_ptr<VMHost> host;
    std::optional<VmError> broken;  // the host could not be made
  };
  // Made with the lock held.
  auto start_direct = [&](DirectRun& run) {
    enter_item();
    run.state.emplace(tables.structs, tables.functions);
    run.state->may_detach = 2;
    current_tables().structs = run.state->structs;
    current_tables().functions = run.state->functions;
    auto made = make_standalone_host(snapshot);
    if (!made) {
      run.broken = std::move(made.error());
      return;
    }
    run.host = std::move(*made);
    run.host->context_slot() = direct->callee.context;
  };

  // The direct items of [begin, end), with the lock released while their
  // code allows; results stay VM values until the thread's last chunk.
  auto run_direct = [&](DirectRun& run, size_t begin, size_t end) {
    VMState& state = *run.state;
    for (size_t i = begin; i != end; ++i) {
      if (!direct->args[i]) continue;
      if (run.broken || stop.load(std::memory_order_relaxed)) {
        vm_reattach();
        release(*direct->args[i]);
        direct->args[i].reset();
        slots.set(i, std::unexpected(run.broken ? *run.broken : VmError::simple(VmError::Kind::Interrupted)));
        continue;
      }
      if (peek_current_globals() != snapshot.get() || !state.exports.empty()) {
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
        r = run_code(state, *run.host, direct->callee.code, &arg, 1, direct->callee.closure);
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
  };

  // Converted with the lock held, while the thread's state's tables are
  // current, as a VMFunction call's result is: a symbol means its name only
  // in the table it was interned in.
  auto finish_direct = [&](DirectRun& run, const std::vector<std::pair<size_t, size_t>>& ranges) {
    if (run.state) current_tables() = run.state->tables();
    for (auto [begin, end] : ranges)
      for (size_t i = begin; i != end; ++i) {
        if (!direct->ran[i]) continue;
        Value v = direct->values[i];
        Owned o = Owned::steal(v.to_py());
        release(v);
        slots.set(i, o ? HostResult<Owned>(std::move(o)) : std::unexpected(vm_error_from_pyerr()));
      }
    set_current_globals(nullptr);
    run.host.reset();
    run.state.reset();
  };

  // Items go in chunks that each thread takes in turn until none is left:
  // a thread attaches to the interpreter once for all the chunks it takes
  // (attaching per chunk made the threads queue for the lock at every
  // chunk), and one that finishes early takes more.
  // Without the pool's library (a broken installation) the items run here,
  // one after another: slower, but every result is the same.
  const TbbRunner* pool = tbb_runner();
  const size_t threads = pool ? std::clamp<size_t>(n, 1, size_t(std::max(1, pool->max_concurrency()))) : 1;
  const size_t chunk = std::max<size_t>(1, n / (threads * 16));
  const size_t chunks = n ? (n + chunk - 1) / chunk : 0;
  std::atomic<size_t> next{0};
  auto work = [&] {
    size_t c = next.fetch_add(1, std::memory_order_relaxed);
    if (c >= chunks) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    {
      std::optional<DirectRun> run;
      std::vector<std::pair<size_t, size_t>> ranges;
      if (direct) {
        run.emplace();
        start_direct(*run);
      }
      for (; c < chunks; c = next.fetch_add(1, std::memory_order_relaxed)) {
        const size_t begin = c * chunk, end = std::min(n, begin + chunk);
        if (run) {
          run_direct(*run, begin, end);
          ranges.emplace_back(begin, end);
        }
        for (size_t i = begin; i != end; ++i) {
          if (slots.done[i] || (direct && direct->ran[i])) continue;
          vm_reattach();
          run_item(i);
        }
      }
      vm_reattach();
      if (run) finish_direct(*run, ranges);
    }
    PyGILState_Release(gil);
  };

  if (chunks) {
    // What a task throws crosses no other library: the first one is kept
    // and thrown again here, once every task has finished.
    struct Tasks {
      decltype(work)& body;
      std::mutex mutex;
      std::exception_ptr thrown;
    } tasks{work, {}, {}};
    auto task = [](void* context) noexcept {
      auto& t = *static_cast<Tasks*>(context);
      try {
        t.body();
      } catch (...) {
        std::lock_guard lock(t.mutex);
        if (!t.thrown) t.thrown = std::current_exception();
      }
    };
    // Isolated, so a thread that waits here inside an outer item's nested ND
    // operation takes no other outer item meanwhile.
    Owned raised = run_tasks_interruptibly(pool, threads, task, &tasks, stop);
    if (tasks.thrown) std::rethrow_exception(tasks.thrown);
    if (raised) {
      PyErr_SetRaisedException(raised.release());
      return std::unexpected(vm_error_from_pyerr());
    }
  }

  if (!slots.errors.empty()) {
    auto& [index, error] = *slots.errors.begin();
    name_nd_item(error, map_function ? "~>" : "~~", index);
    return std::unexpected(std::move(error));
  }
  Owned out = Owned::steal(PyList_New(Py_ssize_t(n)));
  if (!out) return std::unexpected(runtime_error_from_pyerr());
  for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(out.get(), Py_ssize_t(i), slots.results[i].release());
  return out;
}

}  // namespace ombrel
