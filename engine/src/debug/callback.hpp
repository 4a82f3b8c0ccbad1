// DebugCallback: the program-side half of the debugger. The VM calls it at
// each pause; it reports the pause on the event channel and waits, with the
// interpreter lock released, for the front end's action.
#pragma once

#include <Python.h>

#include <chrono>
#include <string>

#include "engine/src/debug/protocol.hpp"

namespace ombrel::debug {

// A silent front end costs at most this many waits of this length per pause.
inline constexpr int CALLBACK_ATTEMPTS = 5;
inline constexpr std::chrono::seconds CALLBACK_ATTEMPT{60};

// What ended a wait for an action.
struct WaitOutcome {
  std::uint8_t action;  // 1 (continue) unless a code arrived
  bool aborted;         // the front end closed the channel as aborted
};

// Waits for an action in `attempts` waits of `attempt` each, writing the
// attempt lines to standard error. Interpreter lock held on entry and exit.
WaitOutcome wait_for_action(const CommandChannel::Receiver& commands, int attempts,
                            std::chrono::nanoseconds attempt);

// A new DebugCallback object; nullptr with the error set on failure.
PyObject* new_debug_callback(CommandChannel::Receiver commands, EventChannel::Sender events, std::string source,
                             std::string filename);

int add_debug_callback_class(PyObject* module);

}  // namespace ombrel::debug
