// The VM's side of the trace JIT: counting loop entries at their test or
// back edge and calls of function objects, recording one iteration or one
// call through the instruction hook, compiling it, and running the compiled
// code in place of the interpreter. A loop is keyed by its code's key and
// start, a function by its code object, never by index or name alone.
// Every failure to record, compile or enter leaves the code interpreted,
// silently (the "[JIT]" lines under the trace flag aside).
#pragma once

#include <Python.h>

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/src/vm/jit/jit_policy.hpp"
#include "engine/src/vm/state/state.hpp"
#include "vm/src/jit/record/detector.hpp"
#include "vm/src/jit/record/recorder.hpp"
#include "vm/src/jit/state/jit_state.hpp"

namespace ombrel {

struct VMState;
struct Frame;
struct CodeObject;
class VMHost;
class Value;

// What entering one compiled loop checks and writes back, worked out once.
// A function value a compiled iteration calls, found by name: the name
// must still give that value (held here, so it cannot be replaced by
// another under the same handle) when compiled code is entered.
struct CalleeGuard {
  std::uint32_t name = 0;
  std::uint64_t word = 0;
};

struct LoopEntryPlan {
  std::vector<std::uint64_t> int_slots;    // must hold small integers
  std::vector<std::uint64_t> float_slots;  // must hold floats
  std::vector<std::uint64_t> unbound_slots;  // a block's own locals inside the loop: unbound
  // Locals below every such block that the iteration stores inside one: a
  // block would unbind them again at its end if they began it unbound.
  std::vector<std::uint64_t> bound_slots;
  // The own locals of module-level blocks inside the loop, whose names must
  // be bound nowhere in the module either: such a block's end would then
  // keep them, where compiled code drops them.
  std::vector<std::uint64_t> module_own;
  std::vector<std::uint64_t> stored;       // written back, below the frame's locals
  // Names the iteration stores to the scope: (slot, name index), stored
  // again through the scope's own path once the compiled loop gives back.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> scope_stores;
  // Names it reads from the scope: (slot, name index, value when recorded).
  std::vector<std::tuple<std::uint64_t, std::uint32_t, std::int64_t>> scope_reads;
  std::uint64_t buffer = 0;                // slot words the code reads and writes
  bool enterable = true;
};

// What the VM knows of one loop, found by its code object and start at
// every test; the code's key tells a reused address from the same code.
struct LoopSite {
  jit::LoopKey key;
  std::uint32_t count = 0;
  bool recorded = false;  // a recording was started: counting is over
  bool pending = false;   // hot: a range loop is recorded from its next test
  bool refused = false;   // not compilable, or not enterable
  bool warm_tried = false;
  bool planned = false;
  std::uint64_t back_edge = 0;  // a while loop's back edge, once one was seen
  std::uint8_t cut_short = 0;  // recordings the loop's own exit ended early
  std::uint8_t extensions = 0;  // laps recorded after compiling, joined to the trace
  std::uint8_t extension_tries = 0;  // recordings started for that, the loop's own ends included
  const jit::CompiledLoop* loop = nullptr;
  LoopEntryPlan plan;
  std::vector<CalleeGuard> callees;
  // A loop's compiled entries and the laps they ran: one that leaves by its
  // side exit after a lap or two, entry after entry, costs more than it
  // saves and goes back to the interpreter.
  std::uint32_t entries = 0;
  std::uint64_t laps = 0;
  std::uint64_t all_laps = 0;  // ... over all its entries
  // Arrivals a loop whose laps mostly run in a loop inside it, compiled,
  // waits before it is recorded (0: not found so).
  std::uint32_t wait = 0;
  bool paid = false;       // some 64 entries ran laps enough to pay
  std::uint32_t rest = 0;  // arrivals left to interpret before entering again
  std::int32_t step = 0;  // a range loop's ForRangeStep's, 0 until found
  // A while loop's lap counter (`i = i + 1`), when its trace has one.
  bool counter_known = false;
  std::optional<std::uint64_t> counter_slot;
  std::int64_t counter_step = 0;
  // A while loop inside another: how far the enclosing loop had gone (its
  // arrivals and compiled entries) when this one last left it the first go.
  std::uint64_t enclosing_mark = 0;
};

struct LoopSiteHash {
  std::size_t operator()(const std::pair<const void*, std::uint64_t>& k) const {
    return std::hash<const void*>()(k.first) ^ (k.second * 0x9e3779b97f4a7c15ull);
  }
};

// Where one of a function's two ways to compiled code stands: a trace of a
// call of its function object, or its body compiled whole for calls through
// its handles. Its calls are counted up to the hot threshold; then one try
// is made (`Tried`; the site holds the code when it compiled). A trace found
// hot while the function recursed waits for its next outermost call
// (`Pending`). A body found hot DEEP_WHEN_HOT calls deep in its own
// recursion waits for a call from outside that recursion to show how deep
// it went (`Held`), then is counted on (`Released`), never held again. A
// body with no stored image waits (`Waiting`, its calls on the plain path)
// for the run to go on long enough to pay for a compile (`Due`).
enum class FunctionStage : std::uint8_t { Counting, Pending, Held, Released, Waiting, Due, Tried };

// What the VM knows of one function object's code, found by its record and
// checked against its key (a freed record's address can come back).
struct FunctionSite {
  std::uint64_t code_hash = 0;
  std::string id;  // fingerprint and code key: the trace's `func_id`
  bool snapshot = false;  // its pure snapshot is registered
  // Calls of the function object: recorded once hot, through the hook.
  FunctionStage trace_stage = FunctionStage::Counting;
  std::uint32_t calls = 0;
  const jit::CompiledFunction* compiled = nullptr;
  std::vector<std::uint64_t> int_params, float_params;
  // Calls through function handles: the whole body compiled, entered with
  // the callee's frame pushed, where the names its self calls load are
  // checked to still give the function called.
  FunctionStage body_stage = FunctionStage::Counting;
  std::uint32_t handle_calls = 0;
  std::uint32_t body_runs = 0, body_exits = 0, body_misses = 0, body_deep = 0;
  // Below the frame whose compiled body left by its side exit, calls stay
  // interpreted until that frame returns: a recursion deeper than compiled
  // code goes would otherwise try it again at every level.
  std::size_t interpreted_from = SIZE_MAX;
  // While `Held`: the depth of the outermost frame of the recursion it was
  // found hot in.
  std::size_t hold_base = 0;
  const jit::CompiledFunction* body = nullptr;
  std::vector<std::uint32_t> self_names;
  // Pure functions the body calls by name, inlined: each name must still
  // give the function value held here.
  std::vector<CalleeGuard> pure_callees;
  std::vector<std::uint64_t> body_int_params, body_float_params;
};

struct VmJit final : StateJit {
  std::mutex mu;  // around `state`
  std::optional<jit::JitState> state;
  jit::HotLoopDetector detector{jit::DEFAULT_HOT_THRESHOLD};
  jit::TraceRecorder recorder;
  // The loop being recorded.
  std::size_t rec_depth = 0;
  const void* rec_code = nullptr;
  jit::LoopKey rec_key;
  bool rec_back_edge = false;  // a while loop, closed by its back edge
  bool rec_function = false;   // a function call, closed by its return
  bool rec_returned = false;   // the traced call has run its `Return`
  bool rec_extending = false;  // a lap to join to the loop's compiled trace
  // The other sides of the recorded lap's branches, recorded without
  // running them, to be joined to the trace before its first compile.
  std::vector<jit::Trace> rec_arms;
  std::set<std::uint64_t> rec_arm_pcs;  // the branches looked at
  // Loops inside the recorded lap: once one of their laps adds no position
  // the trace did not hold, that loop runs unrecorded while it stays on
  // positions the trace holds, and recording goes on at the first it does
  // not hold, or where the loop is left. After a while its compiled code is
  // entered too (where a path it takes is no longer seen).
  bool paused = false;
  std::uint64_t pause_lo = 0, pause_hi = 0;  // the loop's test and back edge
  std::uint64_t pause_skipped = 0;           // instructions passed over in this recording
  std::vector<std::uint8_t> rec_seen;  // per position of the recorded code: recorded once
  std::uint64_t rec_steps = 0;         // instructions recorded
  std::uint64_t rec_last_new = 0;      // ... when a position was last recorded the first time
  std::unordered_map<std::uint64_t, std::uint64_t> rec_laps;  // inner loop test: steps at its last back edge
  FunctionSite* rec_site = nullptr;
  // A scope load waiting for its value, typed at the next instruction.
  struct ScopeLoad {
    std::uint32_t depth = 0, name = 0;
    std::uint64_t pc = 0;
  };
  std::optional<ScopeLoad> scope_load;
  // The store of a module variable's copy whose load recorded nothing.
  std::uint64_t copy_at = UINT64_MAX;
  // Function values recorded as nothing (stack position, name): only their
  // call may consume them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> callees;
  std::vector<CalleeGuard> rec_callees;  // the recording's calls, held
  std::unordered_map<const void*, FunctionSite> functions;
  std::unordered_map<std::pair<const void*, std::uint64_t>, LoopSite, LoopSiteHash> sites;
  // The site found last (sites never move once made).
  const void* last_code = nullptr;
  std::uint64_t last_pc = 0;
  LoopSite* last_site = nullptr;
  // The interpreter's polls so far, and the functions waiting for one to
  // be compiled (held, so that their code stays while they wait).
  std::uint64_t polls = 0;
  struct WaitingBody {
    CodeRef code;
    std::uint64_t due = 0;
  };
  std::vector<WaitingBody> waiting;
  std::vector<std::uint64_t> slots;        // the slot buffer, reused
  std::vector<std::uint64_t> entry_words;  // what it held on entry
  bool entered = false;                    // the last `enter` ran compiled code
  bool handed_back = false;                // ... and it gave control back with no path left

  // Lets go of the function values the guards hold.
  void release() override;
};

void jit_enable(VMState& vm, std::uint32_t threshold);
void jit_disable(VMState& vm);
// Before a range loop's test: runs the compiled loop when there is one (the
// test then runs as usual), or counts the loop and may start recording it.
// False when an interrupt arrived meanwhile (the VM's error is set).
bool jit_loop_header(VMState& vm, VMHost& host, Frame& f, std::uint64_t pc);
// At a backward jump (a while loop's back edge at `pc`, its header at
// `target`): as `jit_loop_header`, before the jump is taken.
bool jit_back_edge(VMState& vm, VMHost& host, Frame& f, std::uint64_t pc, std::uint64_t target);
// Just after the block push before a while loop's header (`header`), where
// the code's marks say that loop has compiled code: enters it at once
// rather than after an interpreted first lap. False as `jit_loop_header`.
bool jit_loop_arrival(VMState& vm, VMHost& host, Frame& f, std::uint64_t header);
// A call of a function object (code and positional arguments, the callee
// and arguments still on the caller's stack): counts it, may start its
// recording, or runs its compiled code and answers the result.
std::optional<Value> jit_call_function(VMState& vm, const CodeObject& code, const Value* args, std::uint32_t argc);
// A call of a function handle, its frame `f` pushed and bound with `argc`
// arguments: the result of the function's compiled body when it ran, or
// none when the frame is to run in the interpreter (the call is counted, and
// a hot function's body compiled); the error of an interrupt that arrived
// while the body ran.
std::expected<std::optional<Value>, VmError> jit_enter_frame(VMState& vm, VMHost& host, Frame& f, Value callee,
                                                             std::uint32_t argc);
// A plain call of a function the JIT holds (found hot deep in its own
// recursion), its frame pushed: when the call enters it afresh, from where
// that recursion's outermost frame stood or below, the JIT decides by the
// depth that recursion reached whether to compile it or give it up.
void jit_held_call(VMState& vm, const CodeObject& code);
// At the interpreter's periodic poll: functions whose wait for a compile is
// over are handed back to the JIT, their next call compiles them.
void jit_poll(VMState& vm);
bool jit_has_waiting(VMState& vm);
// The recording hook, before each instruction while a recording is on.
void jit_record(VMState& vm, Frame& f, std::uint64_t pc, std::uint8_t op, std::uint32_t arg);
void jit_stop_recording(VMState& vm);
PyObject* jit_stats(VMState& vm);

}  // namespace ombrel
