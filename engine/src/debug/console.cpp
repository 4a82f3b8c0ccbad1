#include "engine/src/debug/console.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/src/support/unicode_space.hpp"
#include "core/src/support/utf8.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/debug/callback.hpp"
#include "engine/src/debug/program.hpp"
#include "engine/src/binding/function_docs.hpp"
#include "engine/src/vm/classes/classes.hpp"
#include "tools/src/debugger/commands.hpp"
#include "tools/src/debugger/texts.hpp"
#include "tools/src/repl/repl_helpers.hpp"
#include "tools/src/sourcemap/source_map.hpp"

namespace ombrel::debug {

namespace {

using py::Args;
using py::Owned;
using K = DebugCommandKind;

// Everything the console writes goes to standard error, unbuffered.
void out(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0)
    py::fault("failed printing to stderr");
}

// One line from standard input, its line feed kept; nothing at the end of
// input, on a read failure or for a line that is not UTF-8. A read that a
// signal cut short (Ctrl-C at the prompt) also gives nothing, and sets
// `signalled`: the caller runs the signal handlers and reads again.
std::optional<std::string> read_line(bool* signalled = nullptr) {
  char* buf = nullptr;
  std::size_t cap = 0;
  flockfile(stdin);
  errno = 0;
  ssize_t n = getline(&buf, &cap, stdin);
  bool cut = n < 0 && errno == EINTR && ferror(stdin);
  if (cut) clearerr(stdin);
  funlockfile(stdin);
  if (signalled) *signalled = cut;
  std::optional<std::string> line;
  if (n > 0) line.emplace(buf, std::size_t(n));
  std::free(buf);
  if (line && !is_valid_utf8(*line)) line.reset();
  return line;
}

std::string_view trim(std::string_view s) {
  s = s.substr(leading_space(s));
  return s.substr(0, trimmed_end(s));
}

struct ConsoleState {
  EventChannel::Receiver events;
  CommandChannel::Sender commands;
  std::string source;
  std::string filename;
  Owned vm;
  Owned sourcemap;
  Owned globals;
  Owned compiled;
  PyThreadState* saved = nullptr;  // while the console runs without the interpreter lock
  Owned interrupted;               // the exception of a signal handler that ended the session

  template <class F>
  auto with_lock(F&& f) {
    PyEval_RestoreThread(saved);
    saved = nullptr;
    struct Release {
      PyThreadState*& s;
      ~Release() { s = PyEval_SaveThread(); }
    } release{saved};
    return f();
  }
};

// Where the run's error arose, as the runner shows it: the file and line,
// then the numbered line with a caret; empty when the VM recorded no place.
// The error may have arisen in another file than the program's (a function
// of an imported module). Lock held; the program's thread has ended its run.
std::string error_place_text(ConsoleState& st) {
  if (!VMType::check(st.vm.get())) return {};
  auto vm = VMType::try_borrow(st.vm.get());
  if (!vm) {
    PyErr_Clear();
    return {};
  }
  const std::optional<LastErrorContext>& ctx = (*vm)->state->last_error;
  if (!ctx) return {};
  const ErrorPlace* at = nullptr;
  if (ctx->places)
    for (const ErrorPlace& p : *ctx->places)
      if (p.start_byte != ErrorPlace::NOWHERE) at = &p;
  uint32_t start = at ? at->start_byte : ctx->start_byte;
  SourceMap map(at && at->source ? at->source->text : st.source, at && at->source ? at->source->name : st.filename);
  std::string snippet = map.clipped_snippet(start, std::uint64_t(start) + 1, 0);
  if (snippet.empty()) return {};
  return fmt::format("  {}, line {}:\n{}\n", shown_file_name(map.filename()), map.byte_to_line_col(start).first,
                     snippet);
}

// A fresh package object whose globals hold the program's globals, then the
// pause's locals over them. Lock held.
std::variant<Owned, std::string> make_eval_instance(PyObject* globals, PyObject* locals) {
  Owned cls = Owned::steal(py::import_attr("ombrel", "Ombrel"));
  Owned inst = cls ? Owned::steal(PyObject_CallNoArgs(cls.get())) : Owned();
  Owned context = inst ? Owned::steal(PyObject_GetAttrString(inst.get(), "context")) : Owned();
  Owned ns = context ? Owned::steal(PyObject_GetAttrString(context.get(), "globals")) : Owned();
  if (ns) {
    for (PyObject* seed : {globals, locals}) {
      Owned done = Owned::steal(PyObject_CallMethod(ns.get(), "update", "O", seed));
      if (!done) return take_exception_text();
    }
    return inst;
  }
  return take_exception_text();
}

// The repr text of the entry's value, or the error text. Lock held.
std::pair<bool, std::string> evaluate_expression(PyObject* inst, std::string_view text) {
  Owned parsed = Owned::steal(PyObject_CallMethod(inst, "parse", "s#", text.data(), Py_ssize_t(text.size())));
  Owned value = parsed ? Owned::steal(PyObject_CallMethod(inst, "execute", nullptr)) : Owned();
  Owned repr = value ? Owned::steal(PyObject_Repr(value.get())) : Owned();
  if (repr) {
    if (auto s = py::to_string(repr.get())) return {true, *s};
  }
  return {false, take_exception_text()};
}

// Sets or removes the breakpoints of a line in the running program (the
// VM's set has its own lock); a failure installs nothing. Lock held.
void change_breakpoint(ConsoleState& st, std::uint32_t line, bool add) {
  auto offsets = breakpoint_offsets(st.source, st.compiled.get(), {line});
  if (offsets) {
    for (std::uint32_t off : *offsets) {
      Owned done = Owned::steal(
          PyObject_CallMethod(st.vm.get(), add ? "add_debug_breakpoint" : "remove_debug_breakpoint", "I", off));
      if (!done) break;
    }
  }
  PyErr_Clear();
  out(fmt::format("Breakpoint {} at line {}\n", add ? "set" : "removed", line));
}

// A pause's snippet, named by its file when that is not the program's (a
// function of an imported module).
std::string pause_snippet(const Paused& p, std::string snippet) {
  if (!p.source || snippet.empty()) return snippet;
  return shown_file_name(p.source->name) + ":\n" + snippet;
}

// The map of the text a pause or a call site lies in: `source`, or the
// program's own.
SourceMap map_of(const ConsoleState& st, const SourceRef& source) {
  return source ? SourceMap(source->text, source->name) : SourceMap(st.source, st.filename);
}

void show_list(const ConsoleState& st, const Paused& p) {
  SourceMap map = map_of(st, p.source);
  std::string snippet = pause_snippet(p, map.clipped_snippet(p.start_byte, std::uint64_t(p.start_byte) + 1, 5));
  if (snippet.empty()) return out("  (no source available)\n");
  for (std::string_view l : snippet_lines(snippet)) out(fmt::format("  {}\n", l));
}

void show_backtrace(const ConsoleState& st, const Paused& p) {
  std::vector<BacktraceFrame> frames;
  for (size_t i = p.call_stack.size(); i-- > 0;) {
    const SourceRef& site = i < p.call_sources.size() ? p.call_sources[i] : SourceRef();
    frames.push_back({p.call_stack[i].first, map_of(st, site).byte_to_line_col(p.call_stack[i].second).first,
                      site ? shown_file_name(site->name) : std::string()});
  }
  out(debug_file_backtrace_text(frames) + "\n");
}

// The commands that only look, shared by the prompt and the REPL mode.
bool show(const ConsoleState& st, const Paused& p, K kind) {
  switch (kind) {
    case K::Vars: out(debug_vars_text(p.locals) + "\n"); return true;
    case K::List: show_list(st, p); return true;
    case K::Backtrace: show_backtrace(st, p); return true;
    case K::Help: out(debug_help_text() + "\n"); return true;
    default: return false;
  }
}

std::uint8_t action_of(K kind) { return std::uint8_t(kind) + 1; }  // Continue..StepOut -> 1..4

// Runs Python's signal handlers; true when one raised (Ctrl-C), whose
// exception is kept in `st.interrupted`. Lock held.
bool signal_raised(ConsoleState& st) {
  if (PyErr_CheckSignals() == 0) return false;
  st.interrupted = Owned::steal(PyErr_GetRaisedException());
  return true;
}

struct Answer {
  enum { Action, Quit, Prompt, Interrupt } what;
  std::uint8_t action = 0;
};

// The REPL mode of one pause; it holds the interpreter lock throughout.
Answer repl_mode(ConsoleState& st, const Paused& p) {
  out("Entering REPL (type /exit or empty line to return to debugger)\n");
  Answer answer{Answer::Prompt};
  st.with_lock([&] {
    auto made = make_eval_instance(st.globals.get(), p.locals_dict.get());
    if (auto* error = std::get_if<std::string>(&made)) {
      out(fmt::format("  Error initializing REPL: {}\n", *error));
      return;
    }
    Owned inst = std::get<Owned>(std::move(made));
    flockfile(stdin);
    struct Unlock {
      ~Unlock() { funlockfile(stdin); }
    } unlock;
    for (;;) {
      out(fmt::format("(repl:L{}) => ", p.line));
      bool signalled = false;
      auto line = read_line(&signalled);
      if (signalled) {
        if (signal_raised(st)) {
          answer = {Answer::Interrupt};
          return;
        }
        continue;
      }
      if (!line) {
        out("\n");
        return;
      }
      std::string_view first = trim(*line);
      if (first.empty() || first == "/exit") return;
      std::string text = *line;
      while (should_continue_multiline(text)) {
        out("... ");
        auto more = read_line();
        if (!more) break;
        text += *more;
      }
      std::string entry = preprocess_multiline(trim(text));
      ParsedDebugCommand cmd = parse_debug_command(entry);
      switch (cmd.kind) {
        case K::Continue:
        case K::StepInto:
        case K::StepOver:
        case K::StepOut: answer = {Answer::Action, action_of(cmd.kind)}; return;
        case K::Break:
        case K::RemoveBreak: change_breakpoint(st, cmd.arg_int, cmd.kind == K::Break); break;
        case K::Print: {
          auto [ok, value] = evaluate_expression(inst.get(), cmd.arg_str);
          out(fmt::format("  {} {}\n", ok ? "=" : "Error:", value));
          break;
        }
        case K::Repl: out("Already in REPL mode.\n"); break;
        case K::Quit: out("Aborting.\n"); answer = {Answer::Quit}; return;
        case K::Repeat: break;
        case K::Unknown: {
          auto [ok, value] = evaluate_expression(inst.get(), entry);
          if (!ok) out(fmt::format("  Error: {}\n", value));
          else if (value != "None") out(fmt::format("  {}\n", value));
          break;
        }
        default: show(st, p, cmd.kind); break;
      }
    }
  });
  if (answer.what == Answer::Prompt) out("Leaving REPL, back to debugger.\n");
  return answer;
}

// The prompt of one pause, until an action answers it or the user quits.
Answer prompt(ConsoleState& st, const Paused& p, std::uint8_t last_action) {
  for (;;) {
    out(fmt::format("\r(ombrel-dbg:L{}) > ", p.line));
    bool signalled = false;
    auto line = read_line(&signalled);
    if (signalled) {
      if (st.with_lock([&] { return signal_raised(st); })) return {Answer::Interrupt};
      continue;
    }
    if (!line) {
      out("\n");
      return {Answer::Action, 0};  // continue, leaving last_action as it is
    }
    ParsedDebugCommand cmd = parse_debug_command(trim(*line));
    switch (cmd.kind) {
      case K::Continue:
      case K::StepInto:
      case K::StepOver:
      case K::StepOut: return {Answer::Action, action_of(cmd.kind)};
      case K::Repeat: return {Answer::Action, last_action};
      case K::Break:
      case K::RemoveBreak:
        st.with_lock([&] { change_breakpoint(st, cmd.arg_int, cmd.kind == K::Break); });
        break;
      case K::Print: {
        auto [ok, value] = st.with_lock([&]() -> std::pair<bool, std::string> {
          auto made = make_eval_instance(st.globals.get(), p.locals_dict.get());
          if (auto* error = std::get_if<std::string>(&made)) return {false, *error};
          return evaluate_expression(std::get<Owned>(made).get(), cmd.arg_str);
        });
        out(fmt::format("  {} {}\n", ok ? "=" : "Error:", value));
        break;
      }
      case K::Repl: {
        Answer a = repl_mode(st, p);
        if (a.what != Answer::Prompt) return a;
        break;
      }
      case K::Quit: out("Aborting.\n"); return {Answer::Quit};
      case K::Unknown: out(debug_unknown_command_text(cmd.arg_str) + "\n"); break;
      default: show(st, p, cmd.kind); break;
    }
  }
}

struct Ended {
  int status = 0;
  bool quit = false;
  bool interrupted = false;  // Ctrl-C: the exception waits in `ConsoleState::interrupted`
};

// The console loop; runs without the interpreter lock. Returns the result
// and whether the user quit or pressed Ctrl-C.
Ended console_loop(ConsoleState& st) {
  out(debug_header_text() + "\n");
  std::uint8_t last_action = StepInto;
  for (;;) {
    std::optional<DebugEvent> event;
    // A program running without a pause is stopped by Ctrl-C too: the
    // signal handlers run between short waits.
    RecvStatus s = st.events.recv_until(deadline_after(SIGNAL_SLICE), event);
    if (s == RecvStatus::Timeout) {
      if (st.with_lock([&] { return signal_raised(st); })) return {0, false, true};
      continue;
    }
    if (s != RecvStatus::Value) return {0, false};
    if (auto* f = std::get_if<Finished>(&*event)) {
      std::string text = st.with_lock([&] {
        Owned repr = Owned::steal(PyObject_Repr(f->result.get()));
        auto s = repr ? py::to_string(repr.get()) : py::Result<std::string>(py::err());
        PyErr_Clear();
        event.reset();  // the result is released with the lock held
        return s ? *s : std::string("???");
      });
      out(fmt::format("\nExecution finished. Result: {}\n", text));
      return {0, false};
    }
    if (auto* e = std::get_if<Error>(&*event)) {
      std::string place = st.with_lock([&] { return error_place_text(st); });
      out(fmt::format("\nExecution error: {}\n{}", e->message, place));
      return {1, false};
    }
    const Paused& p = std::get<Paused>(*event);
    out(debug_pause_text(p.line, p.col, pause_snippet(p, p.snippet)) + "\n");
    Answer a = prompt(st, p, last_action);
    if (a.what == Answer::Quit) return {0, true};
    if (a.what == Answer::Interrupt) {
      st.with_lock([&] { event.reset(); });
      return {0, false, true};
    }
    if (a.action == 0) {
      st.commands.send(Continue);
    } else {
      st.commands.send(a.action);
      last_action = a.action;
    }
    st.with_lock([&] { event.reset(); });
  }
}

PyObject* run_debugger(PyObject*, const Args& a) {
  auto source = a.as<std::string>(0);
  if (!source) return nullptr;
  std::vector<std::uint32_t> lines;
  {
    auto breakpoints = a.as<py::SequenceArg>(1);
    if (!breakpoints) return nullptr;
    Owned fast = Owned::steal(PySequence_Fast(*breakpoints, "breakpoints"));
    if (!fast) return a.note(1), nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      auto line = a.noted(1, py::to_u32(PySequence_Fast_GET_ITEM(fast.get(), i)));
      if (!line) return nullptr;
      lines.push_back(*line);
    }
  }
  for (int i : {2, 3})
    if (a[i] && !PyBool_Check(a[i])) return a.wrong_type(i, "bool"), nullptr;
  auto filename_arg = a.opt<std::string>(5);
  if (!filename_arg) return nullptr;
  std::optional<std::string> filename = std::move(*filename_arg);
  Owned ombrel;
  if (a[4] && a[4] != Py_None) {
    ombrel = Owned::borrow(a[4]);
  } else {
    Owned cls = Owned::steal(py::import_attr("ombrel", "Ombrel"));
    if (!cls) return nullptr;
    ombrel = Owned::steal(PyObject_CallNoArgs(cls.get()));
    if (!ombrel) return nullptr;
  }
  // The package object's mode is given back whatever happens.
  Owned saved_mode = Owned::steal(PyObject_GetAttrString(ombrel.get(), "vm_mode"));
  if (!saved_mode || !PyUnicode_Check(saved_mode.get())) saved_mode = Owned::steal(py::new_str("on"));
  PyErr_Clear();
  struct Restore {
    PyObject* o;
    PyObject* mode;
    ~Restore() {
      PyObject* pending = PyErr_GetRaisedException();
      if (PyObject_SetAttrString(o, "vm_mode", mode) < 0) PyErr_Clear();
      PyErr_SetRaisedException(pending);
    }
  } restore{ombrel.get(), saved_mode.get()};

  std::string name = filename.value_or("<input>");
  auto prepared = prepare_program(ombrel.get(), *source, name, lines);
  if (!prepared) return nullptr;
  if (filename) {
    Owned meta = Owned::steal(PyObject_CallMethod(prepared->globals.get(), "get", "s", "META"));
    if (meta && meta.get() != Py_None) {
      Owned text = Owned::steal(py::new_str(*filename));
      PyObject_SetAttrString(meta.get(), "file", text.get());
    }
    PyErr_Clear();
  }
  auto [commands_out, commands_in] = CommandChannel::make();
  auto [events_out, events_in] = EventChannel::make();
  Owned callback = Owned::steal(new_debug_callback(std::move(commands_in), events_out, *source, name));
  if (!callback) return nullptr;
  if (!install(prepared->vm.get(), callback.get(), prepared->offsets)) return nullptr;
  callback = Owned();
  Owned sourcemap = Owned::steal(new_python_source_map(*source));
  if (!sourcemap) return nullptr;
  ConsoleState st{std::move(events_in), std::move(commands_out), *source, name, prepared->vm, std::move(sourcemap),
                  prepared->globals, prepared->compiled, nullptr, Owned()};
  std::thread program = spawn_debug_thread(std::move(events_out), std::move(prepared->executor),
                                           std::move(prepared->code));
  st.saved = PyEval_SaveThread();
  Ended ended;
  try {
    ended = console_loop(st);
  } catch (...) {
    // Even a console that failed lets the program go and waits for it.
    st.commands.close(true);
    st.events.close();
    PyEval_RestoreThread(st.saved);
    join_released(program);
    throw;
  }
  // Quitting ends the run at its pause: the waiting callback sees the
  // channel closed as aborted and interrupts the program. Ctrl-C does the
  // same, and stops a program that runs without pausing at its next
  // interrupt poll; the KeyboardInterrupt then reaches the caller.
  st.commands.close(ended.quit || ended.interrupted);
  st.events.close();
  PyEval_RestoreThread(st.saved);
  if (ended.interrupted && VMType::check(st.vm.get())) VMType::record(st.vm.get()).state->interrupt->store(true);
  join_released(program);
  if (ended.interrupted) {
    PyErr_SetRaisedException(st.interrupted.release());
    return nullptr;
  }
  return PyLong_FromLong(ended.status);
}

PyMethodDef def = py::function<docs::run_debugger, &run_debugger>();

}  // namespace

int add_run_debugger(PyObject* module) { return py::add_function(module, &def); }

}  // namespace ombrel::debug
