// The JIT's recording hook: starting a recording of a loop's lap or of a
// function's call, the hook the VM calls before each instruction while one
// is on, the untaken sides of the lap's branches recorded without running
// them, and the end of a recording, which compiles the trace, joins a lap
// recorded after its compiled loop left to that loop's trace, or drops it.
#include <algorithm>

#include <fmt/format.h>

#include "engine/src/vm/jit/vm_jit.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/state.hpp"
#include "engine/src/vm/jit/cached_traces.hpp"
#include "engine/src/vm/jit/vm_jit_support.hpp"
#include "vm/src/bytecode/stack_effect.hpp"
#include "vm/src/bytecode/instruction.hpp"
#include "vm/src/value/word.hpp"
#include "vm/src/jit/trace/opcode_forms.hpp"

namespace ombrel {

using bytecode::VmOpcode;
using T = jit::TraceOpTag;
using namespace vm_jit;

namespace vm_jit {

void clear_recording_marks(VmJit& j) {
  j.rec_function = false;
  j.rec_returned = false;
  j.rec_extending = false;
  j.rec_arms.clear();
  j.rec_arm_pcs.clear();
  j.paused = false;
  j.pause_skipped = 0;
  j.rec_laps.clear();
  j.rec_seen.clear();
  j.rec_steps = j.rec_last_new = 0;
  j.rec_site = nullptr;
  j.scope_load.reset();
  j.copy_at = UINT64_MAX;
  j.callees.clear();
  release_guards(j.rec_callees);
}

// A range loop from its test, which is running now and which the hook
// therefore does not see; a while loop from its back edge (`end`), so the
// hook sees its header first.
void start_recording(VMState& vm, VmJit& j, Frame& f, jit::LoopKey key, std::optional<std::uint64_t> end,
                     bool quiet) {
  const CodeObject& code = *f.code;
  clear_recording_marks(j);
  j.recorder.start_loop_trace(key.start, f.locals.size());
  j.rec_depth = vm.depth;
  j.rec_code = &code;
  j.rec_key = key;
  j.rec_back_edge = end.has_value();
  vm.recording = true;
  if (end) {
    j.recorder.set_bounds(key.start, *end);
    if (!quiet) say(vm, "Started tracing while loop at offset {}", key.start);
    return;
  }
  const auto r = bytecode::unpack_for_range_int(code.bytecode[key.start].arg);
  j.recorder.set_bounds(key.start, key.start + r.exit_offset);
  j.recorder.record_instruction(VmOpcode::ForRangeInt, code.bytecode[key.start].arg, true, key.start);
  say(vm, "Starting trace at {} (bounds: {} - {})", key.start, key.start, key.start + r.exit_offset);
}

}  // namespace vm_jit

namespace {

// What a recording types a value as: only numbers are typed.
enum class Number : std::int8_t { Other, Int, Float };
Number number_kind(Value v) {
  return v.is(ValueTag::Int) ? Number::Int : v.is_double() ? Number::Float : Number::Other;
}

// The nil an `if` without `else` gives as a statement, dropped at once by
// the next instruction: any word of the trace's stands for it.
bool nil_dropped(const CodeObject& code, std::uint64_t pc, std::uint32_t constant) {
  return pc + 1 < code.bytecode.size() && code.bytecode[pc + 1].op == VmOpcode::PopTop &&
         code.constants[constant].is(ValueTag::Nil);
}

// The lap that takes the other side of the branch being recorded (`op` at
// `pc`, whose value had the truth `truthy`), when that side runs straight to
// the loop's back edge or range step, or to the back edge of a loop inside
// it whose test the lap holds, through loads, stores and arithmetic on
// numbers (`if hit { n = n + 1 }`): recorded now, without running it, by
// a copy of the recorder typed by the slots the branch sees, as the lap
// leaving the compiled code there would be recorded later. Joined before
// the first compile, it spares the loop a second compile (or, for a range
// loop, an exit at every lap that goes that way).
std::optional<jit::Trace> untaken_arm(const VmJit& j, const Frame& f, VmOpcode op, std::uint32_t target, bool truthy,
                                      std::uint64_t pc) {
  const CodeObject& code = *f.code;
  const auto& insns = code.bytecode;
  const std::uint64_t end = j.recorder.bound_end.value_or(0);
  const bool jumped = truthy == (op == VmOpcode::JumpIfTrue);
  const std::uint64_t from = jumped ? pc + 1 : target;
  if (from <= j.rec_key.start || from > end) return std::nullopt;
  using enum Number;
  // A position the lap's operations already hold.
  auto in_trace = [&](std::uint64_t position) {
    const auto& t = j.recorder.trace();
    return t && std::find(t->op_pcs.begin(), t->op_pcs.end(), position) != t->op_pcs.end();
  };
  // Once to see that the side can be followed, once more to record it.
  auto follow = [&](jit::TraceRecorder* rec) {
    std::vector<Number> locals;
    locals.reserve(f.locals.size());
    for (const Value& v : f.locals) locals.push_back(number_kind(v));
    std::vector<Number> stack;
    std::uint64_t at = from;
    for (std::size_t steps = 0; steps < MAX_ARM_INSTRUCTIONS && at < insns.size(); ++steps) {
      const auto [o, arg] = insns[at];
      switch (o) {
        case VmOpcode::LoadLocal: case VmOpcode::LoadLocalAny:
          if (module_copy_at(code, at)) {
            // A module variable's copy into the module, as the hook records it.
            if (rec) rec->push_op(jit::TraceOp::with_index(T::Jump, at + 2), at);
            at += 2;
            continue;
          }
          if (arg >= locals.size() || locals[arg] == Other) return false;
          if (rec) rec->record_instruction(VmOpcode::LoadLocal, arg, locals[arg] == Int, at);
          stack.push_back(locals[arg]);
          break;
        case VmOpcode::StoreLocal:
          if (stack.empty() || arg >= locals.size()) return false;
          if (rec) rec->record_instruction(o, arg, true, at);
          locals[arg] = stack.back();
          stack.pop_back();
          break;
        case VmOpcode::LoadConst: {
          if (arg >= code.constants.size()) return false;
          if (nil_dropped(code, at, arg)) {
            if (rec) rec->record_const_int(0, at);
            stack.push_back(Int);
            break;
          }
          const Value c = code.constants[arg];
          if (number_kind(c) == Other) return false;
          if (rec) rec->record_const_word(c.bits(), at);
          stack.push_back(number_kind(c));
          break;
        }
        case VmOpcode::DupTop: case VmOpcode::PopTop:
          if (stack.empty()) return false;
          if (rec) rec->record_instruction(o, arg, true, at);
          if (o == VmOpcode::DupTop) stack.push_back(stack.back());
          else stack.pop_back();
          break;
        case VmOpcode::Add: case VmOpcode::Sub: case VmOpcode::Mul: case VmOpcode::Div: case VmOpcode::Mod: {
          if (stack.size() < 2) return false;
          const Number b = stack.back();
          stack.pop_back();
          const Number a = stack.back();
          if (rec) rec->record_instruction(o, arg, b == Int, at);
          stack.back() = jit::gives_float(jit::opcode_form(o).int_tag, a == Float, b == Float) ? Float : Int;
          break;
        }
        case VmOpcode::Jump:
          if (arg == j.rec_key.start) {
            if (!stack.empty()) return false;
            if (rec) rec->record_loop_back(at);
            return true;
          }
          if (arg <= at) {
            // A loop inside the traced one going round: the side ends at
            // that loop's test, which the lap has recorded already.
            if (!stack.empty() || !in_trace(arg)) return false;
            if (rec) rec->record_instruction(o, arg, true, at);
            return true;
          }
          if (arg > end) return false;
          if (rec) rec->record_instruction(o, arg, true, at);
          at = arg;
          continue;
        case VmOpcode::ForRangeStep: {
          // A range loop's own step ends the lap; an inner one's step on a
          // small integer goes back to its test, as a back edge does.
          const auto step = bytecode::unpack_for_range_step(arg);
          const bool own = !j.rec_back_edge && step.loop_start == j.rec_key.start;
          if (!stack.empty() || (!own && (step.var_slot >= locals.size() || locals[step.var_slot] != Int ||
                                          !in_trace(step.loop_start))))
            return false;
          if (rec) rec->record_instruction(o, arg, true, at);
          return true;
        }
        default: return false;
      }
      ++at;
    }
    return false;
  };
  if (!follow(nullptr)) return std::nullopt;
  jit::TraceRecorder side = j.recorder;
  side.record_branch(op, target, !truthy, pc);
  if (!follow(&side)) return std::nullopt;
  return side.take();
}

// A lap recorded after its loop's compiled code left it: joined to the
// trace, and the two compiled as one. Whatever fails keeps the loop's code.
void extend(VMState& vm, VmJit& j, jit::Trace lap, bool calls) {
  auto it = j.sites.find({j.rec_code, j.rec_key.start});
  if (it == j.sites.end() || !(it->second.key == j.rec_key) || !it->second.loop) return;
  LoopSite& site = it->second;
  // A lap along paths the trace holds already (one recorded when the
  // compiled loop handed back for a poll) adds nothing, and leaves the
  // budget for a path that does.
  if (jit::first_new_op(site.loop->trace, lap) == lap.ops.size()) return;
  ++site.extensions;
  if (calls || lap.iterations == 0 || lap.fallback_count() != 0) return;
  auto merged = jit::merge_laps(site.loop->trace, lap);
  if (!merged || merged->ops.size() > jit::MAX_TRACE_OPS) return;
  std::lock_guard lock(j.mu);
  if (!j.state) return;
  auto r = j.state->compile_loop_trace(j.rec_key, std::move(*merged), false);
  if (!r || !*r) return;
  site.loop = j.state->compiled_loop(j.rec_key);
  site.planned = false;
  site.counter_known = false;
  site.counter_slot.reset();
  say(vm, "While loop trace extended: {} ops, {} iterations", site.loop->trace.ops.size(),
      site.loop->trace.iterations);
}

}  // namespace

namespace vm_jit {

void finish_recording(VMState& vm, VmJit& j, Closed how) {
  const bool extending = j.rec_extending;
  std::vector<jit::Trace> arms = std::move(j.rec_arms);
  vm.recording = false;
  std::vector<CalleeGuard> callees = std::move(j.rec_callees);
  j.rec_callees.clear();
  clear_recording_marks(j);
  struct Release {
    std::vector<CalleeGuard>& g;
    ~Release() { release_guards(g); }
  } unless_kept{callees};
  auto trace = j.recorder.take();
  if (!trace) return;
  if (extending) return extend(vm, j, std::move(*trace), !callees.empty());
  auto it = j.sites.find({j.rec_code, j.rec_key.start});
  const bool ours = it != j.sites.end() && it->second.key == j.rec_key;
  if (how == Closed::While)
    say(vm, "While loop trace recorded: {} ops, {} iterations", trace->ops.size(), trace->iterations);
  if (how == Closed::Header && vm.trace_enabled) {
    say(vm, "Trace recorded: {} ops, {} iterations, int_only={}", trace->ops.size(), trace->iterations,
        trace->int_only);
    for (std::size_t i = 0; i < trace->ops.size(); ++i) say(vm, "  op[{}]: {}", i, jit::to_string(trace->ops[i]));
  }
  if (trace->iterations == 0 || trace->fallback_count() != 0) {
    if (how == Closed::Header) say(vm, "Trace has fallbacks, not compilable");
    if (ours) it->second.refused = true;
    return;
  }
  if (how == Closed::Step) say(vm, "Trace recorded: {} ops, {} iterations", trace->ops.size(), trace->iterations);
  std::lock_guard lock(j.mu);
  if (!j.state) return;
  std::expected<bool, std::string> r = false;
  if (!arms.empty()) {
    // Both sides as one trace; should that not compile, the recorded side
    // alone, as without them.
    jit::Trace joined = *trace;
    for (const auto& arm : arms)
      if (auto m = jit::merge_laps(joined, arm); m && m->ops.size() <= jit::MAX_TRACE_OPS) joined = std::move(*m);
    if (joined.ops.size() > trace->ops.size()) {
      say(vm, "Trace joined with {} untaken branch sides: {} ops", arms.size(), joined.ops.size());
      r = j.state->compile_loop_trace(j.rec_key, std::move(joined), false);
    }
  }
  if (!r || !*r) r = j.state->compile_loop_trace(j.rec_key, std::move(*trace));
  static constexpr const char* failed[] = {"While loop compilation failed: ", "Compilation failed: ",
                                           "Compilation failed: "};
  static constexpr const char* compiled[] = {"While loop trace compiled!", "Trace compiled successfully",
                                             "Trace compiled!"};
  static constexpr const char* refused[] = {"While loop trace not compilable", "Trace not compilable",
                                            "Trace not compilable"};
  const auto k = std::size_t(how);
  if (!r) say(vm, "{}{}", failed[k], r.error());
  else if (*r) say(vm, "{}", compiled[k]);
  else say(vm, "{}", refused[k]);
  if (!ours) return;
  if (r && *r) {
    release_guards(it->second.callees);
    it->second.callees = std::move(callees);
    it->second.loop = j.state->compiled_loop(j.rec_key);
    j.detector.mark_compiled(detector_key(j.rec_key));
  } else {
    it->second.refused = true;
  }
}

void start_function_recording(VMState& vm, VmJit& j, FunctionSite& s, const CodeObject& code, const char* how) {
  clear_recording_marks(j);
  s.trace_stage = FunctionStage::Tried;
  j.recorder.start_function_trace(s.id, code.nlocals, code.nargs);
  j.rec_function = true;
  j.rec_site = &s;
  j.rec_depth = vm.depth + 1;  // the frame the call is about to push
  j.rec_code = &code;
  vm.recording = true;
  say(vm, "Started tracing function '{}' (params: {}) [{}]", code.name, code.nargs, how);
}

}  // namespace vm_jit

void jit_stop_recording(VMState& vm) {
  vm.recording = false;
  if (!vm.jit_data) return;
  VmJit& j = *made_data(vm);
  j.recorder.abort();
  clear_recording_marks(j);
}

namespace {

// The traced call has returned: its trace is compiled, or dropped.
void finish_function(VMState& vm, VmJit& j) {
  FunctionSite* s = j.rec_site;
  vm.recording = false;
  clear_recording_marks(j);
  auto trace = j.recorder.take();
  if (!trace || !s) return;
  if (trace->fallback_count() != 0) {
    say(vm, "Function trace not compilable");
    return;
  }
  // Names read from the scope would have to be looked up without a frame.
  if (!trace->scope_vars.empty()) {
    say(vm, "Function trace not compilable");
    return;
  }
  jit::mark_tail_self_calls(trace->ops);
  say(vm, "Function trace complete: {} ops, params: {}", trace->ops.size(), trace->num_params);
  std::lock_guard lock(j.mu);
  if (!j.state) return;
  auto r = j.state->compile_function_trace(*trace);
  if (!r) {
    say(vm, "Function compilation failed: {}", r.error());
    return;
  }
  say(vm, "Function compiled successfully: {} (max_slot: {}, guards: {})", trace->func_id.value_or(""), r->max_slot,
      r->guards.size());
  for (const auto& op : r->trace.ops) {
    if (op.tag != T::GuardInt && op.tag != T::GuardFloat) continue;
    if (op.index() >= trace->num_params) continue;  // written before it is read
    (op.tag == T::GuardInt ? s->int_params : s->float_params).push_back(op.index());
  }
  j.state->register_compiled_function(s->id, std::move(*r));
  s->compiled = j.state->compiled_function(s->id);
  j.detector.mark_compiled(s->id);
}

// At the back edge of a loop inside the lap being recorded (its test at
// `header`, the edge at `back_edge`): when the lap of it just recorded went
// through no position the recording had not been through before, recording
// pauses until that loop is left or goes somewhere new. Its first lap is
// always recorded, and the trace's jumps land on the first operation at a
// position, so the laps recorded after it only matter where they went
// elsewhere.
void pause_when_known(VmJit& j, std::uint64_t header, std::uint64_t back_edge) {
  auto [it, first] = j.rec_laps.try_emplace(header, j.rec_steps);
  if (first) return;
  const std::uint64_t mark = std::exchange(it->second, j.rec_steps);
  if (j.rec_last_new > mark) return;
  j.paused = true;
  j.pause_lo = header;
  j.pause_hi = back_edge;
}

// A trace holding a `Fallback` never compiles: a recording that has one
// ends as soon as the recorded code calls into code of its own, with the
// verdict its end would give, rather than running that call, and the rest
// of the lap, under the hook (in a loop calling a function, most of the
// program's run).
void refuse_recording(VMState& vm, VmJit& j) {
  if (!j.rec_function)
    if (auto it = j.sites.find({j.rec_code, j.rec_key.start}); it != j.sites.end() && it->second.key == j.rec_key) {
      if (j.rec_extending) ++it->second.extensions;
      else it->second.refused = true;
    }
  say(vm, "{}", j.rec_function ? "Function trace not compilable" : "Trace has fallbacks, not compilable");
  jit_stop_recording(vm);
}

// One instruction the hook sees while a recording is on, before it runs.
struct Seen {
  VMState& vm;
  VmJit& j;
  Frame& f;
  const CodeObject& code;
  std::uint64_t pc;
  VmOpcode op;
  std::uint32_t arg;
  Value* sb;  // the frame's stack, `depth` values
  std::uint32_t depth;
};

// Whether the hook goes on to record the instruction: it stops here when the
// recorded code has left the frame or the lap's bounds, and passes over what
// runs in a call the recorded code made or in a loop the recording is
// paused in. A traced call's return closes its trace here.
bool recording_goes_on(VMState& vm, VmJit& j, Frame& f, std::uint64_t pc) {
  if (vm.depth > j.rec_depth) {
    // A call made by the recorded code runs; one the trace could not take
    // (a Fallback) leaves nothing to record.
    if (j.recorder.fell_back()) refuse_recording(vm, j);
    return false;
  }
  if (j.rec_function && j.rec_returned && vm.depth < j.rec_depth) {
    finish_function(vm, j);
    return false;
  }
  if (vm.depth < j.rec_depth || f.code.get() != j.rec_code || !j.recorder.active()) {
    jit_stop_recording(vm);
    return false;
  }
  if (j.paused) {
    if (pc >= j.pause_lo && pc <= j.pause_hi && pc < j.rec_seen.size() && j.rec_seen[pc]) {
      ++j.pause_skipped;
      return false;
    }
    j.paused = false;  // a new position, or the loop is left: recorded from here
  }
  if (!j.rec_function && (pc < j.recorder.bound_start.value_or(0) || pc > j.recorder.bound_end.value_or(0))) {
    // A while loop left by its own test (or a break) before the back edge:
    // that was its last iteration, no verdict on the loop. An escape-time
    // loop ends often; one of its next iterations is recorded instead.
    if (j.rec_back_edge && !j.rec_extending)
      if (auto it = j.sites.find({j.rec_code, j.rec_key.start});
          it != j.sites.end() && it->second.key == j.rec_key && ++it->second.cut_short <= MAX_CUT_SHORT)
        it->second.recorded = false;
    jit_stop_recording(vm);
    return false;
  }
  return true;
}

// The value a scope load pushed, now that it is there: a small integer is
// a read of the scope, a function value is left to its call.
void land_scope_load(const Seen& s) {
  auto load = std::exchange(s.j.scope_load, std::nullopt);
  if (!load) return;
  const bool landed = s.depth == load->depth + 1;
  const Value v = landed ? s.sb[load->depth] : Value::nil();
  if (landed && v.is(ValueTag::Int))
    s.j.recorder.record_load_scope(s.code.names[load->name], v.as_int(), load->pc);
  else if (landed && (code_of_value(s.vm, v) || builtin_op(v, 0)))
    s.j.callees.emplace_back(load->depth, load->name);
  else
    s.j.recorder.record_fallback(VmOpcode::LoadScope, load->pc);
}

// A function value recorded as nothing is consumed by its call and by
// nothing else, or the trace's stack would not be the VM's: false when this
// instruction would read it otherwise.
bool callees_untouched(const Seen& s) {
  if (s.j.callees.empty()) return true;
  const std::uint32_t pos = s.j.callees.back().first;
  if (s.op == VmOpcode::Call && std::uint64_t(s.arg) + pos + 1 == s.depth) return true;
  if (s.depth <= pos) return false;
  const auto e = bytecode::stack_effect(bytecode::Instruction{s.op, s.arg});
  std::int64_t reads = std::max(e.pops, e.taken_pops);
  const bool push_only = s.op == VmOpcode::LoadLocal || s.op == VmOpcode::LoadLocalAny ||
                         s.op == VmOpcode::LoadConst || s.op == VmOpcode::LoadScope || s.op == VmOpcode::LoadGlobal;
  if (!push_only) reads = std::max<std::int64_t>(reads, 1);
  return std::int64_t(s.depth) - reads > std::int64_t(pos);
}

// Loads and stores of the scope: a load is typed by the value it pushes, at
// the next instruction.
void record_scope(const Seen& s) {
  auto& rec = s.j.recorder;
  if (s.op == VmOpcode::LoadScope) {
    if (s.arg >= s.code.names.size()) return rec.record_fallback(s.op, s.pc);
    s.j.scope_load = VmJit::ScopeLoad{s.depth, s.arg, s.pc};
    return;
  }
  if (std::exchange(s.j.copy_at, UINT64_MAX) == s.pc) return;
  // Only a loop's store to a name with a slot of its own is compiled: the
  // slot carries it through the iterations and the VM stores it to the
  // scope after. A compiled function has no frame to store from.
  if (s.j.rec_function || s.arg >= s.code.names.size() || s.depth == 0 ||
      number_kind(s.sb[s.depth - 1]) == Number::Other)
    return rec.record_fallback(s.op, s.pc);
  auto it = s.code.slotmap.find(s.code.names[s.arg]);
  if (it == s.code.slotmap.end() || it->second >= s.f.locals.size() || it->second >= s.code.nlocals)
    return rec.record_fallback(s.op, s.pc);
  auto [active, used] = rec.record_store_scope(s.code.names[s.arg], s.pc, true, it->second);
  if (active && used != it->second) rec.record_fallback(s.op, s.pc);
}

// A block's push and pop around a loop inside the traced one.
void record_block(const Seen& s) {
  auto& rec = s.j.recorder;
  if (s.op == VmOpcode::PopBlock) {
    if (s.arg > 1 || !rec.close_block(s.pc)) rec.record_fallback(s.op, s.pc);
    return;
  }
  // A loop inside the traced one opens a block for its body's locals:
  // compiled code can keep them when they start unbound. A local below
  // them that is unbound is unbound again at the block's end: the loop's
  // entry checks that one the lap stores inside the block is bound.
  // At module level the block's names are module variables while it is
  // open; the loop's entry checks that the module binds none of them.
  const auto [first, module_level] = bytecode::unpack_push_block(s.arg);
  bool fresh = !s.j.rec_function && first <= s.f.locals.size() && (!module_level || s.code.is_module_code());
  for (std::size_t slot = first; slot < s.f.locals.size() && fresh; ++slot) fresh = s.f.locals[slot].is_canary();
  if (!fresh) return rec.record_fallback(s.op, s.pc);
  rec.open_block(first, s.pc);
}

// A call of a builtin or of a pure function loaded by name, held by the
// trace's guards.
void record_call(const Seen& s) {
  auto& rec = s.j.recorder;
  // A function trace calls nothing: its callee's name could be bound to
  // another function by the time the compiled code runs, and a call
  // without a frame has no scope to look it up in.
  if (s.j.rec_function || s.j.callees.empty() || std::uint64_t(s.arg) + s.j.callees.back().first + 1 != s.depth)
    return rec.record_fallback(s.op, s.pc);
  const std::uint32_t name = s.j.callees.back().second;
  s.j.callees.pop_back();
  const Value fn = s.sb[s.depth - s.arg - 1];
  if (auto b = s.arg ? builtin_op(fn, s.arg) : std::nullopt) {
    rec.push_op(*b, s.pc);
  } else if (const CodeObject* callee = code_of_value(s.vm, fn); callee && callee->is_pure) {
    FunctionSite& site = function_site(s.j, *callee);
    register_snapshot(s.j, site, *callee);
    rec.record_call(site.id, s.arg, true, s.pc);
  } else {
    return rec.record_fallback(s.op, s.pc);
  }
  retain(fn);
  s.j.rec_callees.push_back({name, fn.bits()});
}

// Branches on a number's or a boolean's truth, and `and`, `or` and `not` on
// them: guards on the truth the interpreter is about to take, and a
// comparison for the value. A plain branch's other side may be recorded now.
void record_truth(const Seen& s) {
  using Truth = jit::TraceRecorder::Truth;
  auto& rec = s.j.recorder;
  if (s.depth == 0) return rec.record_fallback(s.op, s.pc);
  const Value v = s.sb[s.depth - 1];
  Truth kind = Truth::Int;
  bool truthy = false;
  if (v.is(ValueTag::Bool)) kind = Truth::Bool, truthy = v.as_bool();
  else if (v.is(ValueTag::Int)) truthy = v.as_int() != 0;
  else if (v.is_double()) kind = Truth::Float, truthy = v.as_double() != 0.0;
  else return rec.record_fallback(s.op, s.pc);
  if (s.op == VmOpcode::Not || s.op == VmOpcode::ToBool) return rec.record_truth(kind, s.op == VmOpcode::Not, s.pc);
  VmJit& j = s.j;
  if ((s.op == VmOpcode::JumpIfFalse || s.op == VmOpcode::JumpIfTrue) && !j.rec_extending && !j.rec_function &&
      j.callees.empty() && j.rec_arms.size() < MAX_UNTAKEN_ARMS && j.rec_arm_pcs.insert(s.pc).second)
    if (auto arm = untaken_arm(j, s.f, s.op, s.arg, truthy, s.pc)) j.rec_arms.push_back(std::move(*arm));
  rec.record_branch(s.op, s.arg, truthy, s.pc);
}

void record_local_load(const Seen& s) {
  auto& rec = s.j.recorder;
  if (!s.j.rec_function && module_copy_at(s.code, s.pc)) {
    // A jump past the pair, where a branch to it can land.
    s.j.copy_at = s.pc + 1;
    return rec.push_op(jit::TraceOp::with_index(T::Jump, s.pc + 2), s.pc);
  }
  // Only numbers are typed: anything else keeps the trace interpreted.
  const auto kind = s.arg < s.f.locals.size() ? number_kind(s.f.locals[s.arg]) : Number::Other;
  if (kind == Number::Other) return rec.record_fallback(s.op, s.pc);
  if (!rec.record_instruction(VmOpcode::LoadLocal, s.arg, kind == Number::Int, s.pc)) jit_stop_recording(s.vm);
}

// Jumps, range loops' tests and steps, and returns: where the lap closes, a
// loop inside it goes round, or the traced call ends.
void record_control(const Seen& s) {
  VmJit& j = s.j;
  auto& rec = j.recorder;
  switch (s.op) {
    case VmOpcode::Jump:
      if (!j.rec_function && j.rec_back_edge && s.arg == j.rec_key.start) {
        rec.record_loop_back(s.pc);
        return finish_recording(s.vm, j, Closed::While);
      }
      if (!rec.record_instruction(s.op, s.arg, true, s.pc)) return jit_stop_recording(s.vm);
      if (!j.rec_function && s.arg <= s.pc && s.arg > j.rec_key.start) pause_when_known(j, s.arg, s.pc);
      return;
    case VmOpcode::ForRangeInt: {
      // A range loop inside the traced one tests small integers inline;
      // anything else takes the interpreter's slow path.
      const auto r = bytecode::unpack_for_range_int(s.arg);
      if (j.rec_function || s.pc == j.rec_key.start) {
        if (!rec.record_instruction(s.op, s.arg, true, s.pc)) jit_stop_recording(s.vm);
        return;
      }
      const auto& locals = s.f.locals;
      if (r.var_slot >= locals.size() || r.stop_slot >= locals.size() || !locals[r.var_slot].is(ValueTag::Int) ||
          !locals[r.stop_slot].is(ValueTag::Int))
        return rec.record_fallback(s.op, s.pc);
      const std::int64_t v = locals[r.var_slot].as_int(), stop = locals[r.stop_slot].as_int();
      if (!rec.record_inner_range(s.arg, r.descending ? v > stop : v < stop, s.pc)) jit_stop_recording(s.vm);
      return;
    }
    case VmOpcode::ForRangeStep: {
      const auto step = bytecode::unpack_for_range_step(s.arg);
      const bool own = !j.rec_function && !j.rec_back_edge && step.loop_start == j.rec_key.start;
      if (!own && !j.rec_function) {
        // An inner loop's step on a small integer that stays one, else the
        // interpreter's slow path.
        const Value v = step.var_slot < s.f.locals.size() ? s.f.locals[step.var_slot] : Value::nil();
        if (!v.is(ValueTag::Int) || !word::fits_small_int(v.as_int() + step.step))
          return rec.record_fallback(s.op, s.pc);
      }
      if (!rec.record_instruction(s.op, s.arg, true, s.pc)) return jit_stop_recording(s.vm);
      if (own) finish_recording(s.vm, j, Closed::Step);
      else if (!j.rec_function) pause_when_known(j, step.loop_start, s.pc);
      return;
    }
    default:  // Return
      if (!rec.record_instruction(s.op, s.arg, true, s.pc)) return jit_stop_recording(s.vm);
      // The traced call ends: its caller's next instruction closes the trace.
      if (j.rec_function) j.rec_returned = true;
      return;
  }
}

// Everything else, by its typed form: an operation typed by its top value
// when its form is, or a fallback when it has none.
void record_typed(const Seen& s) {
  bool is_int = true;
  if (jit::opcode_form(s.op).typed() && s.depth > 0) {
    const Value top = s.sb[s.depth - 1];
    is_int = top.is(ValueTag::Int) || top.is(ValueTag::Bool);
  }
  if (!s.j.recorder.record_instruction(s.op, s.arg, is_int, s.pc)) jit_stop_recording(s.vm);
}

}  // namespace

void jit_record(VMState& vm, Frame& f, std::uint64_t pc, std::uint8_t op_byte, std::uint32_t arg) {
  VmJit& j = data(vm);
  if (!recording_goes_on(vm, j, f, pc)) return;
  const CodeObject& code = *f.code;
  if (j.rec_seen.size() != code.bytecode.size()) j.rec_seen.assign(code.bytecode.size(), 0);
  ++j.rec_steps;
  if (pc < j.rec_seen.size() && !std::exchange(j.rec_seen[pc], 1)) j.rec_last_new = j.rec_steps;
  const Seen s{vm, j, f, code, pc, VmOpcode(op_byte), arg, f.stack.data(), std::uint32_t(f.stack.size())};
  land_scope_load(s);
  if (!callees_untouched(s)) {
    j.callees.clear();
    return j.recorder.record_fallback(s.op, pc);
  }
  switch (s.op) {
    case VmOpcode::LoadConst:
      if (arg >= code.constants.size()) return j.recorder.record_fallback(s.op, pc);
      if (nil_dropped(code, pc, arg)) return j.recorder.record_const_int(0, pc);
      return j.recorder.record_const_word(code.constants[arg].bits(), pc);
    case VmOpcode::LoadGlobal: return j.recorder.record_fallback(s.op, pc);
    case VmOpcode::LoadScope: case VmOpcode::StoreScope: return record_scope(s);
    case VmOpcode::PushBlock: case VmOpcode::PopBlock: return record_block(s);
    case VmOpcode::Call: return record_call(s);
    case VmOpcode::JumpIfFalse: case VmOpcode::JumpIfTrue: case VmOpcode::JumpIfFalseOrPop:
    case VmOpcode::JumpIfTrueOrPop: case VmOpcode::Not: case VmOpcode::ToBool:
      return record_truth(s);
    case VmOpcode::LoadLocal: case VmOpcode::LoadLocalAny: return record_local_load(s);
    case VmOpcode::Jump: case VmOpcode::ForRangeInt: case VmOpcode::ForRangeStep: case VmOpcode::Return:
      return record_control(s);
    default: return record_typed(s);
  }
}

}  // namespace ombrel
