#include "engine/src/debug/session.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/debug/callback.hpp"
#include "engine/src/debug/console.hpp"
#include "engine/src/debug/program.hpp"
#include "engine/src/vm/classes/classes.hpp"

namespace ombrel::debug {

namespace {

using py::Args;
using py::Owned;
using py::Result;

constexpr std::string_view STATE_NAMES[] = {"idle", "running", "paused", "finished", "error"};
enum State : std::uint8_t { Idle, Running, PausedState, FinishedState, ErrorState };

struct SessionRecord {
  std::string source;
  std::unordered_set<std::uint32_t> breakpoint_lines;
  std::uint8_t state = Idle;
  CommandChannel::Sender command_sender;
  EventChannel::Receiver event_receiver;
  std::thread thread;
  // Runs replaced by a later start: they finish on their own and are
  // joined when the session goes, so none runs on into shutdown.
  std::vector<std::thread> earlier;
  Owned vm, sourcemap, ombrel_globals;
  Owned code;  // the compiled program, whose line tables place runtime breakpoints
  std::optional<Paused> last_pause;

  std::vector<Owned> earlier_vms;

  SessionRecord() = default;
  SessionRecord(SessionRecord&&) = default;
  ~SessionRecord();
};

// Sessions with a program thread. At exit their programs are stopped and
// joined before the interpreter finalizes: a program thread that wakes up
// during finalization could not take the interpreter lock back.
std::mutex live_mutex;
std::set<SessionRecord*> live;

SessionRecord::~SessionRecord() {
  {
    std::lock_guard lock(live_mutex);
    live.erase(this);
  }
  // A paused program continues without further stops once the command
  // channel is closed; wait for it with the interpreter lock released.
  command_sender.close();
  join_released(thread);
  for (std::thread& t : earlier) join_released(t);
}

void interrupt(const Owned& vm) {
  if (vm && VMType::check(vm.get())) VMType::record(vm.get()).state->interrupt->store(true);
}

// Registered with atexit: aborts every live run (at a pause, or at the
// VM's next interrupt poll) and joins its thread.
PyObject* stop_live_sessions(PyObject*, PyObject*) {
  std::vector<SessionRecord*> sessions;
  {
    std::lock_guard lock(live_mutex);
    sessions.assign(live.begin(), live.end());
  }
  for (SessionRecord* r : sessions) {
    r->command_sender.close(/*aborted=*/true);
    interrupt(r->vm);
    for (const Owned& vm : r->earlier_vms) interrupt(vm);
    join_released(r->thread);
    for (std::thread& t : r->earlier) join_released(t);
  }
  return py::none();
}

PyMethodDef stop_def = {"_stop_debug_sessions", &stop_live_sessions, METH_NOARGS, nullptr};

int register_exit_hook() {
  Owned fn = Owned::steal(PyCFunction_New(&stop_def, nullptr));
  if (!fn) return -1;
  Owned atexit = Owned::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  Owned registered = Owned::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  return registered ? 0 : -1;
}

struct DebugSessionClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::DebugSession);
  using Record = SessionRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using SessionType = py::Class<DebugSessionClass>;

constexpr std::string_view new_params[] = {"source_text"};
constexpr py::Sig new_sig{"DebugSession.__new__", new_params, 1};
Result<SessionRecord> make(const Args& a) {
  auto source = py::noted(py::to_string(a[0]), "source_text");
  if (!source) return py::err();
  SessionRecord r;
  r.source = std::move(*source);
  return r;
}

constexpr std::string_view line_params[] = {"line"};
constexpr py::Sig add_sig{"DebugSession.add_breakpoint", line_params, 1};
constexpr py::Sig remove_sig{"DebugSession.remove_breakpoint", line_params, 1};
constexpr py::Sig add_rt_sig{"DebugSession.add_runtime_breakpoint", line_params, 1};
constexpr py::Sig remove_rt_sig{"DebugSession.remove_runtime_breakpoint", line_params, 1};

PyObject* add_breakpoint(SessionRecord& r, PyObject*, const Args& a) {
  auto line = py::noted(py::to_u32(a[0]), "line");
  if (!line) return nullptr;
  r.breakpoint_lines.insert(*line);
  return py::none();
}

PyObject* remove_breakpoint(SessionRecord& r, PyObject*, const Args& a) {
  auto line = py::noted(py::to_u32(a[0]), "line");
  if (!line) return nullptr;
  r.breakpoint_lines.erase(*line);
  return py::none();
}

// Runtime breakpoints take effect in the running program: the VM's set has
// its own lock, so this works while the program holds the VM.
template <bool Add>
PyObject* runtime_breakpoint(const SessionRecord& r, PyObject*, const Args& a) {
  auto line = py::noted(py::to_u32(a[0]), "line");
  if (!line) return nullptr;
  if (!r.vm || !r.sourcemap || !r.code) return py::none();
  auto offsets = breakpoint_offsets(r.source, r.code.get(), {*line});
  if (!offsets) return nullptr;
  for (std::uint32_t off : *offsets) {
    Owned done = Owned::steal(
        PyObject_CallMethod(r.vm.get(), Add ? "add_debug_breakpoint" : "remove_debug_breakpoint", "I", off));
    if (!done) return nullptr;
  }
  return py::none();
}

constexpr std::string_view start_params[] = {"ombrel"};
constexpr py::Sig start_sig{"DebugSession.start", start_params, 1};
PyObject* start(SessionRecord& r, PyObject*, const Args& a) {
  std::vector<std::uint32_t> lines(r.breakpoint_lines.begin(), r.breakpoint_lines.end());
  auto prepared = prepare_program(a[0], r.source, "<input>", lines, &r.ombrel_globals);
  if (!prepared) return nullptr;
  auto [commands_out, commands_in] = CommandChannel::make();
  auto [events_out, events_in] = EventChannel::make();
  Owned callback = Owned::steal(new_debug_callback(std::move(commands_in), events_out, r.source, "<input>"));
  if (!callback) return nullptr;
  if (!install(prepared->vm.get(), callback.get(), prepared->offsets)) return nullptr;
  r.command_sender = std::move(commands_out);
  r.event_receiver = std::move(events_in);
  if (r.vm) r.earlier_vms.push_back(std::move(r.vm));
  r.vm = prepared->vm;
  r.code = prepared->compiled;
  Owned sourcemap = Owned::steal(new_python_source_map(r.source));
  if (!sourcemap) return nullptr;
  r.sourcemap = std::move(sourcemap);
  r.state = Running;
  std::thread t = spawn_debug_thread(std::move(events_out), std::move(prepared->executor), std::move(prepared->code));
  if (r.thread.joinable()) r.earlier.push_back(std::move(r.thread));
  r.thread = std::move(t);
  std::lock_guard lock(live_mutex);
  live.insert(&r);
  return py::none();
}

constexpr std::string_view action_params[] = {"action"};
constexpr py::Sig send_sig{"DebugSession.send_command", action_params, 1};
PyObject* send_command(const SessionRecord& r, PyObject*, const Args& a) {
  auto word = py::noted(py::to_string(a[0]), "action");
  if (!word) return nullptr;
  std::uint8_t code = Continue;
  if (*word == "s" || *word == "step" || *word == "step_into") code = StepInto;
  else if (*word == "n" || *word == "next" || *word == "step_over") code = StepOver;
  else if (*word == "o" || *word == "out" || *word == "step_out") code = StepOut;
  if (!r.command_sender) return py::none();
  if (!r.command_sender.send(code)) return py::raise(PyExc_RuntimeError, "Debug session channel closed"), nullptr;
  return py::none();
}

PyObject* pairs_list(const auto& pairs) {
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [name, value] : pairs) {
    Owned item;
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>)
      item = Owned::steal(Py_BuildValue("(s#s#)", name.data(), Py_ssize_t(name.size()), value.data(),
                                        Py_ssize_t(value.size())));
    else
      item = Owned::steal(Py_BuildValue("(s#I)", name.data(), Py_ssize_t(name.size()), unsigned(value)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

constexpr std::string_view wait_params[] = {"timeout"};
constexpr py::Sig wait_sig{"DebugSession.wait_for_event", wait_params, 0};
PyObject* wait_for_event(SessionRecord& r, PyObject*, const Args& a) {
  std::optional<double> seconds;
  if (a[0] && a[0] != Py_None) {
    double s = PyFloat_AsDouble(a[0]);
    if (s == -1.0 && PyErr_Occurred()) return py::noted(Result<int>(py::err()), "timeout"), nullptr;
    seconds = s;
  }
  if (!r.event_receiver) return py::none();
  std::chrono::nanoseconds wait = std::chrono::seconds(300);
  if (seconds) {
    if (*seconds < 0) py::fault("cannot convert float seconds to Duration: value is negative");
    if (!std::isfinite(*seconds) || *seconds >= 18446744073709551616.0)
      py::fault("cannot convert float seconds to Duration: value is either too big or NaN");
    double ns = std::round(*seconds * 1e9);
    wait = ns >= 9.2e18 ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(std::int64_t(ns));
  }
  std::optional<DebugEvent> event;
  std::optional<RecvStatus> got = recv_interruptible<DebugEvent>(r.event_receiver, deadline_after(wait), event);
  if (!got) {
    // Ctrl-C while waiting ends the run as well: it stops at its pause or
    // at its next interrupt poll, and its thread is gone before the
    // KeyboardInterrupt reaches the caller.
    PyObject* pending = PyErr_GetRaisedException();
    r.command_sender.close(/*aborted=*/true);
    interrupt(r.vm);
    join_released(r.thread);
    r.event_receiver = EventChannel::Receiver();
    r.state = ErrorState;
    PyErr_SetRaisedException(pending);
    return nullptr;
  }
  if (*got != RecvStatus::Value) return py::none();
  if (auto* p = std::get_if<Paused>(&*event)) {
    r.last_pause = std::move(*p);
    r.state = PausedState;
    const Paused& l = *r.last_pause;
    Owned locals = Owned::steal(pairs_list(l.locals));
    Owned stack = Owned::steal(pairs_list(l.call_stack));
    if (!locals || !stack) return nullptr;
    return Py_BuildValue("(s(KKOs#OIO))", "paused", (unsigned long long)l.line, (unsigned long long)l.col,
                         locals.get(), l.snippet.data(), Py_ssize_t(l.snippet.size()), stack.get(),
                         unsigned(l.start_byte), l.locals_dict.get());
  }
  if (auto* f = std::get_if<Finished>(&*event)) {
    r.state = FinishedState;
    return Py_BuildValue("(sO)", "finished", f->result.get());
  }
  const Error& e = std::get<Error>(*event);
  r.state = ErrorState;
  return Py_BuildValue("(ss#)", "error", e.message.data(), Py_ssize_t(e.message.size()));
}

template <auto Field>
PyObject* get_object(const SessionRecord& r, PyObject*) {
  const Owned& o = r.*Field;
  return o ? o.new_ref() : py::none();
}

PyObject* get_locals_py(const SessionRecord& r, PyObject*) {
  return r.last_pause ? r.last_pause->locals_dict.new_ref() : py::none();
}

template <class F>
PyGetSetDef property(const char* name, F) {
  return {name,
          [](PyObject* self, void*) -> PyObject* {
            return py::detail::guarded([&]() -> PyObject* {
              return py::detail::with_borrow<DebugSessionClass, py::Borrow::Shared>(
                  self, [](const SessionRecord& r) -> PyObject* { return F{}(r); });
            });
          },
          nullptr, nullptr, nullptr};
}

// A field of the last pause, None before the first.
template <class F>
PyObject* of_pause(const SessionRecord& r, F f) {
  return r.last_pause ? f(*r.last_pause) : py::none();
}

}  // namespace

PyMethodDef* DebugSessionClass::methods() {
  using B = py::Borrow;
  using C = DebugSessionClass;
  static PyMethodDef defs[] = {
      py::def<C, add_sig, &add_breakpoint, B::Exclusive>("add_breakpoint", "add_breakpoint($self, line)\n--\n\n"),
      py::def<C, remove_sig, &remove_breakpoint, B::Exclusive>("remove_breakpoint",
                                                              "remove_breakpoint($self, line)\n--\n\n"),
      py::def<C, start_sig, &start, B::Exclusive>(
          "start", "start($self, ombrel)\n--\n\nStart the debug session. Spawns a background thread for VM execution."),
      py::def<C, send_sig, &send_command>("send_command",
                                          "send_command($self, action)\n--\n\nSend a debug action to the paused VM."),
      py::def<C, wait_sig, &wait_for_event, B::Exclusive>(
          "wait_for_event",
          "wait_for_event($self, timeout=None)\n--\n\nWait for the next debug event.\n\nReturns (\"paused\", (line, "
          "col, locals_repr, snippet, call_stack, start_byte, locals_py)),\n(\"finished\", result) or (\"error\", "
          "message); None when nothing arrives\nwithin the time-out (300 seconds by default) or the run is gone."),
      py::def_noargs<C, &get_locals_py>(
          "get_last_pause_locals_py",
          "get_last_pause_locals_py($self)\n--\n\nReturn the Python dict of locals from the last pause."),
      py::def_noargs<C, &get_object<&SessionRecord::sourcemap>>(
          "get_sourcemap", "get_sourcemap($self)\n--\n\nReturn the sourcemap PyObject for dynamic breakpoints."),
      py::def_noargs<C, &get_object<&SessionRecord::vm>>(
          "get_vm", "get_vm($self)\n--\n\nReturn the inner VM PyObject for dynamic breakpoints."),
      py::def_noargs<C, &get_object<&SessionRecord::ombrel_globals>>(
          "get_ombrel_globals", "get_ombrel_globals($self)\n--\n\nReturn the ombrel globals PyObject for eval."),
      py::def<C, add_rt_sig, &runtime_breakpoint<true>>(
          "add_runtime_breakpoint",
          "add_runtime_breakpoint($self, line)\n--\n\nAdd a breakpoint at runtime (while paused)."),
      py::def<C, remove_rt_sig, &runtime_breakpoint<false>>(
          "remove_runtime_breakpoint",
          "remove_runtime_breakpoint($self, line)\n--\n\nRemove a breakpoint at runtime (while paused)."),
      {}};
  return defs;
}

PyGetSetDef* DebugSessionClass::getset() {
  struct StateName {
    PyObject* operator()(const SessionRecord& r) const { return py::new_str(STATE_NAMES[r.state]); }
  };
  struct Line {
    PyObject* operator()(const SessionRecord& r) const {
      return of_pause(r, [](const Paused& p) { return PyLong_FromUnsignedLongLong(p.line); });
    }
  };
  struct Col {
    PyObject* operator()(const SessionRecord& r) const {
      return of_pause(r, [](const Paused& p) { return PyLong_FromUnsignedLongLong(p.col); });
    }
  };
  struct StartByte {
    PyObject* operator()(const SessionRecord& r) const {
      return of_pause(r, [](const Paused& p) { return PyLong_FromUnsignedLong(p.start_byte); });
    }
  };
  struct Snippet {
    PyObject* operator()(const SessionRecord& r) const {
      return of_pause(r, [](const Paused& p) { return py::new_str(p.snippet); });
    }
  };
  struct Locals {
    PyObject* operator()(const SessionRecord& r) const {
      return of_pause(r, [](const Paused& p) { return pairs_list(p.locals); });
    }
  };
  struct Stack {
    PyObject* operator()(const SessionRecord& r) const {
      return of_pause(r, [](const Paused& p) { return pairs_list(p.call_stack); });
    }
  };
  static PyGetSetDef defs[] = {
      property("state", StateName{}),
      property("last_pause_line", Line{}),
      property("last_pause_col", Col{}),
      property("last_pause_start_byte", StartByte{}),
      property("last_pause_snippet", Snippet{}),
      property("last_pause_locals_repr", Locals{}),
      property("last_pause_call_stack", Stack{}),
      {}};
  return defs;
}

void DebugSessionClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<DebugSessionClass, new_sig, &make>));
}

int register_debug_classes(PyObject* module) {
  if (register_exit_hook() < 0) return -1;
  if (SessionType::add_to_module(module) < 0) return -1;
  if (add_debug_callback_class(module) < 0) return -1;
  return add_run_debugger(module);
}

}  // namespace ombrel::debug
