/*
 * Runs a recursive lambda from a seed on the calling thread or, in process mode, in a worker
 * process, and picks the scheduler that a context object uses. Here the lambda receives a handle
 * next to its seed; calling the handle re-enters the scheduler through `submit_recursive`, which
 * checks the depth and then goes through the memo like the first call. The record carries what the
 * nested calls share: the mode, the depth count, the memo per lambda and the pools, which are made
 * on first need. Since Python code can run in the middle of these methods and change the record,
 * pools are checked again after being built.
 */
#include "engine/src/nd/scheduler.hpp"

#include <fmt/format.h>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/vm/code/host.hpp"
#include "engine/src/vm/host/hosts.hpp"
#include "engine/src/nd/vm_decl.hpp"

namespace ombrel {

using py::Args;
using py::Owned;

namespace {

// An empty result means the Python error of the failed import or lookup is still set, for the
// caller to raise or clear.
Owned attr_of_module(const char* module, const char* attr) {
  Owned m = Owned::steal(PyImport_ImportModule(module));
  return m ? Owned::steal(PyObject_GetAttrString(m.get(), attr)) : Owned();
}

// `ProcessPoolExecutor(max_workers=n, mp_context=spawn, initializer=_worker_init)`.
Owned make_process_pool(std::uint64_t n_workers) {
  // A failed import passes null to the method call, which then returns null with the import error
  // kept, so the one check of `ctx` covers both steps. The "spawn" context starts workers as new
  // interpreters instead of forking this one with its threads and locks.
  Owned ctx = Owned::steal(PyObject_CallMethod(Owned::steal(PyImport_ImportModule("multiprocessing")).get(),
                                               "get_context", "s", "spawn"));
  if (!ctx) return {};
  Owned cls = attr_of_module("concurrent.futures", "ProcessPoolExecutor");
  if (!cls) return {};
  Owned init = attr_of_module("ombrel.nd", "_worker_init");
  if (!init) return {};
  Owned kwargs = Owned::steal(PyDict_New());
  Owned n = Owned::steal(PyLong_FromUnsignedLongLong(n_workers));
  if (!kwargs || !n || PyDict_SetItemString(kwargs.get(), "max_workers", n.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "mp_context", ctx.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "initializer", init.get()) < 0)
    return {};
  Owned args = Owned::steal(PyTuple_New(0));
  return args ? Owned::steal(PyObject_Call(cls.get(), args.get(), kwargs.get())) : Owned();
}

// False means a Python error is set and the caller must return null. This differs from
// `ensure_process_pool`, whose failure stays silent.
bool ensure_thread_pool(NDSchedulerRecord& r) {
  if (r.thread_pool) return true;
  Owned cls = attr_of_module("concurrent.futures", "ThreadPoolExecutor");
  if (!cls) return false;
  Owned pool = Owned::steal(PyObject_CallFunction(cls.get(), "K", (unsigned long long)r.n_workers));
  if (!pool) return false;
  // Importing and constructing run Python code, which may have filled the field meanwhile. The
  // pool already there wins and the new one is dropped, so a pool in use is not swapped out.
  if (!r.thread_pool) r.thread_pool = std::move(pool);
  return true;
}

// Gives no result and leaves no error from a failed pool, so a caller that needs the pool must
// test `r.process_pool` afterwards.
void ensure_process_pool(NDSchedulerRecord& r) {
  if (r.process_pool || !r.process_pool_usable) return;
  Owned pool = make_process_pool(r.n_workers);
  if (!pool) {
    // An unusable pool is not reported: the work runs here instead.
    PyErr_Clear();
    // Remembered so that later calls return at once instead of trying the costly construction
    // again.
    r.process_pool_usable = false;
    return;
  }
  if (!r.process_pool) r.process_pool = std::move(pool);
}

// The memo key of a seed: its hash, with the lambda kept apart. An
// unhashable seed is not memoised (keying it by its text would let a list
// and a string of the same characters share a result).
struct MemoKey {
  // Borrowed: the key is good only while the caller's arguments keep the lambda alive. The table
  // takes its own reference in `remember`.
  PyObject* lambda;
  Py_hash_t hash;
};

// No key means that this call neither looks in the memo nor stores into it; the lambda simply
// runs.
std::optional<MemoKey> memo_key(const NDSchedulerRecord& r, PyObject* seed, PyObject* lambda) {
  if (!r.memoize_enabled) return std::nullopt;
  auto h = NdMemo::key_of(seed);
  if (!h) return std::nullopt;
  return MemoKey{lambda, *h};
}

// The hash only finds the entry; the stored seed is then compared with the given one. CPython
// hashes -1 and -2 alike, for example, so a hash match alone could return the result of the other
// seed. An empty return is a miss.
Owned cached(const NDSchedulerRecord& r, const MemoKey& k, PyObject* seed) {
  auto it = r.cache.find(k.lambda);
  if (it == r.cache.end()) return {};
  // A copy of the entry: the comparison may run code that clears the cache.
  auto e = it->second.memo.entry(k.hash);
  return e ? NdMemo::result_if_same(*e, seed) : Owned();
}

void remember(NDSchedulerRecord& r, const MemoKey& k, PyObject* seed, PyObject* result) {
  auto [it, fresh] = r.cache.try_emplace(k.lambda);
  // The table is keyed by the lambda's address, so it must keep the lambda alive: otherwise a
  // later lambda at the same address would find these results.
  if (fresh) it->second.lambda = Owned::borrow(k.lambda);
  // The replaced entry is released after the table holds the new one.
  auto replaced = it->second.memo.store(k.hash, seed, result);
}

// Steps 2 to 5 of a sequential run: the lambda with a fresh handle of `mode`.
PyObject* run_lambda(NDSchedulerRecord& r, PyObject* self, PyObject* seed, PyObject* lambda, const char* mode,
                     const std::optional<MemoKey>& key) {
  // The handle owns references to the scheduler and the lambda, so it stays usable even if the
  // lambda stores it somewhere. Its mode is what the handle reports; nested calls are routed by
  // the scheduler's current mode.
  auto handle = NDRecurType::create(NDRecurRecord{mode, Owned::borrow(self), Owned::borrow(lambda), Owned()});
  if (!handle) return nullptr;
  Owned h = Owned::steal(*handle);
  Owned result = Owned::steal(PyObject_CallFunctionObjArgs(lambda, seed, h.get(), nullptr));
  if (!result) return nullptr;
  // Reached only on success, so a failing seed is not remembered and runs again next time. Nested
  // calls have stored their results by now: if seed 3 recurses into 2 and 2 into 1, they are
  // stored in the order 1, 2, 3.
  if (key) remember(r, *key, seed, result.get());
  return result.release();
}

PyObject* execute_sync_impl(NDSchedulerRecord& r, PyObject* self, PyObject* seed, PyObject* lambda) {
  auto key = memo_key(r, seed, lambda);
  if (key)
    if (Owned hit = cached(r, *key, seed)) return hit.release();
  return run_lambda(r, self, seed, lambda, "sequential", key);
}

// The memo is asked before the pool is made, so a hit needs no pool. On a miss, a pool that can't
// be created fails the call.
PyObject* execute_thread_impl(NDSchedulerRecord& r, PyObject* self, PyObject* seed, PyObject* lambda) {
  auto key = memo_key(r, seed, lambda);
  if (key)
    if (Owned hit = cached(r, *key, seed)) return hit.release();
  // The pool is held for the scheduler's life; the lambda still runs here.
  if (!ensure_thread_pool(r)) return nullptr;
  return run_lambda(r, self, seed, lambda, "thread", key);
}

PyObject* execute_sync(NDSchedulerRecord& r, PyObject* self, const Args& a) {
  return execute_sync_impl(r, self, a[0], a[1]);
}

PyObject* execute_thread(NDSchedulerRecord& r, PyObject* self, const Args& a) {
  return execute_thread_impl(r, self, a[0], a[1]);
}

// The local memo is used only in the fallback, when there is no process pool. Once a pool exists,
// errors from submitting or from the worker reach the caller and do not lead to a local run.
PyObject* execute_process(NDSchedulerRecord& r, PyObject* self, const Args& a) {
  ensure_process_pool(r);
  if (!r.process_pool) return execute_sync_impl(r, self, a[0], a[1]);
  Owned job = attr_of_module("ombrel.nd", "_worker_execute_simple");
  if (!job) return nullptr;
  // A reference of its own keeps the pool alive through the calls below, whatever happens to the
  // field meanwhile.
  Owned pool = r.process_pool;
  Owned future = Owned::steal(PyObject_CallMethod(pool.get(), "submit", "OOO", job.get(), a[0], a[1]));
  if (!future) return nullptr;
  // Blocks until the worker is done, and raises here the exception the job ended with.
  return PyObject_CallMethod(future.get(), "result", nullptr);
}

// The step behind each call of a handle. The depth belongs to the scheduler, so nested calls of
// different lambdas add up; the outermost `execute_*` call is not counted. Depths 0 to
// `ND_DEPTH_LIMIT` - 1 are let in, which allows exactly that many nested calls.
PyObject* submit_recursive(NDSchedulerRecord& r, PyObject* self, const Args& a) {
  // The refusal comes before the memo: at the limit even a stored seed fails.
  if (r.depth >= std::uint64_t(ND_DEPTH_LIMIT)) {
    PyErr_SetString(PyExc_RecursionError, ND_DEPTH_MESSAGE);
    return nullptr;
  }
  ++r.depth;
  // The mode is read anew at each level, so a `set_mode` inside the lambda affects the next nested
  // call. Mode "process" takes the sequential branch: recursion below the first call stays in its
  // own process.
  PyObject* result =
      r.mode == "thread" ? execute_thread_impl(r, self, a[0], a[1]) : execute_sync_impl(r, self, a[0], a[1]);
  // Also reached when the result is null, so a recursion that ends in an error leaves the count as
  // it found it.
  --r.depth;
  return result;
}

// The text is checked before it is stored, so an invalid mode leaves the current one in place.
PyObject* set_mode(NDSchedulerRecord& r, PyObject*, const Args& a) {
  auto mode = a.as<std::string>(0);
  if (!mode) return nullptr;
  if (*mode != "sequential" && *mode != "thread" && *mode != "process") {
    PyErr_Format(PyExc_ValueError, "Invalid mode: %s. Use 'sequential', 'thread', or 'process'", mode->c_str());
    return nullptr;
  }
  r.mode = *mode;
  // A process pool that can't be made is no error here: the mode remains "process" and
  // `execute_process` runs the work sequentially.
  if (*mode == "process") ensure_process_pool(r);
  if (*mode == "thread" && !ensure_thread_pool(r)) return nullptr;
  return py::none();
}

PyObject* clear_cache(NDSchedulerRecord& r, PyObject*) {
  // Released after the record no longer holds them: a finaliser may use the scheduler.
  auto old = std::move(r.cache);
  // A moved-from map is valid but not guaranteed to be empty, hence the explicit clear.
  r.cache.clear();
  return py::none();
}

// An argument that was not given keeps the record's default; one that fails to convert ends
// construction with its error.
py::Result<NDSchedulerRecord> make(const Args& a) {
  NDSchedulerRecord r;
  if (a[0]) {
    auto n = a.as<std::uint64_t>(0);
    if (!n) return py::err();
    r.n_workers = *n;
  }
  if (a[1]) {
    auto m = a.as<std::string>(1);
    if (!m) return py::err();
    r.mode = std::move(*m);
  }
  if (a[2]) {
    auto b = a.as<bool>(2);
    if (!b) return py::err();
    r.memoize_enabled = *b;
  }
  // Zero asks for one worker per CPU: 0 on a machine with 8 CPUs becomes 8, while 3 stays 3.
  // `os.cpu_count()` returns None when it can't tell, and then 4 is used.
  if (r.n_workers == 0) {
    Owned os = Owned::steal(PyImport_ImportModule("os"));
    Owned n = os ? Owned::steal(PyObject_CallMethod(os.get(), "cpu_count", nullptr)) : Owned();
    if (!n) return py::err();
    if (n.get() == Py_None) {
      r.n_workers = 4;
    } else {
      auto v = py::to_u64(n.get());
      if (!v) return py::err();
      r.n_workers = *v;
    }
  }
  return r;
}

PyObject* scheduler_repr(const NDSchedulerRecord& r, PyObject*) {
  if (r.memoize_enabled)
    return py::new_str(fmt::format("NDScheduler(workers={}, mode='{}', cache={})", r.n_workers, r.mode, r.cache_size()));
  return py::new_str(fmt::format("NDScheduler(workers={}, mode='{}')", r.n_workers, r.mode));
}

// --- NDRecur ----------------------------------------------------------------

py::Result<NDRecurRecord> make_recur(const Args& a) {
  NDRecurRecord r;
  r.scheduler = Owned::borrow(a[0]);
  r.lambda_func = Owned::borrow(a[1]);
  // None and a missing argument both leave the field empty; `recur_call` turns empty back into
  // None.
  if (a[2] && a[2] != Py_None) r.parent_future = Owned::borrow(a[2]);
  if (a[3]) {
    auto m = a.as<std::string>(3);
    if (!m) return py::err();
    r.mode = std::move(*m);
  }
  return r;
}

// Copies the references under a short borrow and gives it up before calling out, because the
// lambda may call this same handle again further down.
PyObject* recur_call(const NDRecurRecord&, PyObject* self, const py::Args& a) {
  Owned scheduler, lambda, parent;
  {
    auto g = NDRecurType::try_borrow(self);
    if (!g) return nullptr;
    scheduler = (*g)->scheduler;
    lambda = (*g)->lambda_func;
    parent = (*g)->parent_future;
  }
  static PyObject* name = nullptr;
  if (!py::interned(name, "submit_recursive")) return nullptr;
  // The scheduler is the first element, as the receiver, and is included in the count of 4. The
  // offset flag permits the callee to overwrite that slot during the call, which is fine for a
  // local array. The method is looked up by name, so an override in a subclass is honoured.
  PyObject* call[] = {scheduler.get(), a[0], lambda.get(), parent ? parent.get() : Py_None};
  return PyObject_VectorcallMethod(name, call, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* recur_repr(const NDRecurRecord& r, PyObject*) { return py::new_str(fmt::format("NDRecur(mode='{}')", r.mode)); }

}  // namespace

NDSchedulerRecord::~NDSchedulerRecord() {
  if (!thread_pool && !process_pool) return;
  if (!Py_IsInitialized() || Py_IsFinalizing()) {
    // Past the interpreter's end nothing may be called: the references go with it.
    (void)process_pool.release();
    (void)thread_pool.release();
    return;
  }
  // The last reference may go on a thread that doesn't hold the interpreter lock; this call works
  // whether or not it is held.
  PyGILState_STATE gil = PyGILState_Ensure();
  // Destruction can happen while an exception is propagating. It is set aside so that the shutdown
  // calls start without an error, and put back afterwards.
  PyObject* pending = PyErr_GetRaisedException();
  for (Owned* pool : {&process_pool, &thread_pool}) {
    if (!*pool) continue;
    // True is the `wait` argument: the destructor blocks until the pool's running work has ended.
    // An error from one pool is dropped so that the other is still shut down.
    Owned done = Owned::steal(PyObject_CallMethod(pool->get(), "shutdown", "O", Py_True));
    if (!done) PyErr_Clear();
    *pool = Owned();
  }
  PyErr_SetRaisedException(pending);
  PyGILState_Release(gil);
}

// Sums over the lambdas: one with 3 stored seeds and another with 2 give 5.
std::size_t NDSchedulerRecord::cache_size() const {
  std::size_t n = 0;
  for (const auto& [_, m] : cache) n += m.memo.size();
  return n;
}

// The table is static because the Python type keeps pointers into it for as long as it lives.
PyMethodDef* NDSchedulerClass::methods() {
  using B = py::Borrow;
  // No borrow is held across a method: the lambda re-enters the scheduler
  // through its handle on this same thread, and fields are read afresh after
  // every call out.
  static PyMethodDef defs[] = {
      py::method<NDSchedulerClass, "execute_sync(seed, nd_lambda)", &execute_sync, B::None>(
          "Synchronous (sequential) execution."),
      py::method<NDSchedulerClass, "execute_thread(seed, nd_lambda)", &execute_thread, B::None>(
          "Thread-based execution (with ThreadPoolExecutor)."),
      py::method<NDSchedulerClass, "execute_process(seed, nd_lambda)", &execute_process, B::None>(
          "Process-based execution (with ProcessPoolExecutor)."),
      py::method<NDSchedulerClass, "submit_recursive(value, nd_lambda, _parent_future=None)",
                 &submit_recursive, B::None>("Submit a recursive call."),
      py::method<NDSchedulerClass, "set_mode(mode)", &set_mode, B::None>("Change the execution mode."),
      py::method<NDSchedulerClass, "clear_cache()", &clear_cache, B::None>("Clear the memoization cache."),
      {}};
  return defs;
}

PyGetSetDef* NDSchedulerClass::getset() {
  using namespace py::kind;
  struct U64 {
    static PyObject* read(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
  };
  static PyGetSetDef defs[] = {
      py::field<NDSchedulerClass, &NDSchedulerRecord::n_workers, U64>("n_workers", "Worker count for the pools"),
      py::field<NDSchedulerClass, &NDSchedulerRecord::mode, Str>(
          "mode", "Execution mode: 'sequential', 'thread', or 'process'"),
      py::field<NDSchedulerClass, &NDSchedulerRecord::memoize_enabled, Bool>("memoize_enabled",
                                                                             "Memoization enabled flag"),
      {}};
  return defs;
}

void NDSchedulerClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<NDSchedulerClass, &make>));
  s.push_back(py::slot<Py_tp_repr, NDSchedulerClass, &scheduler_repr>());
}

PyGetSetDef* NDRecurClass::getset() {
  static PyGetSetDef defs[] = {py::field<NDRecurClass, &NDRecurRecord::mode, py::kind::Str>(
                                   "mode", "Execution mode: 'sequential', 'threads', or 'processes'"),
                               {}};
  return defs;
}

void NDRecurClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<NDRecurClass, &make_recur>));
  s.push_back(py::slot<Py_tp_repr, NDRecurClass, &recur_repr>());
  s.push_back(py::call_slot<NDRecurClass, py::method_sig<NDRecurClass, "__call__(value)">, &recur_call,
                            py::Borrow::None>());
}

using namespace reg;

// Returns the scheduler kept on `ctx`, or builds one from its settings and stores it there, so
// later runs share its memo and pools. A missing attribute and None both lead to building; any
// other lookup error is passed on.
Evaluated nd_scheduler_of(PyObject* ctx) {
  Owned s = Owned::steal(PyObject_GetAttr(ctx, names().nd_scheduler));
  if (s && s.get() != Py_None) return s;
  if (!s && !PyErr_ExceptionMatches(PyExc_AttributeError)) return py::err();
  PyErr_Clear();
  auto read = [&](PyObject* name, PyObject* fallback) -> Evaluated {
    Owned v = Owned::steal(PyObject_GetAttr(ctx, name));
    if (v) return v;
    if (!discard()) return py::err();
    return Owned::steal(fallback);
  };
  // The fallback 0 is not the final count: the constructor replaces it with the number of CPUs.
  auto workers = read(names().nd_workers, PyLong_FromLong(0));
  if (!workers) return py::err();
  auto mode = read(names().nd_mode, py::new_str("sequential"));
  if (!mode) return py::err();
  auto memo = read(names().nd_memoize, Py_NewRef(Py_False));
  if (!memo) return py::err();
  PyTypeObject* cls = NDSchedulerType::type_object();
  if (!cls) return py::err();
  // Built by calling the type, so the arguments go through the same conversions in `make` as a
  // call from Python.
  Owned sched = Owned::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(cls), workers->get(),
                                                          mode->get(), memo->get(), nullptr));
  if (!sched || PyObject_SetAttr(ctx, names().nd_scheduler, sched.get()) < 0) return py::err();
  return sched;
}

Evaluated run_on_scheduler(PyObject* ctx, PyObject* seed, PyObject* fn) {
  auto sched = nd_scheduler_of(ctx);
  if (!sched) return py::err();
  // Taken from the scheduler and not from `ctx`, so a `set_mode` made after the scheduler was
  // built is respected.
  Owned mode = Owned::steal(PyObject_GetAttr(sched->get(), names().mode));
  if (!mode) return py::err();
  // `ctx` may carry an object of another kind as its scheduler, so the type of its mode is not
  // taken for granted.
  if (!PyUnicode_Check(mode.get())) return not_instance(mode.get(), "str");
  auto text = utf8(mode.get());
  if (!text) return py::err();
  // Text other than "process" and "thread" selects sequential execution.
  const char* method = *text == "process" ? "execute_process" : *text == "thread" ? "execute_thread" : "execute_sync";
  return steal(PyObject_CallMethod(sched->get(), method, "OO", seed, fn));
}


}  // namespace ombrel
