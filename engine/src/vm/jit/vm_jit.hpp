// The VM's side of the trace JIT, for range loops: counting loop entries at
// their test, recording one iteration through the instruction hook,
// compiling it, and running the compiled loop in place of the interpreter.
// A loop is keyed by its code's key and start, never by index or name alone.
// Every failure to record, compile or enter leaves the loop interpreted,
// silently.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/jit/record/detector.hpp"
#include "core/src/jit/record/recorder.hpp"
#include "core/src/jit/state/jit_state.hpp"

namespace ombrel {

struct VMState;
struct Frame;

// What entering one compiled loop checks and writes back, worked out once.
struct LoopEntryPlan {
  std::vector<std::uint64_t> int_slots;    // must hold small integers
  std::vector<std::uint64_t> float_slots;  // must hold floats
  std::vector<std::uint64_t> stored;       // written back, below the frame's locals
  std::uint64_t buffer = 0;                // slot words the code reads and writes
  bool enterable = true;
};

// What the VM knows of one loop, found by its code object and start at
// every test; the code's key tells a reused address from the same code.
struct LoopSite {
  jit::LoopKey key;
  std::uint32_t count = 0;
  bool recorded = false;  // a recording was started: counting is over
  bool refused = false;   // not compilable, or not enterable
  bool warm_tried = false;
  bool planned = false;
  const jit::CompiledLoop* loop = nullptr;
  LoopEntryPlan plan;
};

struct LoopSiteHash {
  std::size_t operator()(const std::pair<const void*, std::uint64_t>& k) const {
    return std::hash<const void*>()(k.first) ^ (k.second * 0x9e3779b97f4a7c15ull);
  }
};

struct VmJit {
  std::mutex mu;  // around `state`
  std::optional<jit::JitState> state;
  jit::HotLoopDetector detector{jit::DEFAULT_HOT_THRESHOLD};
  jit::TraceRecorder recorder;
  // The loop being recorded.
  std::size_t rec_depth = 0;
  const void* rec_code = nullptr;
  jit::LoopKey rec_key;
  bool rec_back_edge = false;  // a while loop, closed by its back edge
  std::unordered_map<std::pair<const void*, std::uint64_t>, LoopSite, LoopSiteHash> sites;
  // The site found last (sites never move once made).
  const void* last_code = nullptr;
  std::uint64_t last_pc = 0;
  LoopSite* last_site = nullptr;
  std::vector<std::uint64_t> slots;  // the slot buffer, reused
};

void jit_enable(VMState& vm, std::uint32_t threshold);
void jit_disable(VMState& vm);
// Before a range loop's test: runs the compiled loop when there is one (the
// test then runs as usual), or counts the loop and may start recording it.
// False when an interrupt arrived meanwhile (the VM's error is set).
bool jit_loop_header(VMState& vm, Frame& f, std::uint64_t pc);
// At a backward jump (a while loop's back edge at `pc`, its header at
// `target`): as `jit_loop_header`, before the jump is taken.
bool jit_back_edge(VMState& vm, Frame& f, std::uint64_t pc, std::uint64_t target);
// The recording hook, before each instruction while a recording is on.
void jit_record(VMState& vm, Frame& f, std::uint64_t pc, std::uint8_t op, std::uint32_t arg);
void jit_stop_recording(VMState& vm);
PyObject* jit_stats(VMState& vm);

}  // namespace ombrel
