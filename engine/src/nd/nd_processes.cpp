#include "engine/src/nd/nd_processes.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "engine/src/value/value.hpp"
#include "engine/src/vm/classes/classes.hpp"
#include "engine/src/nd/worker_parts.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "vm/src/nd/shared_workers.hpp"

namespace ombrel {

using py::Owned;

namespace {

std::unexpected<VmError> fail(VmError e) { return std::unexpected(std::move(e)); }

Owned attr_of_module(const char* module, const char* attr) {
  Owned m = Owned::steal(PyImport_ImportModule(module));
  return m ? Owned::steal(PyObject_GetAttrString(m.get(), attr)) : Owned();
}

// Every item frozen, or none when one cannot be. An item the function may
// change (a struct instance it may set a field of) stays here: a copy
// elsewhere would take changes the program never sees.
std::optional<std::vector<FrozenValue>> freeze_all(const std::vector<Owned>& items, bool may_mutate) {
  std::vector<FrozenValue> out;
  out.reserve(items.size());
  for (const Owned& item : items) {
    auto v = Value::from_py(item.get());
    if (!v) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (may_mutate && is_mutable_container(*v)) {
      release(*v);
      return std::nullopt;
    }
    auto frozen = v->to_frozen();
    release(*v);
    if (!frozen) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.push_back(std::move(*frozen));
  }
  return out;
}

// What every process starts with: Python's builtins and the language's own
// globals. A function reading them needs nothing sent.
bool is_default_global(const std::string& name, Value value) {
  static constexpr std::string_view LANGUAGE[] = {"fold", "reduce", "jit", "pure", "cached", "META", "ND", "RUNTIME",
                                                  "import", "True", "False", "None"};
  for (std::string_view n : LANGUAGE)
    if (n == name) return true;
  if (name.starts_with("__ombrel_")) return true;
  Owned mine = Owned::steal(value.to_py());
  // The runner's `exit`, which every worker binds as well.
  if (name == "exit") {
    Owned runners = attr_of_module("ombrel", "exit");
    PyErr_Clear();
    if (mine && mine.get() == runners.get()) return true;
  }
  Owned builtins = Owned::steal(PyImport_ImportModule("builtins"));
  Owned theirs = builtins ? Owned::steal(PyObject_GetAttrString(builtins.get(), name.c_str())) : Owned();
  PyErr_Clear();
  return mine && mine.get() == theirs.get();
}

struct GlobalReads {
  bool crosses = true;   // every one read is frozen or a default
  bool any = false;      // the function reads a global of the program
  std::string blocker;   // the first that cannot cross
  // Modules read: (name, module name), imported again by the worker.
  std::vector<std::pair<std::string, std::string>> modules;
};

// The name under which a module that an `import` of Python's modules gave
// (its namespace object, or the module itself) is imported again elsewhere;
// nothing for any other value. A package of source files has no entry in
// Python's table of modules under its name, and does not cross.
std::optional<std::string> module_name(Value value) {
  Owned o = Owned::steal(value.to_py());
  std::string name;
  if (o && PyModule_Check(o.get())) {
    if (const char* n = PyModule_GetName(o.get())) name = n;
  } else if (o && std::string_view(Py_TYPE(o.get())->tp_name) == "ombrel._engine.ModuleNamespace") {
    // Its name shows only in its repr: "<ModuleNamespace 'NAME' [...]>".
    Owned repr = Owned::steal(PyObject_Repr(o.get()));
    const char* text = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
    constexpr std::string_view HEAD = "<ModuleNamespace '";
    std::string_view t = text ? text : "";
    if (t.starts_with(HEAD)) {
      t.remove_prefix(HEAD.size());
      if (auto end = t.find("' ["); end != std::string_view::npos) name = t.substr(0, end);
    }
  }
  PyErr_Clear();
  if (name.empty()) return std::nullopt;
  Owned key = Owned::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
  Owned loaded = key ? Owned::steal(PyImport_GetModule(key.get())) : Owned();
  PyErr_Clear();
  if (!loaded) return std::nullopt;
  return name;
}

// The program's globals the function reads go with it as captured pairs;
// the function's own name, which it calls itself by, is bound in the task.
GlobalReads add_global_reads(FrozenFunction& parts, const GlobalsRef& globals, PyObject* function) {
  GlobalReads out;
  if (!globals) return out;
  std::sort(parts.global_reads.begin(), parts.global_reads.end());
  parts.global_reads.erase(std::unique(parts.global_reads.begin(), parts.global_reads.end()), parts.global_reads.end());
  for (const std::string& name : parts.global_reads) {
    bool shadowed = std::find(parts.params.begin(), parts.params.end(), name) != parts.params.end();
    for (const auto& c : parts.captured) shadowed = shadowed || c.first == name;
    if (shadowed) continue;
    std::optional<Value> v = globals->get(name);
    if (!v || is_default_global(name, *v)) continue;
    if ((parts.self_name.empty() || parts.self_name == name) && is_function_itself(*v, function)) {
      parts.self_name = name;
      continue;
    }
    out.any = true;
    // A container the code may change stays here: a copy elsewhere would
    // take changes the program never sees.
    std::optional<FrozenValue> frozen;
    if (!parts.may_mutate || !is_mutable_container(*v)) frozen = v->to_frozen();
    if (!frozen) {
      if (auto module = module_name(*v)) {
        out.modules.emplace_back(name, std::move(*module));
        continue;
      }
      out.crosses = false;
      out.blocker = name;
      return out;
    }
    parts.captured.emplace_back(name, std::move(*frozen));
  }
  return out;
}

enum class Outcome { Done, CannotServe };

// N for a worker's reply to an item that called `exit(N)`.
std::optional<int32_t> exit_request(std::string_view text) {
  constexpr std::string_view HEAD = "worker error: exit(";
  if (!text.starts_with(HEAD) || !text.ends_with(")")) return std::nullopt;
  std::string_view digits = text.substr(HEAD.size(), text.size() - HEAD.size() - 1);
  int32_t code = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return code;
}

// Says once per process, on standard error, that process mode runs an
// operation in this process after all: the user chose other processes, and
// the run is slower, or its items see this process, without them.
void note_running_here(const std::string& why) {
  static bool said = false;
  if (said) return;
  said = true;
  std::string line = fmt::format("ND process mode: {}; its items run in this process\n", why);
  PySys_FormatStderr("%s", line.c_str());
}

// Workers run on this process's interpreter (the launcher of the worker
// program takes it from here), whatever else PATH offers.
std::vector<std::string> worker_environment() {
  PyObject* executable = PySys_GetObject("executable");  // borrowed
  const char* path = executable && PyUnicode_Check(executable) ? PyUnicode_AsUTF8(executable) : nullptr;
  if (!path) PyErr_Clear();
  if (!path || !*path) return {};
  return {fmt::format("OMBREL_PYTHON_BIN={}", path)};
}

// The workers are told to go, and waited for, among the callbacks Python
// runs as it finishes: also when it then ends itself with a signal (after
// an unhandled Ctrl-C), and when the runner ends a program early. Left to
// the parent-death signal, they would die only after the program.
void end_workers_at_exit() {
  static bool registered = false;
  if (registered) return;
  static PyMethodDef def = {"_end_nd_workers",
                            [](PyObject*, PyObject*) -> PyObject* {
                              SharedWorkers::process().end();
                              Py_RETURN_NONE;
                            },
                            METH_NOARGS, nullptr};
  Owned function = Owned::steal(PyCFunction_New(&def, nullptr));
  Owned atexit = function ? Owned::steal(PyImport_ImportModule("atexit")) : Owned();
  Owned done = atexit ? Owned::steal(PyObject_CallMethod(atexit.get(), "register", "O", function.get())) : Owned();
  if (!done) {
    PyErr_Clear();
    return;
  }
  registered = true;
}

// The batch on the worker processes. `CannotServe` sends the operation to
// the Python pool; an interruption is the operation's error.
std::expected<std::pair<Outcome, Owned>, VmError> on_workers(const std::vector<Owned>& items,
                                                             std::optional<FrozenFunction> parts, WorkerPoolSlot& slot,
                                                             long long workers) {
  auto cannot = [] { return std::pair{Outcome::CannotServe, Owned()}; };
  if (!parts) return cannot();
  auto args = freeze_all(items, parts->may_mutate);
  if (!args) return cannot();
  // The Python process pool serves when there is no worker program: the
  // items still run in other processes.
  auto program = find_worker_program();
  if (!program) return cannot();
  auto interrupted = [] { return PyErr_CheckSignals() < 0; };
  SharedWorkers& shared = SharedWorkers::process();
  if (!slot.hold) slot.hold = shared.hold();
  auto pool = shared.lease(*slot.hold, *program, worker_count(workers), worker_environment(), interrupted);
  if (!pool) {
    if (pool.error().kind == LeaseFailure::Kind::Interrupted) return fail(vm_error_from_pyerr());
    if (pool.error().first) {
      std::string line = fmt::format("ND process mode: the worker program {} did not start: {}\n", *program,
                                     pool.error().text);
      PySys_FormatStderr("%s", line.c_str());
    }
    return cannot();
  }
  end_workers_at_exit();
  if (!parts->self_name.empty()) {
    parts->body = self_binding_body(parts->body, parts->self_name, parts->params);
    if (parts->body.empty()) return cannot();
  }
  WorkerFunction fn{std::move(parts->body), std::move(parts->captured), std::move(parts->params)};
  Owned list = Owned::steal(PyList_New(Py_ssize_t(args->size())));
  if (!list) return fail(runtime_error_from_pyerr());
  // Each result becomes its Python object as it arrives; the list's empty
  // slots are safe to drop if the batch fails.
  auto into_list = [&](std::size_t i, FrozenValue&& frozen) {
    auto v = Value::from_frozen(frozen);
    if (!v) {
      std::move(v.error()).restore();
      return false;
    }
    PyObject* o = v->to_py();
    release(*v);
    if (!o) return false;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), o);
    return true;
  };
  auto r = (*pool)->run_batch_into(fn, *args, into_list, interrupted);
  if (!r) {
    // An item that called `exit` ends the program here as it would have.
    if (auto code = exit_request(r.error().text)) return fail(VmError::exit(*code));
    if (!r.error().stopped) return cannot();
    if (r.error().text == "interrupted") return fail(vm_error_from_pyerr());
    return fail(runtime_error_from_pyerr());
  }
  return std::pair{Outcome::Done, std::move(list)};
}

// Holds Ctrl-C back on this thread while the Python pool may start
// processes (making the pool, a submission): they begin with it blocked.
// It is this process's to handle, by ending the pool, and one still
// starting up would report it instead. It comes through when let go.
class CtrlCHeld {
 public:
  CtrlCHeld() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &saved_);
  }
  ~CtrlCHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  CtrlCHeld(const CtrlCHeld&) = delete;

 private:
  sigset_t saved_;
};

// The texts of this process's code for the places of an error that came
// from a pool process, which name theirs only: the function's own text, or
// that of a function it holds, by name. A place whose text is not found
// here stands nowhere.
void find_texts_here(VmError& e, PyObject* function) {
  if (!e.places) return;
  std::vector<SourceRef> texts;
  auto collect = [&](auto& self, const CodeObject& code) -> void {
    if (code.source && std::find(texts.begin(), texts.end(), code.source) == texts.end()) texts.push_back(code.source);
    for (const CodeRef& inner : nested_codes(code)) self(self, *inner);
  };
  if (auto callee = vm_callee_of(function)) collect(collect, *callee->code);
  auto places = std::make_shared<std::vector<ErrorPlace>>(*e.places);
  for (ErrorPlace& p : *places) {
    if (!p.source || !p.source->text.empty()) continue;
    auto found = std::find_if(texts.begin(), texts.end(), [&](const SourceRef& t) { return t->name == p.source->name; });
    if (found != texts.end()) {
      p.source = *found;
    } else {
      p.source.reset();
      p.start_byte = ErrorPlace::NOWHERE;
    }
  }
  e.places = std::move(places);
}

// Ends the Python pools of `slot` whose processes have gone (all of them,
// waiting for the rest, when `wait`): their reaping threads joined, their
// pipes closed. Called with the interpreter lock held; an error pending
// stays pending.
void finish_python_pools(WorkerPoolSlot& slot, bool wait) {
  if (slot.python_pools.empty()) return;
  PyObject* pending = PyErr_GetRaisedException();
  Owned finish = attr_of_module("ombrel.nd", "_finish_pool");
  std::erase_if(slot.python_pools, [&](const Owned& left) {
    Owned done = finish ? Owned::steal(PyObject_CallFunctionObjArgs(finish.get(), left.get(), wait ? Py_True : Py_False,
                                                                     nullptr))
                        : Owned();
    if (!done) {
      PyErr_Clear();
      return wait;
    }
    return done.get() == Py_True;
  });
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

// The operation on a Python process pool of `count` processes made for this
// call. Empty when something cannot cross (then it runs here).
std::expected<Owned, VmError> on_python_pool(const std::vector<Owned>& items, PyObject* function, bool recursion,
                                             std::size_t count, WorkerPoolSlot& slot) {
  Owned dumps = attr_of_module("pickle", "dumps");
  if (!dumps) return fail(runtime_error_from_pyerr());
  // The function goes pickled here, on this thread: the pool's own threads
  // must not make or drop objects bound to this one.
  Owned pickled = Owned::steal(PyObject_CallOneArg(dumps.get(), function));
  if (!pickled) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return fail(vm_error_from_pyerr());
    PyErr_Clear();
    return Owned();
  }
  // Each item pickled here, with the program's functions in it sent by
  // place (`_send`): one that comes back in a result is the function itself.
  Owned send = attr_of_module("ombrel.nd", "_send");
  Owned arrived = send ? attr_of_module("ombrel.nd", "_arrived") : Owned();
  if (!arrived) return fail(runtime_error_from_pyerr());
  std::vector<Owned> sent_items, sent_functions;
  sent_items.reserve(items.size());
  sent_functions.reserve(items.size());
  for (const Owned& item : items) {
    Owned pair = Owned::steal(PyObject_CallOneArg(send.get(), item.get()));
    if (!pair || !PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return fail(vm_error_from_pyerr());
      PyErr_Clear();
      return Owned();
    }
    sent_items.push_back(Owned::borrow(PyTuple_GET_ITEM(pair.get(), 0)));
    sent_functions.push_back(Owned::borrow(PyTuple_GET_ITEM(pair.get(), 1)));
  }

  Owned job = attr_of_module("ombrel.nd", recursion ? "_worker_recursion_item" : "_worker_map_item");
  Owned init = job ? attr_of_module("ombrel.nd", "_worker_init") : Owned();
  Owned stays = init ? attr_of_module("ombrel.nd", "_RunHere") : Owned();
  Owned end = stays ? attr_of_module("ombrel.nd", "_end_pool") : Owned();
  Owned leftovers_of = end ? attr_of_module("ombrel.nd", "_leftovers") : Owned();
  Owned mp = leftovers_of ? Owned::steal(PyImport_ImportModule("multiprocessing")) : Owned();
  Owned ctx = mp ? Owned::steal(PyObject_CallMethod(mp.get(), "get_context", "s", "spawn")) : Owned();
  Owned cls = ctx ? attr_of_module("concurrent.futures", "ProcessPoolExecutor") : Owned();
  Owned kwargs = cls ? Owned::steal(PyDict_New()) : Owned();
  Owned processes = kwargs ? Owned::steal(PyLong_FromSize_t(count)) : Owned();
  if (!processes || PyDict_SetItemString(kwargs.get(), "mp_context", ctx.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "initializer", init.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "max_workers", processes.get()) < 0)
    return fail(runtime_error_from_pyerr());
  Owned no_args = Owned::steal(PyTuple_New(0));
  Owned executor;
  if (no_args) {
    CtrlCHeld held;
    executor = Owned::steal(PyObject_Call(cls.get(), no_args.get(), kwargs.get()));
  }
  if (!executor) return fail(runtime_error_from_pyerr());
  finish_python_pools(slot, false);
  // What of the pool still runs after it is told to go ends with the host.
  auto keep_leftovers = [&] {
    if (Owned left = Owned::steal(PyObject_CallOneArg(leftovers_of.get(), executor.get())))
      slot.python_pools.push_back(std::move(left));
    else
      PyErr_Clear();
  };

  std::vector<PyObject*> raw;
  raw.reserve(sent_items.size());
  for (const Owned& item : sent_items) raw.push_back(item.get());
  auto results = collect_future_results(raw, recursion ? "~~" : "~>", [&](PyObject* item) -> HostResult<Owned> {
    CtrlCHeld held;
    Owned future = Owned::steal(PyObject_CallMethod(executor.get(), "submit", "OOO", job.get(), item, pickled.get()));
    if (!future) return fail(runtime_error_from_pyerr());
    return future;
  });
  if (!results) {
    // The pool ends at once; the error stays the operation's.
    PyObject* pending = PyErr_GetRaisedException();
    keep_leftovers();
    Owned ended = end ? Owned::steal(PyObject_CallOneArg(end.get(), executor.get())) : Owned();
    if (!ended) PyErr_Clear();
    PyErr_SetRaisedException(pending);
    find_texts_here(results.error(), function);
    return std::unexpected(std::move(results.error()));
  }
  keep_leftovers();
  Owned done = Owned::steal(PyObject_CallMethod(executor.get(), "shutdown", "O", Py_False));
  if (!done) return fail(runtime_error_from_pyerr());
  // A result that could not come back was left in its process: run it all here.
  PyObject* list = results->get();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    int here = PyObject_IsInstance(PyList_GET_ITEM(list, i), stays.get());
    if (here < 0) return fail(runtime_error_from_pyerr());
    if (here) return Owned();
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* value = PyObject_CallFunctionObjArgs(arrived.get(), PyList_GET_ITEM(list, i),
                                                   sent_functions[size_t(i)].get(), nullptr);
    if (!value) return fail(runtime_error_from_pyerr());
    PyList_SetItem(list, i, value);
  }
  return std::move(*results);
}

}  // namespace

void end_process_work(WorkerPoolSlot& slot) {
  if (!slot.python_pools.empty() && !Py_IsFinalizing()) finish_python_pools(slot, true);
  slot.python_pools.clear();
  if (!slot.hold) return;
  // The workers no other host uses are told to go and waited for: other
  // threads run meanwhile.
  std::shared_ptr<WorkerHold> hold = std::move(slot.hold);
  if (PyGILState_Check()) {
    Py_BEGIN_ALLOW_THREADS;
    hold.reset();
    Py_END_ALLOW_THREADS;
  }
}

HostResult<Owned> run_nd_items_in_processes(
    const std::vector<Owned>& items, PyObject* function, bool recursion, WorkerPoolSlot& slot, long long workers,
    const GlobalsRef& globals, const std::function<HostResult<Owned>(const std::vector<Owned>&)>& run_here) {
  std::optional<FrozenFunction> parts = extract_vm_function(function);
  if (PyErr_Occurred()) PyErr_Clear();
  GlobalReads reads;
  if (parts) reads = add_global_reads(*parts, globals, function);
  // A function of the VM whose closure or globals cannot be frozen would
  // miss them in another process.
  if (!parts && VMFunctionType::check(function)) {
    note_running_here("the function's closure cannot be sent to a worker process");
    return run_here(items);
  }
  if (!reads.crosses) {
    note_running_here(fmt::format("`{}` cannot be sent to a worker process", reads.blocker));
    return run_here(items);
  }
  if (parts && !parts->type_with_methods.empty()) {
    note_running_here(fmt::format("`{}`, declared in the function, has methods that do not come back from another "
                                  "process",
                                  parts->type_with_methods));
    return run_here(items);
  }
  if (parts && !reads.modules.empty()) {
    parts->body = module_binding_body(parts->body, reads.modules);
    if (parts->body.empty()) parts.reset();
  }
  auto served = on_workers(items, std::move(parts), slot, workers);
  if (!served) return std::unexpected(std::move(served.error()));
  if (served->first == Outcome::Done) return std::move(served->second);
  // A Python pool's process has none of the program's globals.
  if (reads.any) return run_here(items);
  auto pool = on_python_pool(items, function, recursion, worker_count(workers), slot);
  if (!pool) return std::unexpected(std::move(pool.error()));
  if (*pool) return std::move(*pool);
  note_running_here("the function or its items cannot be sent to another process");
  return run_here(items);
}

}  // namespace ombrel
