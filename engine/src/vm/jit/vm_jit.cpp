#include "engine/src/vm/jit/vm_jit.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/src/config/directories.hpp"
#include "vm/src/jit/record/function_body.hpp"
#include "vm/src/jit/trace/opcode_forms.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/state/state.hpp"
#include "engine/src/vm/state/py_classes.hpp"
#include "engine/src/vm/jit/cached_traces.hpp"
#include "engine/src/vm/code/host.hpp"
#include "vm/src/bytecode/stack_effect.hpp"
#include "vm/src/bytecode/instruction.hpp"

namespace ombrel {

using bytecode::VmOpcode;
using T = jit::TraceOpTag;

namespace {

// The state's JIT data as the JIT's own type; null while it has none.
VmJit* made_data(VMState& vm) { return static_cast<VmJit*>(vm.jit_data.get()); }
// The same, made on first use.
VmJit& data(VMState& vm) {
  if (!vm.jit_data) vm.jit_data = std::make_unique<VmJit>();
  return *made_data(vm);
}

// The "[JIT]" progress lines, only under the VM's trace flag.
template <typename... A>
void say(const VMState& vm, fmt::format_string<A...> text, A&&... a) {
  if (!vm.trace_enabled) return;
  std::string line = fmt::format("[JIT] {}\n", fmt::format(text, std::forward<A>(a)...));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string detector_key(jit::LoopKey key) { return fmt::format("{}@{:016x}", jit::loop_key(key.start), key.code); }

// The blocks the traced loop opens inside itself (an inner loop's body
// locals): their locals are unbound at every lap's start and end, and the
// compiled code keeps them only while a block is open. So they are unbound
// at entry, never written back, and touched by no operation outside their
// block; and no loop inside the trace goes round a block's start, or a lap
// could read what an earlier run of the block left. A module-level block's
// names are module variables only while it is open: the iteration's stores
// of them to the module are not made again when the compiled loop gives
// back, and they must be bound nowhere in the module at entry.
void block_locals(LoopEntryPlan& p, const jit::Trace& t, const CodeObject& code, std::set<std::uint64_t>& stored,
                  std::set<std::pair<std::uint64_t, std::uint32_t>>& scope_stores) {
  const auto& insns = code.bytecode;
  if (t.op_pcs.size() != t.ops.size() || t.ops.empty()) return;
  const auto [lo, hi] = std::minmax_element(t.op_pcs.begin(), t.op_pcs.end());
  struct Block {
    std::uint64_t push, pop, slot;
    bool module_level;
  };
  std::vector<Block> blocks;
  for (std::uint64_t pc = *lo; pc <= *hi && pc < insns.size(); ++pc) {
    if (insns[pc].op != VmOpcode::PushBlock) continue;
    std::uint64_t pop = pc, depth = 0;
    for (std::uint64_t q = pc + 1; q < insns.size(); ++q) {
      if (insns[q].op == VmOpcode::PushBlock) ++depth;
      if (insns[q].op == VmOpcode::PopBlock && depth-- == 0) {
        pop = q;
        break;
      }
    }
    const auto block = bytecode::unpack_push_block(insns[pc].arg);
    if ((block.module_level && !code.is_module_code()) || pop == pc) {
      p.enterable = false;
      return;
    }
    blocks.push_back({pc, pop, block.first_slot, block.module_level});
  }
  if (blocks.empty()) return;
  std::uint64_t first = UINT64_MAX;
  for (const auto& b : blocks) first = std::min(first, b.slot);
  std::set<std::uint64_t> own, bound_below;
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    const auto& op = t.ops[i];
    const std::uint64_t at = t.op_pcs[i];
    const bool jump = op.tag == T::Jump || op.tag == T::JumpIfFalse || op.tag == T::JumpIfTrue;
    if (jump && op.index() <= at)
      for (const auto& b : blocks)
        if (b.push >= op.index() && b.push <= at) p.enterable = false;
    const bool slot_op = op.tag == T::LoadLocal || op.tag == T::StoreLocal || op.tag == T::GuardInt ||
                         op.tag == T::GuardFloat;
    if (op.tag == T::StoreLocal && op.index() < first)
      for (const auto& b : blocks)
        if (at > b.push && at < b.pop) bound_below.insert(op.index());
    if (!slot_op || op.index() < first || op.index() >= code.nlocals) continue;
    bool inside = op.tag == T::LoadLocal || op.tag == T::StoreLocal;
    if (inside) {
      inside = false;
      for (const auto& b : blocks) inside |= b.slot <= op.index() && at > b.push && at < b.pop;
    }
    if (!inside) p.enterable = false;
    own.insert(op.index());
  }
  // Stored on every path before the lap can take two ways or open a block:
  // bound at every block's start, whatever they held when the lap began.
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    const auto& op = t.ops[i];
    const auto at_op = insns[std::min<std::uint64_t>(t.op_pcs[i], insns.size() - 1)].op;
    if ((op.tag == T::JumpIfFalse || op.tag == T::JumpIfTrue) && op.index() <= *hi) break;
    if (op.tag == T::Jump && (at_op == VmOpcode::PushBlock || at_op == VmOpcode::PopBlock)) break;
    if (op.tag == T::StoreLocal) bound_below.erase(op.index());
  }
  for (auto s : own) stored.erase(s);
  std::erase_if(scope_stores, [&](const auto& st) { return own.contains(st.first); });
  p.unbound_slots.assign(own.begin(), own.end());
  p.bound_slots.assign(bound_below.begin(), bound_below.end());
  // A name the loop does not bind inside a block is left as it was by the
  // block's end whether the module binds it or not.
  if (std::any_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.module_level; }))
    p.module_own.assign(own.begin(), own.end());
}

LoopEntryPlan plan_for(const jit::Trace& t, const CodeObject& code, std::size_t nlocals) {
  LoopEntryPlan p;
  p.buffer = std::max<std::uint64_t>(nlocals, t.used_slots.empty() ? 0 : t.max_used_slot() + 1);
  std::map<std::uint64_t, T> kinds;
  std::set<std::uint64_t> stored;
  std::set<std::pair<std::uint64_t, std::uint32_t>> scope_stores;
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    const auto& op = t.ops[i];
    if (op.tag == T::GuardInt || op.tag == T::GuardFloat) kinds[op.index()] = op.tag;
    if (op.tag != T::StoreLocal) continue;
    if (op.index() < nlocals) stored.insert(op.index());
    const auto at = i < t.op_pcs.size() ? t.op_pcs[i] : code.bytecode.size();
    if (at < code.bytecode.size() && code.bytecode[at].op == VmOpcode::StoreScope)
      scope_stores.emplace(op.index(), code.bytecode[at].arg);
    else if (op.index() >= nlocals)
      p.enterable = false;
  }
  if (!t.op_pcs.empty()) {
    const auto [lo, hi] = std::minmax_element(t.op_pcs.begin(), t.op_pcs.end());
    for (std::uint64_t pc = *lo; pc < *hi; ++pc)
      if (auto slot = module_copy_at(code, pc); slot && stored.contains(*slot))
        scope_stores.emplace(*slot, code.bytecode[pc + 1].arg);
  }
  for (const auto& v : t.scope_vars) {
    auto it = std::find(code.names.begin(), code.names.end(), v.name);
    if (it == code.names.end()) {
      p.enterable = false;
      continue;
    }
    p.scope_reads.emplace_back(v.slot, std::uint32_t(it - code.names.begin()), v.value);
  }
  for (auto [s, k] : kinds) {
    if (s >= nlocals) p.enterable = false;
    (k == T::GuardInt ? p.int_slots : p.float_slots).push_back(s);
  }
  block_locals(p, t, code, stored, scope_stores);
  p.scope_stores.assign(scope_stores.begin(), scope_stores.end());
  p.stored.assign(stored.begin(), stored.end());
  return p;
}

// The integer a scope name holds now, as a load of it would find it; none
// when it holds anything else or cannot be found (no error is left).
std::optional<std::int64_t> scope_int(VMState& vm, VMHost& host, Frame& f, std::uint32_t name) {
  const std::uint32_t depth = f.stack.size();
  if (op_load_scope(vm, host, name) != Step::Next) {
    vm.error.reset();
    if (PyErr_Occurred()) PyErr_Clear();
    f.stack.set_size(depth);
    return std::nullopt;
  }
  std::optional<std::int64_t> r;
  while (f.stack.size() > depth) {
    Value v = f.stack.pop();
    if (v.is(ValueTag::Int)) r = v.as_int();
    release(v);
  }
  return r;
}

// The word a scope name holds now (0, never a value's word, when it cannot
// be found); the value is not kept, its holder keeps it.
std::uint64_t scope_word(VMState& vm, VMHost& host, Frame& f, std::uint32_t name) {
  const std::uint32_t depth = f.stack.size();
  if (op_load_scope(vm, host, name) != Step::Next) {
    vm.error.reset();
    if (PyErr_Occurred()) PyErr_Clear();
    f.stack.set_size(depth);
    return 0;
  }
  std::uint64_t w = 0;
  while (f.stack.size() > depth) {
    Value v = f.stack.pop();
    w = v.bits();
    release(v);
  }
  return w;
}

// Runs the compiled loop over the frame's slots; the caller holds the JIT
// mutex. Nothing is allocated once the buffer has grown. False when
// compiled code was not entered.
bool enter(VMState& vm, VMHost& host, VmJit& j, Frame& f, LoopSite& site) {
  if (!site.planned) {
    site.plan = plan_for(site.loop->trace, *f.code, f.locals.size());
    site.planned = true;
  }
  const LoopEntryPlan& p = site.plan;
  if (!p.enterable) {
    site.refused = true;
    return false;
  }
  const std::size_t n = f.locals.size();
  for (auto s : p.int_slots)
    if (s >= n || !f.locals[s].is(ValueTag::Int)) return false;
  for (auto s : p.float_slots)
    if (s >= n || !f.locals[s].is_double()) return false;
  for (auto s : p.unbound_slots)
    if (s >= n || !f.locals[s].is_canary()) return false;
  for (auto s : p.bound_slots)
    if (s >= n || f.locals[s].is_canary()) return false;
  for (auto s : p.module_own)
    if (module_name_bound(vm, host, *f.code, std::uint32_t(s))) return false;
  if (j.slots.size() < p.buffer) j.slots.resize(p.buffer);
  for (std::size_t s = 0; s < n && s < p.buffer; ++s) j.slots[s] = f.locals[s].bits();
  for (std::size_t s = n; s < p.buffer; ++s) j.slots[s] = 0;
  // A name read from the scope must still hold what it held when recorded,
  // and a function called by name must still be the one recorded.
  for (auto [slot, name, value] : p.scope_reads) {
    auto now = scope_int(vm, host, f, name);
    if (!now || *now != value) return false;
    j.slots[slot] = Value::small_int(value).bits();
  }
  for (const auto& g : site.callees)
    if (scope_word(vm, host, f, g.name) != g.word) return false;
  j.entry_words.assign(j.slots.begin(), j.slots.begin() + p.buffer);
  j.entered = true;
  site.loop->entry(j.slots.data(), 0);
  // The loop always gives its slots back at an iteration's start: what it
  // stored is what the interpreter would have stored, and only that.
  bool changed = false;
  for (auto s : p.stored) {
    if (j.slots[s] == j.entry_words[s]) continue;
    changed = true;
    Value old = f.locals[s];
    f.locals[s] = Value::from_bits(j.slots[s]);
    release(old);
  }
  return changed;
}

// Names the compiled iterations stored to the scope get their last value
// through the scope's own store, once: nothing ran between that could have
// read them. False with the VM's error set when a store fails.
bool store_scope_names(VMState& vm, VMHost& host, Frame& f, const LoopEntryPlan& p, const std::uint64_t* slots) {
  for (auto [slot, name] : p.scope_stores) {
    f.stack.push(Value::from_bits(slots[slot]));
    if (op_store_scope(vm, host, name) != Step::Next) return false;
  }
  return true;
}

void release_guards(std::vector<CalleeGuard>& guards) {
  for (const auto& g : guards) release(Value::from_bits(g.word));
  guards.clear();
}

void clear_recording_marks(VmJit& j) {
  j.rec_function = false;
  j.rec_returned = false;
  j.rec_extending = false;
  j.rec_arms.clear();
  j.rec_arm_pcs.clear();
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
                     bool quiet = false) {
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
// the loop's back edge or range step through loads, stores and arithmetic
// on numbers (`if hit { n = n + 1 }`): recorded now, without running it, by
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
          if (arg <= at || arg > end) return false;
          if (rec) rec->record_instruction(o, arg, true, at);
          at = arg;
          continue;
        case VmOpcode::ForRangeStep:
          // A range loop's own step ends the lap.
          if (j.rec_back_edge || bytecode::unpack_for_range_step(arg).loop_start != j.rec_key.start || !stack.empty())
            return false;
          if (rec) rec->record_instruction(o, arg, true, at);
          return true;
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

// How a loop trace was closed: at a while loop's back edge, at a range loop's
// step, or back at a range loop's own test. Each speaks its own lines.
enum class Closed { While, Step, Header };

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

}  // namespace

void jit_enable(VMState& vm, std::uint32_t threshold) {
  VmJit& j = data(vm);
  vm.jit_enabled = true;
  j.detector.threshold = threshold;
  j.detector.reset();
  std::lock_guard lock(j.mu);
  if (!j.state) {
    std::optional<std::filesystem::path> dir;
    if (auto d = config::user_dir(config::UserDir::Cache); !d.empty()) dir = d;
    j.state.emplace(threshold, dir);
  }
}

void jit_disable(VMState& vm) {
  vm.jit_enabled = false;
  vm.recording = false;
  if (!vm.jit_data) return;
  VmJit& j = *made_data(vm);
  j.recorder.abort();
  clear_recording_marks(j);
  j.detector.reset();
  j.detector.threshold = jit::DEFAULT_HOT_THRESHOLD;
  for (auto& [k, site] : j.sites) release_guards(site.callees);
  for (auto& [k, fs] : j.functions) release_guards(fs.pure_callees);
  j.sites.clear();
  j.functions.clear();
  j.last_site = nullptr;
  std::lock_guard lock(j.mu);
  j.state.reset();
}

void VmJit::release() {
  for (auto& [k, site] : sites) release_guards(site.callees);
  for (auto& [k, fs] : functions) release_guards(fs.pure_callees);
  release_guards(rec_callees);
}

void jit_stop_recording(VMState& vm) {
  vm.recording = false;
  if (!vm.jit_data) return;
  VmJit& j = *made_data(vm);
  j.recorder.abort();
  clear_recording_marks(j);
}

namespace {

// Counts one compiled entry by the laps it ran; true when the last 64
// entries ran fewer than 1.5 laps each on average: an entry and its side
// exit cost about as much as one or two interpreted iterations, so an entry
// that runs two pays (as an escape-time loop's do at the edge of its image).
bool mostly_exits(LoopSite& site, std::uint64_t laps) {
  site.last_laps = laps;
  site.laps += laps;
  if (++site.entries % 64 != 0) return false;
  const bool poor = 2 * site.laps < 3 * 64;
  if (!poor) site.paid = true;
  site.laps = 0;
  return poor;
}

std::uint64_t distance(std::int64_t a, std::int64_t b) {
  return a > b ? std::uint64_t(a) - std::uint64_t(b) : std::uint64_t(b) - std::uint64_t(a);
}

// The laps a range loop's entry ran: the steps its variable moved.
std::optional<std::uint64_t> range_laps(LoopSite& site, const CodeObject& code, std::uint64_t pc,
                                        std::uint32_t var_slot, std::int64_t before, Value after) {
  if (site.step == 0) {
    for (const auto& ins : code.bytecode) {
      if (ins.op != VmOpcode::ForRangeStep) continue;
      const auto s = bytecode::unpack_for_range_step(ins.arg);
      if (s.loop_start == pc && s.var_slot == var_slot && s.step != 0) site.step = s.step;
    }
    if (site.step == 0) site.step = -128 * 2;  // not found: never counted
  }
  if (site.step < -128 || !after.is(ValueTag::Int)) return std::nullopt;
  return distance(after.as_int(), before) / std::uint64_t(site.step < 0 ? -site.step : site.step);
}

// The local a while loop's trace counts its laps in, when it has one: a
// store of itself plus or minus a constant (`i = i + 1`), and no other
// store to it.
void find_lap_counter(LoopSite& site, const jit::Trace& t) {
  using T = jit::TraceOpTag;
  site.counter_known = true;
  // Each local's stores, and its steps among them: a trace joined from two
  // paths stores `i = i + 1` once on each.
  std::unordered_map<std::uint64_t, int> stores;
  std::map<std::uint64_t, std::set<std::int64_t>> steps;
  std::unordered_map<std::uint64_t, int> stepped;
  for (std::size_t k = 0; k < t.ops.size(); ++k) {
    const auto& store = t.ops[k];
    if (store.tag != T::StoreLocal && store.tag != T::StoreScope) continue;
    ++stores[store.index()];
    if (store.tag != T::StoreLocal || k < 3) continue;
    const auto &a = t.ops[k - 3], &b = t.ops[k - 2], &op = t.ops[k - 1];
    if (op.tag != T::AddInt && op.tag != T::SubInt) continue;
    const std::uint64_t slot = store.index();
    std::int64_t step = 0;
    if (a.tag == T::LoadLocal && a.index() == slot && b.tag == T::LoadConstInt) step = b.int_value();
    else if (op.tag == T::AddInt && b.tag == T::LoadLocal && b.index() == slot && a.tag == T::LoadConstInt)
      step = a.int_value();
    if (step == 0 || step < -(1 << 20) || step > (1 << 20)) continue;
    if (op.tag == T::SubInt) step = -step;
    steps[slot].insert(step);
    ++stepped[slot];
  }
  // The loop's own test comes first: a counter it reads is the one every lap
  // moves (a count kept under an `if` in the body is not).
  std::set<std::uint64_t> tested;
  for (const auto& op : t.ops) {
    if (op.tag == T::GuardTrue || op.tag == T::GuardFalse || op.tag == T::JumpIfFalse || op.tag == T::JumpIfTrue)
      break;
    if (op.tag == T::LoadLocal) tested.insert(op.index());
  }
  auto pick = [&](bool tested_only) {
    for (const auto& [slot, s] : steps) {
      if (s.size() != 1 || stepped[slot] != stores[slot]) continue;
      if (tested_only && !tested.contains(slot)) continue;
      site.counter_slot = slot;
      site.counter_step = *s.begin();
      return true;
    }
    return false;
  };
  if (!pick(true)) pick(false);
}

std::optional<std::int64_t> counter_value(const LoopSite& site, const Frame& f) {
  if (!site.counter_slot || *site.counter_slot >= f.locals.size()) return std::nullopt;
  const Value v = f.locals[*site.counter_slot];
  return v.is(ValueTag::Int) ? std::optional(v.as_int()) : std::nullopt;
}

// The laps a while loop's entry ran, by its counter's move; without a
// counter only an entry that changed nothing is known to have run none, and
// one that changed something counts as 16, so that the loop is given up
// when most of its entries run no lap at all.
std::uint64_t while_laps(const LoopSite& site, const Frame& f, std::optional<std::int64_t> before, bool changed) {
  if (site.counter_slot) {
    const auto after = counter_value(site, f);
    if (!before || !after) return 0;
    return distance(*after, *before) / distance(site.counter_step, 0);
  }
  return changed ? 16 : 0;
}

// Laps of a hot while loop per lap of the while loop around it, at most,
// for the enclosing loop to be recorded first.
constexpr std::uint64_t FEW_LAPS = 64;

// A while loop inside another one of the same code that runs only a few
// laps each time the enclosing loop goes round (an escape-time loop per
// point) is best compiled inside the enclosing loop's trace: compiled on
// its own first, its code serves only the laps before the enclosing loop
// is hot, at the price of a compile. So while the enclosing loop keeps
// going round (arriving at its test, or entering its compiled code) at
// least once for every FEW_LAPS laps of this one, this one counts again
// from zero. A long inner loop, or an enclosing loop given up, records this
// one as usual.
bool leave_to_enclosing(VmJit& j, const CodeObject& code, std::uint64_t header, std::uint64_t back_edge,
                        LoopSite& site) {
  const auto& insns = code.bytecode;
  std::optional<std::uint64_t> outer;
  for (std::uint64_t q = back_edge + 1; q < insns.size() && !outer; ++q) {
    // A range loop around it: recorded as before.
    if (insns[q].op == VmOpcode::ForRangeStep && bytecode::unpack_for_range_step(insns[q].arg).loop_start < header)
      return false;
    if (insns[q].op == VmOpcode::Jump && insns[q].arg < header) outer = insns[q].arg;
  }
  if (!outer) return false;
  auto it = j.sites.find({&code, *outer});
  if (it == j.sites.end() || it->second.key.code != site.key.code) return false;
  LoopSite& o = it->second;
  if (o.refused || (o.recorded && !o.loop)) return false;
  const std::uint64_t gone = std::uint64_t(o.count) + o.entries;
  const std::uint64_t since = gone - std::min(gone, site.enclosing_mark);
  if (since == 0 || since * FEW_LAPS < site.count) {
    site.enclosing_mark = gone;
    return false;
  }
  site.count = 0;
  // The work of its laps is the enclosing loop's: that loop is as hot as
  // this one, and is recorded when it next goes round.
  if (!o.loop && !o.recorded) o.count = std::max(o.count, j.detector.threshold - 1);
  site.enclosing_mark = std::uint64_t(o.count) + o.entries;
  return true;
}

// A loop with compiled code whose last entry ran so many laps that a
// recording of the loop around it would record them all, and pass a trace's
// length before its first lap closed.
bool too_long_to_record(const VmJit& j, const CodeObject& code, std::uint64_t pc) {
  auto it = j.sites.find({&code, pc});
  if (it == j.sites.end() || it->second.key.code != code.code_hash() || !it->second.loop) return false;
  const LoopSite& inner = it->second;
  return inner.last_laps * std::max<std::size_t>(inner.loop->trace.ops.size(), 1) >= jit::MAX_TRACE_OPS;
}

// `arrival`: a while loop's first arrival at its header, from outside it,
// which only enters compiled code.
bool loop_entry(VMState& vm, VMHost& host, Frame& f, std::uint64_t pc, std::optional<std::uint64_t> back_edge,
                bool arrival = false) {
  VmJit& j = data(vm);
  if (!f.code) return true;
  const CodeObject& code = *f.code;
  if (vm.recording && !j.rec_function && !j.rec_extending && vm.depth == j.rec_depth && j.rec_code == &code &&
      pc != j.rec_key.start && too_long_to_record(j, code, pc)) {
    // The loop being recorded is given up (recorded, without code), and
    // this one runs its compiled code as it would outside a recording.
    say(vm, "Loop at {} holds the compiled loop at {}, too long to record: interpreted from here", j.rec_key.start, pc);
    jit_stop_recording(vm);
  }
  if (vm.recording) {
    if (!back_edge && !j.rec_function && vm.depth == j.rec_depth && j.rec_code == &code && pc == j.rec_key.start) {
      if (j.rec_back_edge) {
        // A while loop whose back edge lands on a range loop's test: the
        // recording from that edge holds no body yet, so it ends unused.
        jit_stop_recording(vm);
      } else {
        // Back at the traced range loop's own test by a branch rather than
        // its step: that path is an iteration too, and closes the trace.
        j.recorder.record_loop_back(pc);
        finish_recording(vm, j, Closed::Header);
      }
    }
    return true;
  }
  if (j.last_code != &code || j.last_pc != pc || !j.last_site) {
    j.last_site = &j.sites[{&code, pc}];
    j.last_code = &code;
    j.last_pc = pc;
  }
  LoopSite& site = *j.last_site;
  if (const std::uint64_t ck = code.code_hash(); site.key.code != ck || site.key.start != pc) [[unlikely]] {
    release_guards(site.callees);
    site = LoopSite{};
    site.key = {ck, pc};
    j.detector.record_call(detector_key(site.key));  // tracked from here on
  }
  if (back_edge) site.back_edge = *back_edge;
  if (site.refused || (site.recorded && !site.loop)) {
    // Refused, or recorded without a result: no later arrival changes that.
    code.jit_give_up(pc);
    if (pc > 0) code.jit_mark_loop_after(pc - 1, false);
    return true;
  }
  if (site.rest) {
    --site.rest;
    return true;
  }
  const char* kind = back_edge ? "while loop" : "for-range loop";
  bool ran = false;
  const auto range = bytecode::unpack_for_range_int(code.bytecode[pc].arg);
  std::optional<std::int64_t> var_before, counter_before;
  if (!back_edge && range.var_slot < f.locals.size() && f.locals[range.var_slot].is(ValueTag::Int))
    var_before = f.locals[range.var_slot].as_int();
  {
    std::lock_guard lock(j.mu);
    if (!j.state) return true;
    if (!site.loop && !site.warm_tried) {
      site.warm_tried = true;
      const std::size_t n = f.locals.size();
      if ((site.loop = warm_start(*j.state, site.key, code, n))) say(vm, "Warm-start: {} at {} loaded from cache", kind, pc);
    }
    if (site.loop) {
      if (back_edge) {
        if (!site.counter_known) find_lap_counter(site, site.loop->trace);
        counter_before = counter_value(site, f);
      }
      ran = enter(vm, host, j, f, site);
    }
  }
  if (site.loop) {
    // A while loop opened by a block push just before its header is
    // entered from there too, before its first lap.
    if (back_edge && pc > 0 && code.bytecode[pc - 1].op == VmOpcode::PushBlock) code.jit_mark_loop_after(pc - 1, true);
    if (arrival && !j.entered) return true;
    if (ran) {
      if (back_edge) {
        say(vm, "Executed compiled trace for while loop at {}", pc);
      } else if (vm.trace_enabled) {
        // The loop ran to its end when its test now says so.
        const Value v = f.locals[range.var_slot], stop = f.locals[range.stop_slot];
        const bool more = !v.is(ValueTag::Int) || !stop.is(ValueTag::Int) ||
                          (range.descending ? v.as_int() > stop.as_int() : v.as_int() < stop.as_int());
        say(vm, "Executed compiled trace for loop at {} (guard_failed={})", pc, more);
      }
      if (!store_scope_names(vm, host, f, site.plan, j.slots.data())) return false;
    }
    const bool entered = std::exchange(j.entered, false);
    std::optional<std::uint64_t> laps;
    if (back_edge) laps = while_laps(site, f, counter_before, ran);
    else if (ran && var_before) laps = range_laps(site, code, pc, range.var_slot, *var_before, f.locals[range.var_slot]);
    // An entry on arrival that ran no lap (the loop's test failed at once,
    // or its first lap took a path the trace has not seen) tells nothing of
    // the compiled code, and the back edge will see that path.
    if (arrival && laps.value_or(0) == 0) return poll_interrupt(vm);
    if (laps && mostly_exits(site, *laps)) {
      if (site.paid) {
        // Its entries have paid before: a stretch of short ones (an
        // escape-time loop at its image's edge) rests the compiled code for
        // a while instead of giving it up.
        site.rest = LOOP_REST_ARRIVALS;
      } else {
        say(vm, "Loop at {} leaves its compiled code too often, interpreted from here", pc);
        site.refused = true;
      }
    }
    // A compiled loop gives control back every 65,536 iterations or so; the
    // poll may hand the interpreter lock over, so the JIT's lock is let go.
    if (!poll_interrupt(vm)) return false;
    // The interpreter runs the lap the compiled code left, when the loop goes
    // on: a path the trace has not seen, recorded to join it.
    if (entered && back_edge && !site.refused && !site.rest && site.extensions < MAX_LOOP_EXTENSIONS &&
        site.extension_tries < MAX_EXTENSION_TRIES) {
      ++site.extension_tries;
      start_recording(vm, j, f, site.key, back_edge, true);
      j.rec_extending = true;
    }
    return true;
  }
  if (site.recorded) return true;
  if (site.pending) {
    site.pending = false;
    site.recorded = true;
    start_recording(vm, j, f, site.key, back_edge);
    return true;
  }
  if (++site.count >= j.detector.threshold) {
    if (back_edge && leave_to_enclosing(j, code, pc, *back_edge, site)) return true;
    // Another VM or process may have compiled this loop since its first
    // arrival: its cached code spares the recording.
    {
      std::lock_guard lock(j.mu);
      if (!j.state) return true;
      const std::size_t n = f.locals.size();
      if ((site.loop = warm_start(*j.state, site.key, code, n))) {
        if (back_edge) say(vm, "While loop at offset {} compiled from cache", pc);
        else say(vm, "ForRange loop at {} compiled from cache", pc);
        return true;
      }
    }
    // One recording per loop: its end compiles the loop or refuses it. A
    // range loop is recorded from its next test, a while loop from here.
    if (back_edge) {
      site.recorded = true;
      start_recording(vm, j, f, site.key, back_edge);
    } else {
      site.pending = true;
      say(vm, "Hot loop detected at {}, will trace next iteration", pc);
    }
  }
  return true;
}

FunctionSite& function_site(VmJit& j, const CodeObject& code) {
  FunctionSite& s = j.functions[&code];
  if (const std::uint64_t h = code.code_hash(); s.id.empty() || s.code_hash != h) [[unlikely]] {
    release_guards(s.pure_callees);
    s = FunctionSite{};
    s.code_hash = h;
    // The fingerprint names the function; the code key tells two functions
    // of one name and body but other constants apart.
    s.id = fmt::format("{}@{:016x}", code.fingerprint(), h);
  }
  return s;
}

// The code a function value runs: a handle of the function table, a
// VMFunction or an object with `vm_code`; null for anything else.
const CodeObject* code_of_value(VMState& vm, Value v) {
  if (v.is(ValueTag::Function)) {
    const FunctionEntry* e = vm.functions->find(v);
    return e ? e->code.get() : nullptr;
  }
  if (!v.is(ValueTag::Object)) return nullptr;
  py::Owned obj = py::Owned::steal(v.to_py());
  if (!obj) {
    PyErr_Clear();
    return nullptr;
  }
  const VMFunctionRecord* g = vm_function_record(obj.get());
  if (!g) return nullptr;
  // The record outlives the call: the function value stays on the stack.
  return code_of(g->code.get()).get();
}

// The typed operation of a call of one of Python's own builtins with
// `argc` arguments (any count when 0 is asked: is it one of them at all).
// The object must be the builtin itself, not something of its name.
std::optional<jit::TraceOp> builtin_op(Value v, std::uint32_t argc) {
  if (!v.is(ValueTag::Object)) return std::nullopt;
  static PyObject* const builtins = [] {
    PyObject* m = PyImport_ImportModule("builtins");
    PyObject* d = m ? PyModule_GetDict(m) : nullptr;  // kept for the process
    if (!d) PyErr_Clear();
    return d;
  }();
  if (!builtins) return std::nullopt;
  py::Owned obj = py::Owned::steal(v.to_py());
  if (!obj) {
    PyErr_Clear();
    return std::nullopt;
  }
  for (const auto& b : jit::BUILTIN_FORMS) {
    if (PyDict_GetItemString(builtins, b.name.data()) != obj.get()) continue;
    if (argc == 0 || argc == b.argc) return b.op();
    return std::nullopt;
  }
  return std::nullopt;
}

// What the inliner may put in place of a call of a pure function.
void register_snapshot(VmJit& j, FunctionSite& s, const CodeObject& code) {
  if (s.snapshot || !code.is_pure) return;
  s.snapshot = true;
  jit::PureFunction f;
  f.code = code.bytecode;
  f.names = code.names;
  f.nargs = code.nargs;
  f.complexity = code.complexity;
  f.is_pure = true;
  for (Value c : code.constants) {
    if (c.is_double()) f.constants.push_back(jit::PureConst{true, c.bits()});
    else if (c.is(ValueTag::Int)) f.constants.push_back(jit::PureConst{false, std::uint64_t(c.as_int())});
    else f.constants.push_back(std::nullopt);
  }
  std::lock_guard lock(j.mu);
  if (j.state) j.state->register_pure_function(s.id, std::move(f));
}

// What a compiled function gave: its result word, or none after a side
// exit, when the call runs in the interpreter.
std::optional<Value> compiled_result(const VMState& vm, const CodeObject& code, std::int64_t r) {
  if (r == -1) {
    if (vm.trace_enabled)
      say(vm, "Guard failure in compiled function {}, falling back to interpreter", code.fingerprint());
    return std::nullopt;
  }
  if (vm.trace_enabled) say(vm, "Called compiled function: {}, result_raw = {:#x}", code.fingerprint(), std::uint64_t(r));
  return Value::from_bits(std::uint64_t(r));
}

bool frame_runs(const VMState& vm, const CodeObject& code) {
  for (std::size_t d = 0; d < vm.depth; ++d)
    if (vm.frame_store[d].code.get() == &code) return true;
  return false;
}

void start_function_recording(VMState& vm, VmJit& j, FunctionSite& s, const CodeObject& code, const char* how) {
  clear_recording_marks(j);
  s.pending = false;
  s.recorded = true;
  j.recorder.start_function_trace(s.id, code.nlocals, code.nargs);
  j.rec_function = true;
  j.rec_site = &s;
  j.rec_depth = vm.depth + 1;  // the frame the call is about to push
  j.rec_code = &code;
  vm.recording = true;
  say(vm, "Started tracing function '{}' (params: {}) [{}]", code.name, code.nargs, how);
}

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

}  // namespace

bool jit_loop_header(VMState& vm, VMHost& host, Frame& f, std::uint64_t pc) {
  return loop_entry(vm, host, f, pc, std::nullopt);
}

bool jit_back_edge(VMState& vm, VMHost& host, Frame& f, std::uint64_t pc, std::uint64_t target) {
  return loop_entry(vm, host, f, target, pc);
}
bool jit_loop_arrival(VMState& vm, VMHost& host, Frame& f, std::uint64_t header) {
  if (vm.recording || !f.code || !vm.jit_data) return true;
  VmJit& j = *made_data(vm);
  auto it = j.sites.find({&*f.code, header});
  if (it == j.sites.end() || it->second.key.code != f.code->code_hash() || !it->second.loop || !it->second.back_edge ||
      it->second.rest)
    return true;
  return loop_entry(vm, host, f, header, it->second.back_edge, true);
}

std::optional<Value> jit_call_function(VMState& vm, const CodeObject& code, const Value* args, std::uint32_t argc) {
  if (!vm.jit_enabled) return std::nullopt;
  VmJit& j = data(vm);
  FunctionSite& s = function_site(j, code);
  register_snapshot(j, s, code);
  if (s.compiled) {
    // Only what the trace was typed for enters: every parameter given, each
    // of the kind its guard names.
    if (argc != code.nargs || code.vararg_idx >= 0) return std::nullopt;
    for (auto p : s.int_params)
      if (!args[p].is(ValueTag::Int)) return std::nullopt;
    for (auto p : s.float_params)
      if (!args[p].is_double()) return std::nullopt;
    const std::size_t n = std::max<std::size_t>(s.compiled->max_slot + 1, code.nlocals);
    if (j.slots.size() < n) j.slots.resize(n);
    std::fill(j.slots.begin(), j.slots.begin() + n, 0);
    for (std::uint32_t i = 0; i < argc && i < n; ++i) j.slots[i] = args[i].bits();
    std::int64_t r;
    {
      std::lock_guard lock(j.mu);
      if (!j.state) return std::nullopt;
      r = s.compiled->entry(j.slots.data(), 0);
    }
    return compiled_result(vm, code, r);
  }
  if (vm.recording) return std::nullopt;  // the recording hook sees the call
  if (s.pending && !frame_runs(vm, code)) {
    start_function_recording(vm, j, s, code, "pending \u2192 top-level");
    return std::nullopt;
  }
  if (s.recorded || s.pending || ++s.count < j.detector.threshold) return std::nullopt;
  say(vm, "Function '{}' became hot (id: {})", code.name, code.fingerprint());
  if (frame_runs(vm, code)) {
    s.pending = true;
    say(vm, "Function became hot during recursion, pending trace for next top-level call");
    return std::nullopt;
  }
  start_function_recording(vm, j, s, code, "top-level");
  return std::nullopt;
}

namespace {

// Compiles the function's body for calls through its handles, typed by this
// call's arguments; its self calls are the loads of names that give the
// function now, and every entry checks them again.
bool compile_body(VMState& vm, VMHost& host, VmJit& j, FunctionSite& s, Frame& f, Value callee, std::uint32_t argc) {
  const CodeObject& code = *f.code;
  say(vm, "Function '{}' became hot (id: {})", code.name, code.fingerprint());
  if (argc != code.nargs || code.vararg_idx >= 0 || code.nargs > f.locals.size()) return false;
  jit::FunctionBody b;
  b.func_id = s.id + "/body";
  b.code = code.bytecode;
  b.nargs = code.nargs;
  b.nlocals = code.nlocals;
  for (Value c : code.constants) b.constants.push_back(c.bits());
  for (std::uint64_t p = 0; p < code.nargs; ++p) {
    if (!f.locals[p].is(ValueTag::Int) && !f.locals[p].is_double()) return false;
    b.float_params.push_back(f.locals[p].is_double());
  }
  b.self_names.assign(code.names.size(), false);
  b.pure_names.assign(code.names.size(), {});
  std::vector<std::uint64_t> words(code.names.size(), 0);
  std::vector<bool> asked(code.names.size(), false);
  for (const auto& ins : code.bytecode) {
    if (ins.op != VmOpcode::LoadScope || ins.arg >= code.names.size() || asked[ins.arg]) continue;
    asked[ins.arg] = true;
    // A name the function binds as a local of its own is read from there.
    if (code.global_cache(ins.arg).slot < f.locals.size()) continue;
    words[ins.arg] = scope_word(vm, host, f, ins.arg);
    b.self_names[ins.arg] = words[ins.arg] == callee.bits();
    if (b.self_names[ins.arg] || words[ins.arg] == 0) continue;
    // A pure function called by name: its snapshot is what the inliner
    // puts in place of the call.
    const CodeObject* pure = code_of_value(vm, Value::from_bits(words[ins.arg]));
    if (!pure || !pure->is_pure || pure == &code) continue;
    FunctionSite& ps = function_site(j, *pure);
    register_snapshot(j, ps, *pure);
    b.pure_names[ins.arg] = ps.id;
  }
  std::vector<std::uint32_t> used, pure_used;
  auto trace = jit::translate_function_body(b, &used, &pure_used);
  if (!trace) {
    say(vm, "Function compilation failed: {}", trace.error());
    return false;
  }
  // A body that does not call itself gains little over the interpreter's
  // own call, and compiling it would load the code generator for that.
  if (used.empty()) return false;
  std::lock_guard lock(j.mu);
  if (!j.state) return false;
  auto r = j.state->compile_function_trace(*trace);
  if (!r) {
    say(vm, "Function compilation failed: {}", r.error());
    return false;
  }
  say(vm, "Function compiled successfully: {} (max_slot: {}, guards: {})", b.func_id, r->max_slot, used.size());
  s.body_int_params.clear();
  s.body_float_params.clear();
  for (std::uint64_t p = 0; p < code.nargs; ++p) (b.float_params[p] ? s.body_float_params : s.body_int_params).push_back(p);
  s.self_names = std::move(used);
  release_guards(s.pure_callees);
  for (auto name : pure_used) {
    retain(Value::from_bits(words[name]));
    s.pure_callees.push_back({name, words[name]});
  }
  j.state->register_compiled_function(b.func_id, std::move(*r));
  s.body = j.state->compiled_function(b.func_id);
  return true;
}

}  // namespace

std::optional<Value> jit_enter_frame(VMState& vm, VMHost& host, Frame& f, Value callee, std::uint32_t argc,
                                     bool& failed) {
  VmJit& j = data(vm);
  const CodeObject& code = *f.code;
  FunctionSite& s = function_site(j, code);
  if (!s.body) {
    if (s.body_tried || ++s.handle_calls < j.detector.threshold) return std::nullopt;
    s.body_tried = true;
    if (!compile_body(vm, host, j, s, f, callee, argc)) {
      code.jit_give_up_function();
      return std::nullopt;
    }
  }
  if (vm.depth > s.interpreted_from) return std::nullopt;
  s.interpreted_from = SIZE_MAX;
  // Calls that mostly do not fit the body (other kinds of arguments) only
  // pay for the checks: they go back to the plain path.
  auto miss = [&]() -> std::optional<Value> {
    if (++s.body_misses >= 64 && s.body_misses > 2 * s.body_runs) {
      s.body = nullptr;
      code.jit_give_up_function();
    }
    return std::nullopt;
  };
  if (argc != code.nargs || code.vararg_idx >= 0) return miss();
  for (auto p : s.body_int_params)
    if (!f.locals[p].is(ValueTag::Int)) return miss();
  for (auto p : s.body_float_params)
    if (!f.locals[p].is_double()) return miss();
  // Compiled self calls nest without frames, as deep as the compiled
  // code's own limit: that must fit below the VM's, or a recursion the
  // interpreter refuses could succeed.
  if (vm.depth + std::size_t(jit::MAX_TRACE_DEPTH) + 2 >= MAX_CALL_DEPTH) return std::nullopt;
  for (auto name : s.self_names)
    if (scope_word(vm, host, f, name) != callee.bits()) return std::nullopt;
  for (const auto& g : s.pure_callees)
    if (scope_word(vm, host, f, g.name) != g.word) return std::nullopt;
  const std::size_t n = std::max<std::size_t>(s.body->max_slot + 1, code.nlocals);
  if (j.slots.size() < n) j.slots.resize(n);
  std::fill(j.slots.begin(), j.slots.begin() + n, 0);
  for (std::uint32_t i = 0; i < argc && i < n; ++i) j.slots[i] = f.locals[i].bits();
  std::int64_t r;
  {
    std::lock_guard lock(j.mu);
    if (!j.state) return std::nullopt;
    r = s.body->entry(j.slots.data(), 0);
  }
  // A tail recursion gives control back now and then with its next call's
  // arguments: the frame takes them (a side exit reruns the call from
  // there), the interpreter polls, and the compiled loop goes on.
  while (r == jit::TRACE_RESUME) {
    for (std::uint32_t i = 0; i < code.nargs; ++i) {
      Value old = f.locals[i];
      f.locals[i] = Value::from_bits(j.slots[i]);
      release(old);
    }
    if (!poll_interrupt(vm)) {
      failed = true;
      return std::nullopt;
    }
    std::fill(j.slots.begin(), j.slots.begin() + n, 0);
    for (std::uint32_t i = 0; i < code.nargs && i < n; ++i) j.slots[i] = f.locals[i].bits();
    std::lock_guard lock(j.mu);
    if (!j.state) return std::nullopt;
    r = s.body->entry(j.slots.data(), 0);
  }
  ++s.body_runs;
  if (r == -1) {
    s.interpreted_from = vm.depth;
    // A body that mostly leaves (a result of another kind, a depth beyond
    // its own) only doubles the work: calls go back to the plain path.
    if (++s.body_exits >= 16 && s.body_exits * 2 > s.body_runs) {
      s.body = nullptr;
      code.jit_give_up_function();
    }
  }
  return compiled_result(vm, code, r);
}

void jit_record(VMState& vm, Frame& f, std::uint64_t pc, std::uint8_t op_byte, std::uint32_t arg) {
  VmJit& j = data(vm);
  if (vm.depth > j.rec_depth) return;  // a call made by the recorded code runs
  if (j.rec_function && j.rec_returned && vm.depth < j.rec_depth) return finish_function(vm, j);
  if (vm.depth < j.rec_depth || f.code.get() != j.rec_code || !j.recorder.active()) return jit_stop_recording(vm);
  if (!j.rec_function && (pc < j.recorder.bound_start.value_or(0) || pc > j.recorder.bound_end.value_or(0))) {
    // A while loop left by its own test (or a break) before the back edge:
    // that was its last iteration, no verdict on the loop. An escape-time
    // loop ends often; one of its next iterations is recorded instead.
    if (j.rec_back_edge && !j.rec_extending)
      if (auto it = j.sites.find({j.rec_code, j.rec_key.start});
          it != j.sites.end() && it->second.key == j.rec_key && ++it->second.cut_short <= MAX_CUT_SHORT)
        it->second.recorded = false;
    return jit_stop_recording(vm);
  }
  const auto op = VmOpcode(op_byte);
  const CodeObject& code = *f.code;
  Value* sb = f.stack.data();
  const std::uint32_t depth = f.stack.size();
  auto& rec = j.recorder;
  // The value a scope load pushed, now that it is there: a small integer is
  // a read of the scope, a function value is left to its call.
  if (auto load = j.scope_load) {
    j.scope_load.reset();
    const bool landed = depth == load->depth + 1;
    const Value v = landed ? sb[load->depth] : Value::nil();
    if (landed && v.is(ValueTag::Int))
      rec.record_load_scope(code.names[load->name], v.as_int(), load->pc);
    else if (landed && (code_of_value(vm, v) || builtin_op(v, 0)))
      j.callees.emplace_back(load->depth, load->name);
    else
      rec.record_fallback(VmOpcode::LoadScope, load->pc);
  }
  // A function value recorded as nothing is consumed by its call and by
  // nothing else, or the trace's stack would not be the VM's.
  if (!j.callees.empty()) {
    const std::uint32_t pos = j.callees.back().first;
    bool ok = op == VmOpcode::Call && std::uint64_t(arg) + pos + 1 == depth;
    if (!ok && depth > pos) {
      const auto e = bytecode::stack_effect(bytecode::Instruction{op, arg});
      std::int64_t reads = std::max(e.pops, e.taken_pops);
      const bool push_only = op == VmOpcode::LoadLocal || op == VmOpcode::LoadLocalAny || op == VmOpcode::LoadConst ||
                             op == VmOpcode::LoadScope || op == VmOpcode::LoadGlobal;
      if (!push_only) reads = std::max<std::int64_t>(reads, 1);
      ok = std::int64_t(depth) - reads > std::int64_t(pos);
    }
    if (!ok) {
      j.callees.clear();
      return rec.record_fallback(op, pc);
    }
  }
  switch (op) {
    case VmOpcode::LoadConst:
      if (arg >= code.constants.size()) return rec.record_fallback(op, pc);
      if (nil_dropped(code, pc, arg)) return rec.record_const_int(0, pc);
      rec.record_const_word(code.constants[arg].bits(), pc);
      return;
    case VmOpcode::LoadScope:
      if (arg >= code.names.size()) return rec.record_fallback(op, pc);
      j.scope_load = VmJit::ScopeLoad{depth, arg, pc};
      return;
    case VmOpcode::StoreScope: {
      if (std::exchange(j.copy_at, UINT64_MAX) == pc) return;
      // Only a loop's store to a name with a slot of its own is compiled:
      // the slot carries it through the iterations and the VM stores it to
      // the scope after. A compiled function has no frame to store from.
      if (j.rec_function || arg >= code.names.size() || depth == 0 || number_kind(sb[depth - 1]) == Number::Other) return rec.record_fallback(op, pc);
      auto it = code.slotmap.find(code.names[arg]);
      if (it == code.slotmap.end() || it->second >= f.locals.size() || it->second >= code.nlocals)
        return rec.record_fallback(op, pc);
      auto [active, used] = rec.record_store_scope(code.names[arg], pc, true, it->second);
      if (active && used != it->second) rec.record_fallback(op, pc);
      return;
    }
    case VmOpcode::PushBlock: {
      // A loop inside the traced one opens a block for its body's locals:
      // compiled code can keep them when they start unbound, and nothing
      // else is unbound that the block's end would unbind.
      // At module level the block's names are module variables while it is
      // open; the loop's entry checks that the module binds none of them.
      const auto [first, module_level] = bytecode::unpack_push_block(arg);
      bool fresh = !j.rec_function && first <= f.locals.size() && (!module_level || code.is_module_code());
      for (std::size_t s = 0; s < f.locals.size() && fresh; ++s) fresh = f.locals[s].is_canary() == (s >= first);
      if (!fresh) return rec.record_fallback(op, pc);
      return rec.open_block(first, pc);
    }
    case VmOpcode::PopBlock:
      if (arg > 1 || !rec.close_block(pc)) rec.record_fallback(op, pc);
      return;
    case VmOpcode::LoadGlobal:
      rec.record_fallback(op, pc);
      return;
    case VmOpcode::Call: {
      // A function trace calls nothing: its callee's name could be bound to
      // another function by the time the compiled code runs, and a call
      // without a frame has no scope to look it up in.
      if (j.rec_function || j.callees.empty() || std::uint64_t(arg) + j.callees.back().first + 1 != depth)
        return rec.record_fallback(op, pc);
      const std::uint32_t name = j.callees.back().second;
      j.callees.pop_back();
      const Value fn = sb[depth - arg - 1];
      if (auto b = arg ? builtin_op(fn, arg) : std::nullopt) {
        rec.push_op(*b, pc);
      } else if (const CodeObject* callee = code_of_value(vm, fn); callee && callee->is_pure) {
        FunctionSite& s = function_site(j, *callee);
        register_snapshot(j, s, *callee);
        rec.record_call(s.id, arg, true, pc);
      } else {
        return rec.record_fallback(op, pc);
      }
      retain(fn);
      j.rec_callees.push_back({name, fn.bits()});
      return;
    }
    case VmOpcode::JumpIfFalse: case VmOpcode::JumpIfTrue: {
      if (depth == 0) return rec.record_fallback(op, pc);
      const Value v = sb[depth - 1];
      bool truthy = false;
      if (v.is(ValueTag::Bool)) truthy = v.as_bool();
      else if (v.is(ValueTag::Int)) truthy = v.as_int() != 0;
      else if (v.is_double()) truthy = v.as_double() != 0.0;
      else return rec.record_fallback(op, pc);
      if (!j.rec_extending && !j.rec_function && j.callees.empty() &&
          j.rec_arms.size() < MAX_UNTAKEN_ARMS && j.rec_arm_pcs.insert(pc).second)
        if (auto arm = untaken_arm(j, f, op, arg, truthy, pc)) j.rec_arms.push_back(std::move(*arm));
      return rec.record_branch(op, arg, truthy, pc);
    }
    case VmOpcode::JumpIfFalseOrPop: case VmOpcode::JumpIfTrueOrPop: case VmOpcode::Not: case VmOpcode::ToBool: {
      // `and`, `or` and `not` on numbers and booleans: guards on the truth
      // the interpreter is about to take, and a comparison for the value.
      using Truth = jit::TraceRecorder::Truth;
      if (depth == 0) return rec.record_fallback(op, pc);
      const Value v = sb[depth - 1];
      Truth kind = Truth::Int;
      bool truthy = false;
      if (v.is(ValueTag::Bool)) kind = Truth::Bool, truthy = v.as_bool();
      else if (v.is(ValueTag::Int)) truthy = v.as_int() != 0;
      else if (v.is_double()) kind = Truth::Float, truthy = v.as_double() != 0.0;
      else return rec.record_fallback(op, pc);
      if (op == VmOpcode::Not || op == VmOpcode::ToBool) return rec.record_truth(kind, op == VmOpcode::Not, pc);
      return rec.record_branch(op, arg, truthy, pc);
    }
    case VmOpcode::LoadLocal: case VmOpcode::LoadLocalAny: {
      if (!j.rec_function && module_copy_at(code, pc)) {
        // A jump past the pair, where a branch to it can land.
        j.copy_at = pc + 1;
        return rec.push_op(jit::TraceOp::with_index(T::Jump, pc + 2), pc);
      }
      // Only numbers are typed: anything else keeps the trace interpreted.
      if (arg >= f.locals.size() || number_kind(f.locals[arg]) == Number::Other) return rec.record_fallback(op, pc);
      if (!rec.record_instruction(VmOpcode::LoadLocal, arg, number_kind(f.locals[arg]) == Number::Int, pc))
        jit_stop_recording(vm);
      return;
    }
    case VmOpcode::Jump:
      if (!j.rec_function && j.rec_back_edge && arg == j.rec_key.start) {
        rec.record_loop_back(pc);
        finish_recording(vm, j, Closed::While);
        return;
      }
      if (!rec.record_instruction(op, arg, true, pc)) jit_stop_recording(vm);
      return;
    case VmOpcode::ForRangeStep:
      if (!rec.record_instruction(op, arg, true, pc)) {
        jit_stop_recording(vm);
        return;
      }
      if (!j.rec_function && !j.rec_back_edge && (arg & 0xffff) == j.rec_key.start)
        finish_recording(vm, j, Closed::Step);
      return;
    case VmOpcode::Return:
      if (!rec.record_instruction(op, arg, true, pc)) return jit_stop_recording(vm);
      // The traced call ends: its caller's next instruction closes the trace.
      if (j.rec_function) j.rec_returned = true;
      return;
    default: {
      bool is_int = true;
      if (jit::opcode_form(op).typed() && depth > 0) {
        const Value top = sb[depth - 1];
        is_int = top.is(ValueTag::Int) || top.is(ValueTag::Bool);
      }
      if (!rec.record_instruction(op, arg, is_int, pc)) jit_stop_recording(vm);
      return;
    }
  }
}

PyObject* jit_stats(VMState& vm) {
  VmJit& j = data(vm);
  const auto d = j.detector.stats();
  std::uint64_t compiled = d.compiled, cached = 0;
  {
    std::lock_guard lock(j.mu);
    if (j.state) {
      compiled = j.state->compiled_loop_count();
      cached = j.state->cached_traces();
    }
  }
  return Py_BuildValue("{s:K,s:K,s:K,s:K,s:K}", "total_loops_tracked", (unsigned long long)d.tracked, "hot_loops",
                       (unsigned long long)(d.hot + d.compiled), "tracing_loops",
                       (unsigned long long)j.detector.tracing.size(), "compiled_loops", (unsigned long long)compiled,
                       "cached_traces", (unsigned long long)cached);
}

}  // namespace ombrel
