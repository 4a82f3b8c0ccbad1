// What the debugger's two sides exchange: the pause, end and error events
// the program thread sends, the one-byte actions the front end answers
// with, and the program thread itself.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "engine/src/binding/py.hpp"
#include "engine/src/debug/channel.hpp"
#include "engine/src/vm/code/error_place.hpp"

namespace ombrel::debug {

// The VM's step modes as the front ends send them.
enum DebugAction : std::uint8_t { Continue = 1, StepInto = 2, StepOver = 3, StepOut = 4 };

struct Paused {
  std::uint64_t line = 0, col = 0;  // 1-based; the column counts bytes
  std::uint32_t start_byte = 0;
  std::string snippet;                                         // two context lines
  std::vector<std::pair<std::string, std::string>> locals;    // (name, repr), by name's bytes
  std::vector<std::pair<std::string, std::uint32_t>> call_stack;  // outermost call first
  py::Owned locals_dict;                                       // a shallow copy of the VM's dict
  // The text of the paused code when it is not the program's own (a
  // function of an imported module), and for each call-stack entry the text
  // its call site lies in (none: the program's own).
  SourceRef source;
  std::vector<SourceRef> call_sources;
};
struct Finished {
  py::Owned result;
};
struct Error {
  std::string message;
};
using DebugEvent = std::variant<Paused, Finished, Error>;

using CommandChannel = Channel<std::uint8_t>;
using EventChannel = Channel<DebugEvent>;

// "Type: text" of an exception object, "<exception str() failed>" standing
// in for a text that cannot be had. Interpreter lock held.
std::string exception_text(PyObject* exc);
// The same for the error currently set, which it clears.
std::string take_exception_text();

// Receives with the interpreter lock released (held on entry and return).
template <class T>
RecvStatus recv_released(const typename Channel<T>::Receiver& r, Clock::time_point deadline, std::optional<T>& out) {
  RecvStatus s;
  Py_BEGIN_ALLOW_THREADS s = r.recv_until(deadline, out);
  Py_END_ALLOW_THREADS return s;
}

// A deadline `d` from now, saturating instead of overflowing the clock.
Clock::time_point deadline_after(std::chrono::nanoseconds d);

// How long a wait for the other side goes before Python's signal handlers
// get their turn: a Ctrl-C is seen within this.
inline constexpr std::chrono::milliseconds SIGNAL_SLICE{100};

// `recv_released` that runs Python's signal handlers between slices of the
// wait; nothing when one of them raised (the exception is left set).
template <class T>
std::optional<RecvStatus> recv_interruptible(const typename Channel<T>::Receiver& r, Clock::time_point deadline,
                                             std::optional<T>& out) {
  for (;;) {
    Clock::time_point slice = deadline_after(SIGNAL_SLICE);
    RecvStatus s = recv_released<T>(r, std::min(slice, deadline), out);
    if (s != RecvStatus::Timeout) return s;
    if (PyErr_CheckSignals() < 0) return std::nullopt;
    if (Clock::now() >= deadline) return s;
  }
}

// Starts the program thread: attaches to the interpreter, runs
// `executor.execute(code)` and sends Finished or Error. Interpreter lock
// held; a thread that cannot be created is a fault "failed to spawn thread".
std::thread spawn_debug_thread(EventChannel::Sender events, py::Owned executor, py::Owned code);

// Joins a program thread with the interpreter lock released.
void join_released(std::thread& t);

// The start bytes at which the breakpoint lines stop: each line's first byte
// and the first instruction on the line in the line table of the module and
// of every code object nested in it (function bodies begin with
// indentation, so their first instruction never starts a line).
// `code` is a CodeObject; a failure leaves the Python error set.
py::Result<std::vector<std::uint32_t>> breakpoint_offsets(std::string_view source, PyObject* code,
                                                          const std::vector<std::uint32_t>& lines);

}  // namespace ombrel::debug
