/*
 * Gives Python a DebugSession object that runs a program on a background thread and steers it from
 * the calling thread. start prepares the program, joins the two sides with a command channel and
 * an event channel, and launches the thread; the caller then alternates wait_for_event, which
 * records the pause or the end in the session, with send_command, which answers a pause. Sessions
 * that have started a thread are listed in `live`, so an atexit hook can abort and join their runs
 * before the interpreter finalizes.
 */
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
#include "engine/src/binding/property.hpp"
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

// Indexed by State, so both lists must keep the same order.
constexpr std::string_view STATE_NAMES[] = {"idle", "running", "paused", "finished", "error"};
enum State : std::uint8_t { Idle, Running, PausedState, FinishedState, ErrorState };

struct SessionRecord {
  std::string source;
  std::unordered_set<std::uint32_t> breakpoint_lines;
  // Changed only by start and wait_for_event. It tells the last event received, not what the
  // thread is doing: after send_command it still reads "paused" until the next event is fetched.
  std::uint8_t state = Idle;
  CommandChannel::Sender command_sender;
  EventChannel::Receiver event_receiver;
  std::thread thread;
  // Runs replaced by a later start: they finish on their own and are
  // joined when the session goes, so none runs on into shutdown.
  std::vector<std::thread> earlier;
  Owned vm, sourcemap, ombrel_globals;
  Owned code;  // the compiled program, whose line tables place runtime breakpoints
  // Kept when the program finishes or is started again, until another pause replaces it.
  std::optional<Paused> last_pause;

  // The VMs of the replaced runs, kept so that the exit hook can interrupt those programs too.
  std::vector<Owned> earlier_vms;

  SessionRecord() = default;
  // Needed because the declared destructor suppresses the implicit move, and make returns the
  // record by value. Once start has put its address into `live`, a record must stay where it is.
  SessionRecord(SessionRecord&&) = default;
  ~SessionRecord();
};

// Sessions with a program thread. At exit their programs are stopped and
// joined before the interpreter finalizes: a program thread that wakes up
// during finalization could not take the interpreter lock back.
std::mutex live_mutex;
std::set<SessionRecord*> live;

// Leaves `live` first, so that the exit hook no longer picks up this record. Expects the
// interpreter lock to be held, since join_released gives it up and takes it back.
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

// Only sets the flag that the VM polls; the run may go on for a while, so callers join the thread
// afterwards. A null handle or an object of another type is ignored.
void interrupt(const Owned& vm) {
  if (vm && VMType::check(vm.get())) VMType::record(vm.get()).state->interrupt->store(true);
}

// Registered with atexit: aborts every live run (at a pause, or at the
// VM's next interrupt poll) and joins its thread.
PyObject* stop_live_sessions(PyObject*, PyObject*) {
  // The pointers are copied so that the mutex is not held during the joins, which let other Python
  // threads run; start and the destructor lock it as well.
  std::vector<SessionRecord*> sessions;
  {
    std::lock_guard lock(live_mutex);
    sessions.assign(live.begin(), live.end());
  }
  for (SessionRecord* r : sessions) {
    // Both signals go out before the first join: the closed channel wakes a program that waits at
    // a pause, the flag reaches one that is executing. Joining earlier could wait for a program
    // that never ends by itself.
    r->command_sender.close(/*aborted=*/true);
    interrupt(r->vm);
    for (const Owned& vm : r->earlier_vms) interrupt(vm);
    join_released(r->thread);
    for (std::thread& t : r->earlier) join_released(t);
  }
  return py::none();
}

// Static because the function object keeps a pointer to this definition for as long as it lives.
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

// Only stores the text. Parsing waits for start, so a syntax error shows up there and not in the
// constructor.
Result<SessionRecord> make(const Args& a) {
  auto source = a.as<std::string>(0);
  if (!source) return py::err();
  SessionRecord r;
  r.source = std::move(*source);
  return r;
}

// Only remembers the line for the next start; a program already running is reached through
// runtime_breakpoint. Whether the source has such a line is not checked here, and adding it twice
// has no further effect.
PyObject* add_breakpoint(SessionRecord& r, PyObject*, const Args& a) {
  auto line = a.as<std::uint32_t>(0);
  if (!line) return nullptr;
  r.breakpoint_lines.insert(*line);
  return py::none();
}

// Removing a line that was never added does nothing.
PyObject* remove_breakpoint(SessionRecord& r, PyObject*, const Args& a) {
  auto line = a.as<std::uint32_t>(0);
  if (!line) return nullptr;
  r.breakpoint_lines.erase(*line);
  return py::none();
}

// Runtime breakpoints take effect in the running program: the VM's set has
// its own lock, so this works while the program holds the VM.
template <bool Add>
PyObject* runtime_breakpoint(const SessionRecord& r, PyObject*, const Args& a) {
  auto line = a.as<std::uint32_t>(0);
  if (!line) return nullptr;
  // Before the first start there is no VM to change, and the call returns None without an error.
  // The line is not stored in breakpoint_lines either, so a later start does not know about it.
  if (!r.vm || !r.sourcemap || !r.code) return py::none();
  // Adding and removing derive the offsets in the same way from the same code, so a removal hits
  // exactly the offsets that the addition set.
  auto offsets = breakpoint_offsets(r.source, r.code.get(), {*line});
  if (!offsets) return nullptr;
  for (std::uint32_t off : *offsets) {
    Owned done = Owned::steal(
        PyObject_CallMethod(r.vm.get(), Add ? "add_debug_breakpoint" : "remove_debug_breakpoint", "I", off));
    if (!done) return nullptr;
  }
  return py::none();
}

// Can be called again on the same session: the new run takes over the channels, the VM and the
// thread slot, while the replaced thread and VM move to the `earlier` lists. Until the command
// sender is replaced, a failure leaves the previous run attached, though ombrel_globals may
// already be the new ones.
PyObject* start(SessionRecord& r, PyObject*, const Args& a) {
  std::vector<std::uint32_t> lines(r.breakpoint_lines.begin(), r.breakpoint_lines.end());
  auto prepared = prepare_program(a[0], r.source, "<input>", lines, &r.ombrel_globals);
  if (!prepared) return nullptr;
  auto [commands_out, commands_in] = CommandChannel::make();
  auto [events_out, events_in] = EventChannel::make();
  // The callback owns the receiving end of the commands and gets the event sender as well, which
  // is passed on to the program thread below. Pauses and the final event thus arrive through one
  // receiver.
  Owned callback = Owned::steal(new_debug_callback(std::move(commands_in), events_out, r.source, "<input>"));
  if (!callback) return nullptr;
  // Callback and breakpoints must be on the VM before the thread starts, or the program could run
  // past its first stops.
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
  // Assigning to a std::thread that is still joinable terminates the process, so the old one is
  // moved away first.
  if (r.thread.joinable()) r.earlier.push_back(std::move(r.thread));
  r.thread = std::move(t);
  std::lock_guard lock(live_mutex);
  // Inserting the same address again on a restart changes nothing; the destructor takes it out.
  live.insert(&r);
  return py::none();
}

PyObject* send_command(const SessionRecord& r, PyObject*, const Args& a) {
  auto word = a.as<std::string>(0);
  if (!word) return nullptr;
  // Words not listed below, including misspelt ones, mean Continue. "n" gives StepOver, "foo"
  // gives Continue.
  std::uint8_t code = Continue;
  if (*word == "s" || *word == "step" || *word == "step_into") code = StepInto;
  else if (*word == "n" || *word == "next" || *word == "step_over") code = StepOver;
  else if (*word == "o" || *word == "out" || *word == "step_out") code = StepOut;
  // Without a started run there is no sender, and the command is dropped silently. A send that
  // fails on an existing channel raises RuntimeError instead.
  if (!r.command_sender) return py::none();
  if (!r.command_sender.send(code)) return py::raise(PyExc_RuntimeError, "Debug session channel closed"), nullptr;
  return py::none();
}

// Builds a new list of tuples: text values become (str, str) for the locals, numbers become (str,
// int) for the call stack. Returns null with the Python error set on failure.
PyObject* pairs_list(const auto& pairs) {
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [name, value] : pairs) {
    Owned item;
    // Chosen at compile time because the two value types need different format codes and
    // arguments.
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>)
      item = Owned::steal(Py_BuildValue("(s#s#)", name.data(), Py_ssize_t(name.size()), value.data(),
                                        Py_ssize_t(value.size())));
    else
      item = Owned::steal(Py_BuildValue("(s#I)", name.data(), Py_ssize_t(name.size()), unsigned(value)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* wait_for_event(SessionRecord& r, PyObject*, const Args& a) {
  // Two layers: an empty result is a failed conversion, while an empty optional inside it means no
  // time-out was given, which keeps the 300 seconds.
  auto timeout = a.opt<double>(0);
  if (!timeout) return nullptr;
  std::optional<double> seconds = *timeout;
  if (!r.event_receiver) return py::none();
  std::chrono::nanoseconds wait = std::chrono::seconds(300);
  if (seconds) {
    // Negative values, minus infinity among them, are caught here. NaN compares false and falls
    // through to the finiteness test.
    if (*seconds < 0) py::fault("cannot convert float seconds to Duration: value is negative");
    if (!std::isfinite(*seconds) || *seconds >= 18446744073709551616.0)
      py::fault("cannot convert float seconds to Duration: value is either too big or NaN");
    double ns = std::round(*seconds * 1e9);
    // Casting a double beyond the int64 range is undefined, so values near the limit saturate.
    // 0.25 seconds become 250000000 ns; 1e10 seconds would be 1e19 ns and become the maximum,
    // which deadline_after turns into the latest time point.
    wait = ns >= 9.2e18 ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(std::int64_t(ns));
  }
  std::optional<DebugEvent> event;
  // An empty `got` means that a signal handler raised. Otherwise the status tells whether `event`
  // was filled.
  std::optional<RecvStatus> got = recv_interruptible<DebugEvent>(r.event_receiver, deadline_after(wait), event);
  if (!got) {
    // Ctrl-C while waiting ends the run as well: it stops at its pause or
    // at its next interrupt poll, and its thread is gone before the
    // KeyboardInterrupt reaches the caller.
    PyObject* pending = PyErr_GetRaisedException();
    r.command_sender.close(/*aborted=*/true);
    interrupt(r.vm);
    join_released(r.thread);
    // An empty receiver makes later calls return None at once, until start supplies a new one.
    r.event_receiver = EventChannel::Receiver();
    r.state = ErrorState;
    PyErr_SetRaisedException(pending);
    return nullptr;
  }
  // A time-out and a closed channel look the same to the caller, and the session's state stays as
  // it was.
  if (*got != RecvStatus::Value) return py::none();
  if (auto* p = std::get_if<Paused>(&*event)) {
    // Moved into the session before the reply is built, so the getters can still read the pause
    // after this call returns.
    r.last_pause = std::move(*p);
    r.state = PausedState;
    const Paused& l = *r.last_pause;
    Owned locals = Owned::steal(pairs_list(l.locals));
    Owned stack = Owned::steal(pairs_list(l.call_stack));
    if (!locals || !stack) return nullptr;
    // `O` adds a reference and does not copy: the dict in the reply is the same object that
    // get_last_pause_locals_py returns, so changes made to one are seen in the other.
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

// One getter for the record's object handles, picked by member pointer; it returns a new
// reference, or None while the handle is empty.
template <auto Field>
PyObject* get_object(const SessionRecord& r, PyObject*) {
  const Owned& o = r.*Field;
  return o ? o.new_ref() : py::none();
}

PyObject* get_locals_py(const SessionRecord& r, PyObject*) {
  return r.last_pause ? r.last_pause->locals_dict.new_ref() : py::none();
}

// A field of the last pause, None before the first.
template <auto Read>
PyObject* of_pause(const SessionRecord& r, PyObject*) {
  return r.last_pause ? Read(*r.last_pause) : py::none();
}

PyObject* state_name(const SessionRecord& r, PyObject*) { return py::new_str(STATE_NAMES[r.state]); }

}  // namespace

PyMethodDef* DebugSessionClass::methods() {
  using B = py::Borrow;
  using C = DebugSessionClass;
  // Methods that change the record ask for the exclusive borrow; the others take it as const and
  // use the default. The table is static because the type refers to it, and the empty entry ends
  // it.
  static PyMethodDef defs[] = {
      py::method<C, "add_breakpoint(line)", &add_breakpoint, B::Exclusive>(),
      py::method<C, "remove_breakpoint(line)", &remove_breakpoint, B::Exclusive>(),
      py::method<C, "start(ombrel)", &start, B::Exclusive>(
          "Start the debug session. Spawns a background thread for VM execution."),
      py::method<C, "send_command(action)", &send_command>("Send a debug action to the paused VM."),
      py::method<C, "wait_for_event(timeout=None)", &wait_for_event, B::Exclusive>(
          "Wait for the next debug event.\n\nReturns (\"paused\", (line, col, locals_repr, snippet, "
          "call_stack, start_byte, locals_py)),\n(\"finished\", result) or (\"error\", message); None when "
          "nothing arrives\nwithin the time-out (300 seconds by default) or the run is gone."),
      py::method<C, "get_last_pause_locals_py()", &get_locals_py>(
          "Return the Python dict of locals from the last pause."),
      py::method<C, "get_sourcemap()", &get_object<&SessionRecord::sourcemap>>(
          "Return the sourcemap PyObject for dynamic breakpoints."),
      py::method<C, "get_vm()", &get_object<&SessionRecord::vm>>(
          "Return the inner VM PyObject for dynamic breakpoints."),
      py::method<C, "get_ombrel_globals()", &get_object<&SessionRecord::ombrel_globals>>(
          "Return the ombrel globals PyObject for eval."),
      py::method<C, "add_runtime_breakpoint(line)", &runtime_breakpoint<true>>(
          "Add a breakpoint at runtime (while paused)."),
      py::method<C, "remove_runtime_breakpoint(line)", &runtime_breakpoint<false>>(
          "Remove a breakpoint at runtime (while paused)."),
      {}};
  return defs;
}

PyGetSetDef* DebugSessionClass::getset() {
  using C = DebugSessionClass;
  static PyGetSetDef defs[] = {
      py::computed<C, &state_name>("state"),
      py::computed<C, &of_pause<[](const Paused& p) { return PyLong_FromUnsignedLongLong(p.line); }>>(
          "last_pause_line"),
      py::computed<C, &of_pause<[](const Paused& p) { return PyLong_FromUnsignedLongLong(p.col); }>>(
          "last_pause_col"),
      py::computed<C, &of_pause<[](const Paused& p) { return PyLong_FromUnsignedLong(p.start_byte); }>>(
          "last_pause_start_byte"),
      py::computed<C, &of_pause<[](const Paused& p) { return py::new_str(p.snippet); }>>(
          "last_pause_snippet"),
      py::computed<C, &of_pause<[](const Paused& p) { return pairs_list(p.locals); }>>(
          "last_pause_locals_repr"),
      py::computed<C, &of_pause<[](const Paused& p) { return pairs_list(p.call_stack); }>>(
          "last_pause_call_stack"),
      {}};
  return defs;
}

void DebugSessionClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<DebugSessionClass, &make>));
}

// The exit hook is registered first, so the session type is not added to the module when that
// fails. The first failing step returns -1 and skips the rest.
int register_debug_classes(PyObject* module) {
  if (register_exit_hook() < 0) return -1;
  if (SessionType::add_to_module(module) < 0) return -1;
  if (add_debug_callback_class(module) < 0) return -1;
  return add_run_debugger(module);
}

}  // namespace ombrel::debug
