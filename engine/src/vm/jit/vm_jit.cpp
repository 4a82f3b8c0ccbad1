// The JIT's driver on the VM side: switching it on and off, counting a
// loop's arrivals at its test or back edge until it is hot, entering its
// compiled code over the frame's slots and counting the laps each entry ran
// (a loop whose entries keep leaving goes back to the interpreter), and
// leaving a short inner while loop to the loop around it. Recording lives in
// vm_jit_recording.cpp, compiled functions in vm_jit_functions.cpp.
#include "engine/src/vm/jit/vm_jit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/src/config/directories.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/state/state.hpp"
#include "engine/src/vm/jit/cached_traces.hpp"
#include "engine/src/vm/jit/vm_jit_support.hpp"
#include "engine/src/vm/code/host.hpp"
#include "vm/src/bytecode/instruction.hpp"

namespace ombrel {

using bytecode::VmOpcode;
using T = jit::TraceOpTag;
using namespace vm_jit;

namespace {

// The blocks the traced loop opens inside itself (an inner loop's body
// locals): their locals are unbound at every lap's start and end, and the
// compiled code keeps them only while a block is open. So they are unbound
// at entry, never written back, and touched by no operation outside their
// block. A loop inside the trace may go round a block's start: what an
// earlier run of the block left is never read, since the code generator
// lets no path read a local typed by its stores before it stores it (the
// interpreter would find it unbound there). A module-level block's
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

}  // namespace

namespace vm_jit {

// The value a scope name holds now (none when it cannot be found, with no
// error left), one count held by the result.
ScopeValue scope_value(VMState& vm, VMHost& host, Frame& f, std::uint32_t name) {
  const std::uint32_t depth = f.stack.size();
  if (op_load_scope(vm, host, name) != Step::Next) {
    vm.error.reset();
    if (PyErr_Occurred()) PyErr_Clear();
    f.stack.set_size(depth);
    return {};
  }
  ScopeValue held;
  while (f.stack.size() > depth) held = ScopeValue(f.stack.pop());
  return held;
}

}  // namespace vm_jit

namespace {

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
    if (scope_value(vm, host, f, g.name).word() != g.word) return false;
  j.entry_words.assign(j.slots.begin(), j.slots.begin() + p.buffer);
  j.entered = true;
  j.handed_back = site.loop->entry(j.slots.data(), 0) == jit::TRACE_RESUME;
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

}  // namespace

namespace {

// The frames after a switch: each holds its code's JIT marks while the JIT
// is on (none while it is off), and none that is running goes on calling
// itself on the loop's plain path, which with the JIT on takes only
// functions the JIT leaves alone (see Frame::fn_word).
void switch_frames(VMState& vm) {
  for (std::size_t d = 0; d < vm.frame_store.size(); ++d) {
    Frame& f = vm.frame_store[d];
    if (f.insns && f.code) f.jit_marks = vm.jit_enabled ? f.code->jit_marks() : nullptr;
    if (d < vm.depth) f.fn_word = 0;
  }
}

}  // namespace

void jit_enable(VMState& vm, std::uint32_t threshold) {
  VmJit& j = data(vm);
  vm.jit_enabled = true;
  switch_frames(vm);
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
  switch_frames(vm);
  if (!vm.jit_data) return;
  VmJit& j = *made_data(vm);
  j.recorder.abort();
  clear_recording_marks(j);
  j.detector.reset();
  j.detector.threshold = jit::DEFAULT_HOT_THRESHOLD;
  for (auto& [k, site] : j.sites) release_guards(site.callees);
  for (auto& [k, fs] : j.functions) release_guards(fs.pure_callees);
  // A function waiting for its compile is the JIT's again when it comes back.
  for (auto& w : j.waiting) w.code->jit_release_function();
  j.waiting.clear();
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
  waiting.clear();
}

namespace {

// Counts one compiled entry by the laps it ran; true when the window of
// entries it closes ran too few laps to pay for their entries.
bool mostly_exits(LoopSite& site, std::uint64_t laps) {
  site.laps += laps;
  site.all_laps += laps;
  if (++site.entries % ENTRY_WINDOW != 0) return false;
  const bool poor = 2 * site.laps < PAYING_HALF_LAPS * ENTRY_WINDOW;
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
    if (step == 0 || step < -MAX_COUNTER_STEP || step > MAX_COUNTER_STEP) continue;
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
// counter only an entry that changed nothing is known to have run none.
std::uint64_t while_laps(const LoopSite& site, const Frame& f, std::optional<std::int64_t> before, bool changed) {
  if (site.counter_slot) {
    const auto after = counter_value(site, f);
    if (!before || !after) return 0;
    return distance(*after, *before) / distance(site.counter_step, 0);
  }
  return changed ? UNCOUNTED_ENTRY_LAPS : 0;
}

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

// A loop's last instruction: a range loop's closing block pop, a while
// loop's back edge (0 until one was seen).
std::uint64_t loop_end(const CodeObject& code, std::uint64_t header, const LoopSite& s) {
  const auto& insns = code.bytecode;
  if (header < insns.size() && insns[header].op == VmOpcode::ForRangeInt)
    return header + bytecode::unpack_for_range_int(insns[header].arg).exit_offset;
  return s.back_edge;
}

// Whether the loop from `lo` to `hi` spends its laps in a compiled loop
// inside it: its inner loops' work outweighs its own by INNER_SHARE.
bool inner_dominates(const VmJit& j, const CodeObject& code, const LoopSite& site, std::uint64_t lo,
                     std::uint64_t hi) {
  if (hi <= lo) return false;
  std::vector<bool> inner(hi - lo + 1, false);
  std::uint64_t work = 0;
  for (const auto& [k, s] : j.sites) {
    if (k.first != &code || s.key.code != site.key.code || k.second <= lo || k.second >= hi) continue;
    const std::uint64_t end = loop_end(code, k.second, s);
    if (end <= k.second || end > hi) continue;
    for (std::uint64_t q = k.second; q <= end; ++q) inner[q - lo] = true;
    if (s.loop && !s.refused && s.entries != 0)
      work = std::max<std::uint64_t>(work, s.all_laps / s.entries * s.loop->trace.ops.size());
  }
  const auto own = std::uint64_t(std::count(inner.begin(), inner.end(), false));
  return work >= INNER_SHARE * (own + INNER_SHARE);
}

// Whether compiled code of a loop at `pc` may run while the recording is
// paused in the loop around it (or in it).
bool paused_in(const VMState& vm, const VmJit& j, const CodeObject& code, std::uint64_t pc) {
  return j.paused && j.pause_skipped >= PAUSE_WATCHED && vm.depth == j.rec_depth && j.rec_code == &code &&
         pc >= j.pause_lo && pc <= j.pause_hi;
}

// `arrival`: a while loop's first arrival at its header, from outside it,
// which only enters compiled code.
bool loop_entry(VMState& vm, VMHost& host, Frame& f, std::uint64_t pc, std::optional<std::uint64_t> back_edge,
                bool arrival = false) {
  VmJit& j = data(vm);
  if (!f.code) return true;
  const CodeObject& code = *f.code;
  // A loop the recording is paused in runs as it would outside one, but
  // nothing is counted or recorded.
  const bool paused = vm.recording && paused_in(vm, j, code, pc);
  if (vm.recording && !paused) {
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
    if (entered && !j.handed_back && back_edge && !paused && !site.refused && !site.rest &&
        site.extensions < MAX_LOOP_EXTENSIONS &&
        site.extension_tries < MAX_EXTENSION_TRIES) {
      ++site.extension_tries;
      start_recording(vm, j, f, site.key, back_edge, true);
      j.rec_extending = true;
    }
    return true;
  }
  if (site.recorded || paused) return true;
  if (site.pending) {
    site.pending = false;
    site.recorded = true;
    start_recording(vm, j, f, site.key, back_edge);
    return true;
  }
  if (++site.count >= std::max(j.detector.threshold, site.wait)) {
    if (back_edge && leave_to_enclosing(j, code, pc, *back_edge, site)) return true;
    const std::uint64_t end = back_edge ? *back_edge : loop_end(code, pc, site);
    if (site.wait == 0 && inner_dominates(j, code, site, pc, end)) {
      site.wait = DOMINATED_WAIT;
      return true;
    }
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

}  // namespace

bool jit_loop_header(VMState& vm, VMHost& host, Frame& f, std::uint64_t pc) {
  return loop_entry(vm, host, f, pc, std::nullopt);
}

bool jit_back_edge(VMState& vm, VMHost& host, Frame& f, std::uint64_t pc, std::uint64_t target) {
  return loop_entry(vm, host, f, target, pc);
}
bool jit_loop_arrival(VMState& vm, VMHost& host, Frame& f, std::uint64_t header) {
  if (!f.code || !vm.jit_data) return true;
  VmJit& j = *made_data(vm);
  if (vm.recording && !paused_in(vm, j, *f.code, header)) return true;
  auto it = j.sites.find({&*f.code, header});
  if (it == j.sites.end() || it->second.key.code != f.code->code_hash() || !it->second.loop || !it->second.back_edge ||
      it->second.rest)
    return true;
  return loop_entry(vm, host, f, header, it->second.back_edge, true);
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
