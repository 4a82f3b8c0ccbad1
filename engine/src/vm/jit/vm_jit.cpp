#include "engine/src/vm/jit/vm_jit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/src/config/directories.hpp"
#include "engine/src/vm/dispatch/counting.hpp"
#include "engine/src/vm/dispatch/ops.hpp"
#include "engine/src/vm/dispatch/state.hpp"
#include "vm/src/bytecode/instruction.hpp"

namespace ombrel {

using bytecode::VmOpcode;
using T = jit::TraceOpTag;

namespace {

VmJit& data(VMState& vm) {
  if (!vm.jit_data) vm.jit_data = std::make_unique<VmJit>();
  return *vm.jit_data;
}

std::string detector_key(jit::LoopKey key) { return fmt::format("{}@{:016x}", jit::loop_key(key.start), key.code); }

// A trace from a cache file is outside input: it must fit the code it is
// about to run in (its loop, its slots, each operation made by the
// instruction at its position).
bool fits(const jit::Trace& t, const CodeObject& code, std::size_t nlocals, std::uint64_t pc) {
  const auto& insns = code.bytecode;
  if (t.is_function_trace || t.loop_start != pc || t.num_slots != nlocals || !t.scope_vars.empty()) return false;
  if (pc >= insns.size()) return false;
  if (t.op_pcs.size() != t.ops.size()) return false;
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    const auto& op = t.ops[i];
    const std::uint64_t at = t.op_pcs[i];
    if (at >= insns.size()) return false;
    const auto& ins = insns[at];
    const bool slot_op = op.tag == T::LoadLocal || op.tag == T::StoreLocal || op.tag == T::GuardInt ||
                         op.tag == T::GuardFloat || op.tag == T::StoreScope;
    if (!slot_op) continue;
    if (op.index() < nlocals) {
      if ((ins.op == VmOpcode::LoadLocal || ins.op == VmOpcode::StoreLocal) && ins.arg != op.index()) return false;
    } else if (ins.op != VmOpcode::Call || op.index() >= nlocals + 4096) {
      // Only an inlined call has slots beyond the frame's.
      return false;
    }
  }
  return true;
}

LoopEntryPlan plan_for(const jit::Trace& t, std::size_t nlocals) {
  LoopEntryPlan p;
  p.buffer = std::max<std::uint64_t>(nlocals, t.used_slots.empty() ? 0 : t.max_used_slot() + 1);
  if (!t.scope_vars.empty()) p.enterable = false;
  std::map<std::uint64_t, T> kinds;
  std::set<std::uint64_t> stored;
  for (const auto& op : t.ops) {
    if (op.tag == T::GuardInt || op.tag == T::GuardFloat) kinds[op.index()] = op.tag;
    if (op.tag == T::StoreLocal && op.index() < nlocals) stored.insert(op.index());
  }
  for (auto [s, k] : kinds) {
    if (s >= nlocals) p.enterable = false;
    (k == T::GuardInt ? p.int_slots : p.float_slots).push_back(s);
  }
  p.stored.assign(stored.begin(), stored.end());
  return p;
}

// Runs the compiled loop over the frame's slots; the caller holds the JIT
// mutex. Nothing is allocated once the buffer has grown.
void enter(VmJit& j, Frame& f, LoopSite& site) {
  if (!site.planned) {
    site.plan = plan_for(site.loop->trace, f.locals.size());
    site.planned = true;
  }
  const LoopEntryPlan& p = site.plan;
  if (!p.enterable) {
    site.refused = true;
    return;
  }
  const std::size_t n = f.locals.size();
  for (auto s : p.int_slots)
    if (s >= n || !f.locals[s].is(ValueTag::Int)) return;
  for (auto s : p.float_slots)
    if (s >= n || !f.locals[s].is_double()) return;
  if (j.slots.size() < p.buffer) j.slots.resize(p.buffer);
  for (std::size_t s = 0; s < n && s < p.buffer; ++s) j.slots[s] = f.locals[s].bits();
  for (std::size_t s = n; s < p.buffer; ++s) j.slots[s] = 0;
  site.loop->entry(j.slots.data(), 0);
  // The loop always gives its slots back at an iteration's start: what it
  // stored is what the interpreter would have stored, and only that.
  for (auto s : p.stored) {
    Value old = f.locals[s];
    f.locals[s] = Value::from_bits(j.slots[s]);
    release(old);
  }
}

// A range loop from its test, which is running now and which the hook
// therefore does not see; a while loop from its back edge (`end`), so the
// hook sees its header first.
void start_recording(VMState& vm, VmJit& j, Frame& f, jit::LoopKey key, std::optional<std::uint64_t> end) {
  const CodeObject& code = *f.code;
  j.recorder.start_loop_trace(key.start, f.locals.size());
  j.rec_depth = vm.depth;
  j.rec_code = &code;
  j.rec_key = key;
  j.rec_back_edge = end.has_value();
  vm.recording = true;
  if (end) {
    j.recorder.set_bounds(key.start, *end);
    return;
  }
  const auto r = bytecode::unpack_for_range_int(code.bytecode[key.start].arg);
  j.recorder.set_bounds(key.start, key.start + r.exit_offset);
  j.recorder.record_instruction(VmOpcode::ForRangeInt, code.bytecode[key.start].arg, true, key.start);
}

void finish_recording(VMState& vm, VmJit& j) {
  vm.recording = false;
  auto trace = j.recorder.take();
  if (!trace) return;
  std::lock_guard lock(j.mu);
  if (!j.state) return;
  auto r = j.state->compile_loop_trace(j.rec_key, std::move(*trace));
  auto it = j.sites.find({j.rec_code, j.rec_key.start});
  if (it == j.sites.end() || !(it->second.key == j.rec_key)) return;
  if (r && *r) {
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
  VmJit& j = *vm.jit_data;
  j.recorder.abort();
  j.detector.reset();
  j.detector.threshold = jit::DEFAULT_HOT_THRESHOLD;
  j.sites.clear();
  j.last_site = nullptr;
  std::lock_guard lock(j.mu);
  j.state.reset();
}

void jit_stop_recording(VMState& vm) {
  vm.recording = false;
  if (vm.jit_data) vm.jit_data->recorder.abort();
}

namespace {

bool loop_entry(VMState& vm, Frame& f, std::uint64_t pc, std::optional<std::uint64_t> back_edge) {
  VmJit& j = data(vm);
  if (!f.code) return true;
  const CodeObject& code = *f.code;
  if (vm.recording) {
    // Back at the traced range loop's own test: its iteration ended some
    // other way than by its step, and the recording with it.
    if (!back_edge && vm.depth == j.rec_depth && j.rec_code == &code && pc == j.rec_key.start) jit_stop_recording(vm);
    return true;
  }
  if (j.last_code != &code || j.last_pc != pc || !j.last_site) {
    j.last_site = &j.sites[{&code, pc}];
    j.last_code = &code;
    j.last_pc = pc;
  }
  LoopSite& site = *j.last_site;
  if (const std::uint64_t ck = code.code_hash(); site.key.code != ck || site.key.start != pc) [[unlikely]] {
    site = LoopSite{};
    site.key = {ck, pc};
    j.detector.record_call(detector_key(site.key));  // tracked from here on
  }
  if (site.refused) return true;
  {
    std::lock_guard lock(j.mu);
    if (!j.state) return true;
    if (!site.loop && !site.warm_tried) {
      site.warm_tried = true;
      const std::size_t n = f.locals.size();
      if (j.state->warm_start_loop(site.key, [&](const jit::Trace& t) { return fits(t, code, n, pc); }))
        site.loop = j.state->compiled_loop(site.key);
    }
    if (site.loop) enter(j, f, site);
  }
  // A compiled loop gives control back every 65,536 iterations or so; the
  // poll may hand the interpreter lock over, so the JIT's lock is let go.
  if (site.loop) return poll_interrupt(vm);
  if (site.recorded) return true;
  if (++site.count >= j.detector.threshold) {
    // One recording per loop: its end compiles the loop or refuses it.
    site.recorded = true;
    start_recording(vm, j, f, site.key, back_edge);
  }
  return true;
}

}  // namespace

bool jit_loop_header(VMState& vm, Frame& f, std::uint64_t pc) { return loop_entry(vm, f, pc, std::nullopt); }

bool jit_back_edge(VMState& vm, Frame& f, std::uint64_t pc, std::uint64_t target) {
  return loop_entry(vm, f, target, pc);
}

void jit_record(VMState& vm, Frame& f, std::uint64_t pc, std::uint8_t op_byte, std::uint32_t arg) {
  VmJit& j = data(vm);
  if (vm.depth > j.rec_depth) return;  // a call made by the iteration runs
  if (vm.depth < j.rec_depth || f.code.get() != j.rec_code || !j.recorder.active()) return jit_stop_recording(vm);
  if (pc < j.recorder.bound_start.value_or(0) || pc > j.recorder.bound_end.value_or(0)) return jit_stop_recording(vm);
  const auto op = VmOpcode(op_byte);
  const CodeObject& code = *f.code;
  Value* sb = f.stack.data();
  const std::uint32_t depth = f.stack.size();
  auto number_kind = [](Value v) -> int {  // 0 int, 1 float, -1 neither
    if (v.is(ValueTag::Int)) return 0;
    if (v.is_double()) return 1;
    return -1;
  };
  auto& rec = j.recorder;
  switch (op) {
    case VmOpcode::LoadConst:
      if (arg < code.constants.size()) rec.record_const_word(code.constants[arg].bits(), pc);
      else rec.record_fallback(op, pc);
      return;
    case VmOpcode::LoadGlobal: case VmOpcode::LoadScope: case VmOpcode::StoreScope: case VmOpcode::Call:
      rec.record_fallback(op, pc);
      return;
    case VmOpcode::JumpIfFalse: case VmOpcode::JumpIfTrue: {
      if (depth == 0) return rec.record_fallback(op, pc);
      const Value v = sb[depth - 1];
      if (v.is(ValueTag::Bool)) return rec.record_branch_guard(v.as_bool(), pc);
      if (v.is(ValueTag::Int)) return rec.record_branch_guard(v.as_int() != 0, pc);
      if (v.is_double()) return rec.record_branch_guard(v.as_double() != 0.0, pc);
      return rec.record_fallback(op, pc);
    }
    case VmOpcode::LoadLocal: {
      // Only numbers are typed: anything else keeps the trace interpreted.
      if (arg < f.locals.size() && number_kind(f.locals[arg]) < 0) return rec.record_fallback(op, pc);
      if (!rec.record_instruction(op, arg, arg >= f.locals.size() || number_kind(f.locals[arg]) == 0, pc))
        vm.recording = false;
      return;
    }
    case VmOpcode::Jump:
      if (j.rec_back_edge && arg == j.rec_key.start) {
        rec.record_loop_back(pc);
        finish_recording(vm, j);
        return;
      }
      if (!rec.record_instruction(op, arg, true, pc)) vm.recording = false;
      return;
    case VmOpcode::ForRangeStep:
      if (!rec.record_instruction(op, arg, true, pc)) {
        vm.recording = false;
        return;
      }
      if (!j.rec_back_edge && (arg & 0xffff) == j.rec_key.start) finish_recording(vm, j);
      return;
    default: {
      bool is_int = true;
      const auto cls = bytecode::info(op).op_class;
      if ((cls == bytecode::OpClass::Arith || cls == bytecode::OpClass::Compare) && depth > 0) {
        const Value top = sb[depth - 1];
        is_int = top.is(ValueTag::Int) || top.is(ValueTag::Bool);
      }
      if (!rec.record_instruction(op, arg, is_int, pc)) vm.recording = false;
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
