/*
 * Turns one VM pause into a message for the front end and the front end's reply into the call's
 * return value. A call first builds a complete Paused from the arguments, then sends it, then
 * blocks on the command channel until a code, a closed channel or the last timeout ends the wait.
 * The reply goes back to the VM as a Python int, or as KeyboardInterrupt when the channel was
 * closed as aborted. The program's source map lives as long as the callback object and is read
 * under its mutex.
 */
#include "engine/src/debug/callback.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "tools/src/sourcemap/source_map.hpp"

namespace ombrel::debug {

namespace {

using py::Owned;

// A mutex can be neither copied nor moved, so this is built in place and held by shared_ptr, which
// leaves CallbackRecord movable.
struct LockedMap {
  LockedMap(std::string source, std::string filename) : map(std::move(source), std::move(filename)) {}
  std::mutex mutex;
  SourceMap map;
};

// Holds the program's ends of both channels, so destroying the callback object drops them and the
// other side can notice.
struct CallbackRecord {
  CommandChannel::Receiver commands;
  EventChannel::Sender events;
  std::shared_ptr<LockedMap> source;
};

bool write_stderr(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stderr) == text.size() && std::fflush(stderr) == 0;
}

// Steps before the send: any failure raises to the VM with nothing sent.
py::Result<Paused> build_pause(const CallbackRecord& r, const py::Args& a) {
  auto start = a.as<std::uint32_t>(0);
  if (!start) return py::err();
  auto locals = a.as<py::DictArg>(1);
  if (!locals) return py::err();
  auto stack = a.as<py::ListArg>(2);
  if (!stack) return py::err();
  Paused p;
  p.start_byte = *start;
  // The VM tells which text the pause and its callers stand in: a function
  // of an imported module has its own.
  if (const PauseTexts* texts = current_pause_texts()) {
    std::lock_guard lock(r.source->mutex);
    // A text counts as the program's own when the reference is null or both name and text match.
    // Comparing the text too keeps apart two sources that share a name such as "<input>".
    auto own = [&](const SourceRef& s) {
      return !s || (s->name == r.source->map.filename() && s->text == r.source->map.source());
    };
    if (!own(texts->here)) p.source = texts->here;
    // An own call site is stored as an empty reference rather than left out, because the backtrace
    // reads call_sources by the same index as call_stack. Sites (own, other, own) become (empty,
    // other, empty).
    for (const SourceRef& s : texts->call_sites) p.call_sources.push_back(own(s) ? SourceRef() : s);
  }
  if (p.source) {
    SourceMap map(p.source->text, p.source->name);
    std::tie(p.line, p.col) = map.byte_to_line_col(*start);
    // The end offset is widened before adding 1: a start of 4294967295 gives 4294967296, where
    // 32-bit arithmetic would wrap to 0.
    p.snippet = map.clipped_snippet(*start, std::uint64_t(*start) + 1, 2);
  } else {
    std::lock_guard lock(r.source->mutex);
    std::tie(p.line, p.col) = r.source->map.byte_to_line_col(*start);
    p.snippet = r.source->map.clipped_snippet(*start, std::uint64_t(*start) + 1, 2);
  }
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(*locals, &pos, &key, &value)) {
    auto name = py::to_string(key);
    if (!name) return py::err();
    Owned text = Owned::steal(PyObject_Repr(value));
    if (!text) return py::err();
    auto repr = py::to_string(text.get());
    if (!repr) return py::err();
    p.locals.emplace_back(std::move(*name), std::move(*repr));
  }
  std::stable_sort(p.locals.begin(), p.locals.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // The copy is shallow: names rebound later do not show in it, but mutable values are still
  // shared with the running program.
  p.locals_dict = Owned::steal(PyDict_Copy(*locals));
  if (!p.locals_dict) return py::err();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(*stack); ++i) {
    Owned item = Owned::borrow(PyList_GET_ITEM(*stack, i));
    if (!PyTuple_Check(item.get())) return (void)py::detail::downcast_error(item.get(), "tuple"), py::err();
    // PySequence_GetItem checks bounds, so a tuple that is too short raises IndexError here
    // instead of being read past its end.
    Owned name = Owned::steal(PySequence_GetItem(item.get(), 0));
    if (!name) return py::err();
    auto n = py::to_string(name.get());
    if (!n) return py::err();
    Owned at = Owned::steal(PySequence_GetItem(item.get(), 1));
    if (!at) return py::err();
    auto b = py::to_u32(at.get());
    if (!b) return py::err();
    p.call_stack.emplace_back(std::move(*n), *b);
  }
  return p;
}

PyObject* callback_call(const CallbackRecord& r, PyObject*, const py::Args& a) {
  auto pause = build_pause(r, a);
  if (!pause) return nullptr;
  r.events.send(std::move(*pause));  // nobody listening: the pause goes unreported
  WaitOutcome w = wait_for_action(r.commands, CALLBACK_ATTEMPTS, CALLBACK_ATTEMPT);
  if (w.aborted) {
    // The front end quit: end the run at this pause.
    PyErr_SetString(PyExc_KeyboardInterrupt, "debugger quit");
    return nullptr;
  }
  return PyLong_FromLong(w.action);
}

struct DebugCallbackClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::DebugCallback);
  using Record = CallbackRecord;
  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(
        py::call_slot<DebugCallbackClass,
                      py::method_sig<DebugCallbackClass, "__call__(start_byte, locals_dict, call_stack)">,
                      &callback_call>());
  }
};
using CallbackType = py::Class<DebugCallbackClass>;

}  // namespace

// Each attempt gets a fresh deadline, and only a timeout leads to another one. With 5 attempts of
// 60 seconds, a silent front end holds the program for about 300 seconds, prints five attempt
// lines and then the auto-continue line. A channel closed without abort means continue, so the
// program can run on without its debugger.
WaitOutcome wait_for_action(const CommandChannel::Receiver& commands, int attempts,
                            std::chrono::nanoseconds attempt) {
  for (int i = 1; i <= attempts; ++i) {
    std::optional<std::uint8_t> code;
    switch (recv_released<std::uint8_t>(commands, deadline_after(attempt), code)) {
      case RecvStatus::Value: return {*code, false};
      case RecvStatus::Closed: return {Continue, false};
      case RecvStatus::Aborted: return {Continue, true};
      // This leaves the switch, not the loop, and so reaches the attempt message below.
      case RecvStatus::Timeout: break;
    }
    if (!write_stderr(fmt::format("debug callback: no command received (attempt {}/{})\n", i, attempts)))
      py::fault("failed printing to stderr");
  }
  if (!write_stderr("debug callback: timeout expired, auto-continuing\n")) py::fault("failed printing to stderr");
  return {Continue, false};
}

PyObject* new_debug_callback(CommandChannel::Receiver commands, EventChannel::Sender events, std::string source,
                             std::string filename) {
  auto map = std::make_shared<LockedMap>(std::move(source), std::move(filename));
  auto o = CallbackType::create(CallbackRecord{std::move(commands), std::move(events), std::move(map)});
  return o ? *o : nullptr;
}

int add_debug_callback_class(PyObject* module) { return CallbackType::add_to_module(module); }

}  // namespace ombrel::debug
