#include "vm/src/jit/record/recorder.hpp"

#include <algorithm>
#include <set>

#include "vm/src/jit/record/function_body.hpp"
#include "vm/src/jit/trace/opcode_forms.hpp"
#include "vm/src/bytecode/instruction.hpp"
#include "vm/src/value/word.hpp"

namespace ombrel::jit {

using bytecode::VmOpcode;
using T = TraceOpTag;

void TraceRecorder::start(std::uint64_t num_slots) {
  trace_.emplace();
  trace_->num_slots = num_slots;
  guarded_.assign(num_slots, 0);
  stored_first_.assign(num_slots, 0);
  straight_ = true;
  fell_back_ = false;
  scope_slots_.clear();
  stored_scope_names_.clear();
  blocks_.clear();
  next_slot_ = num_slots;
  recording = true;
}

void TraceRecorder::start_loop_trace(std::uint64_t loop_start, std::uint64_t num_slots) {
  start(num_slots);
  trace_->loop_start = loop_start;
}

void TraceRecorder::start_function_trace(std::string func_id, std::uint64_t num_slots, std::uint64_t num_params) {
  start(num_slots);
  trace_->is_function_trace = true;
  trace_->func_id = std::move(func_id);
  trace_->num_params = num_params;
  trace_->iterations = 1;
  bound_start.reset();
  bound_end.reset();
}

bool TraceRecorder::uses(std::uint64_t slot) const {
  return std::find(trace_->used_slots.begin(), trace_->used_slots.end(), slot) != trace_->used_slots.end();
}

void TraceRecorder::use_slot(std::uint64_t slot) {
  if (!uses(slot)) trace_->used_slots.push_back(slot);
}

void TraceRecorder::abort() {
  trace_.reset();
  recording = false;
}

std::optional<Trace> TraceRecorder::take() {
  recording = false;
  auto t = std::move(trace_);
  trace_.reset();
  return t;
}

bool TraceRecorder::record_instruction(VmOpcode op, std::uint32_t arg, bool is_int, std::uint64_t pc) {
  if (!trace_) return false;
  if (trace_->ops.size() >= max_ops) {
    abort();
    return false;
  }
  Trace& t = *trace_;
  auto plain = [&](T tag) { t.push(TraceOp::plain(tag), pc); };
  const OpcodeForm& form = opcode_form(op);
  switch (form.how) {
    case Recording::Op:
      plain(form.tag(is_int));
      if (!is_int && form.typed()) t.int_only = false;
      return true;
    case Recording::Exit: plain(T::Exit); return true;
    case Recording::Abort: abort(); return false;
    case Recording::Silent: return true;
    case Recording::Object: record_fallback(op, pc); return true;
    case Recording::Unlisted: t.push(TraceOp::fallback(op), pc); return true;
    case Recording::Own: break;
  }
  switch (op) {
    case VmOpcode::LoadLocal: {
      use_slot(arg);
      const bool block_local = !blocks_.empty() && arg >= blocks_.front();
      if (arg < guarded_.size() && !guarded_[arg] && !block_local) {
        guarded_[arg] = 1;
        if (!stored_first_[arg]) t.push(TraceOp::with_index(is_int ? T::GuardInt : T::GuardFloat, arg), pc);
        if (!is_int) t.int_only = false;
      }
      t.push(TraceOp::with_index(T::LoadLocal, arg), pc);
      break;
    }
    case VmOpcode::StoreLocal:
      use_slot(arg);
      if (straight_ && !t.is_function_trace && arg < stored_first_.size() && !guarded_[arg]) stored_first_[arg] = 1;
      t.push(TraceOp::with_index(T::StoreLocal, arg), pc);
      break;
    case VmOpcode::Jump: {
      const std::uint64_t target = arg;
      const bool skip = bound_start && bound_end ? *bound_start >= target : pc >= target;
      if (!skip) t.push(TraceOp::with_index(T::Jump, target), pc);
      break;
    }
    case VmOpcode::ForRangeInt: {
      // The traced loop's own test; another range loop's is recorded with
      // the values it tests (`record_inner_range`).
      if (t.is_function_trace || pc != t.loop_start) {
        record_fallback(op, pc);
        break;
      }
      const auto r = bytecode::unpack_for_range_int(arg);
      for (std::uint64_t s : {std::uint64_t(r.var_slot), std::uint64_t(r.stop_slot)})
        if (!uses(s)) {
          use_slot(s);
          t.push(TraceOp::with_index(T::GuardInt, s), pc);
          if (s < guarded_.size()) guarded_[s] = 1;
        }
      t.push(TraceOp::with_index(T::LoadLocal, r.var_slot), pc);
      t.push(TraceOp::with_index(T::LoadLocal, r.stop_slot), pc);
      plain(r.descending ? T::GtInt : T::LtInt);
      plain(T::GuardTrue);
      plain(T::PopTop);
      break;
    }
    case VmOpcode::ForRangeStep: {
      const auto r = bytecode::unpack_for_range_step(arg);
      if (t.is_function_trace) {
        record_fallback(op, pc);
        break;
      }
      use_slot(r.var_slot);
      t.push(TraceOp::with_index(T::LoadLocal, r.var_slot), pc);
      t.push(TraceOp::const_int(r.step), pc);
      plain(T::AddInt);
      t.push(TraceOp::with_index(T::StoreLocal, r.var_slot), pc);
      // A loop inside the traced one goes back to its own test.
      if (r.loop_start != t.loop_start) {
        t.push(TraceOp::with_index(T::Jump, r.loop_start), pc);
        break;
      }
      plain(T::LoopBack);
      t.iterations += 1;
      break;
    }
    default:
      t.push(TraceOp::fallback(op), pc);
      break;
  }
  return true;
}

bool TraceRecorder::record_call(std::string_view callee, std::uint64_t num_args, bool callee_is_pure,
                                std::uint64_t pc) {
  if (!trace_) return false;
  if (trace_->func_id && *trace_->func_id == callee)
    trace_->push(TraceOp::call_self(num_args), pc);
  else if (callee_is_pure)
    trace_->push(TraceOp::call_pure(std::string(callee), num_args), pc);
  else
    trace_->push(TraceOp::fallback(VmOpcode::Call), pc);
  trace_->int_only = false;
  return true;
}

void TraceRecorder::push_op(TraceOp op, std::uint64_t pc) {
  if (trace_) trace_->push(std::move(op), pc);
}

void TraceRecorder::record_fallback(VmOpcode op, std::uint64_t pc) {
  if (!trace_) return;
  trace_->push(TraceOp::fallback(op), pc);
  trace_->int_only = false;
  fell_back_ = true;
}

void TraceRecorder::record_const_int(std::int64_t v, std::uint64_t pc) {
  if (trace_) trace_->push(TraceOp::const_int(v), pc);
}

void TraceRecorder::record_const_float(double v, std::uint64_t pc) {
  if (!trace_) return;
  trace_->push(TraceOp::const_float(v), pc);
  trace_->int_only = false;
}

void TraceRecorder::record_const_word(std::uint64_t w, std::uint64_t pc) {
  if (!trace_) return;
  if (!push_const_word(*trace_, w, pc)) return record_fallback(VmOpcode::LoadConst, pc);
  if (word::is_double(w)) trace_->int_only = false;
}

void TraceRecorder::record_loop_back(std::uint64_t pc) {
  if (!trace_) return;
  trace_->push(TraceOp::plain(T::LoopBack), pc);
  trace_->iterations += 1;
}

bool TraceRecorder::record_load_scope(const std::string& name, std::int64_t value, std::uint64_t pc) {
  if (!trace_) return false;
  const bool stored = stored_scope_names_.contains(name);
  std::uint64_t slot = 0;
  if (auto it = scope_slots_.find(name); it != scope_slots_.end()) {
    slot = it->second;
  } else {
    slot = next_slot_++;
    scope_slots_.emplace(name, slot);
    use_slot(slot);
    if (!stored) trace_->scope_vars.push_back({name, value, slot});
  }
  trace_->push(TraceOp::with_index(T::LoadLocal, slot), pc);
  trace_->int_only = false;
  return true;
}

std::pair<bool, std::uint64_t> TraceRecorder::record_store_scope(const std::string& name, std::uint64_t pc,
                                                                 bool has_slot, std::uint64_t slot) {
  if (!trace_) return {false, 0};
  stored_scope_names_.insert(name);
  // One slot per name: a name read before it is stored keeps the slot it
  // was read from, or the next read would see a stale value.
  std::uint64_t used = 0;
  if (auto it = scope_slots_.find(name); it != scope_slots_.end()) {
    used = it->second;
  } else {
    used = has_slot ? slot : next_slot_++;
    scope_slots_.emplace(name, used);
  }
  use_slot(used);
  trace_->push(TraceOp::with_index(T::StoreLocal, used), pc);
  return {true, used};
}

void TraceRecorder::record_branch_guard(bool truthy, std::uint64_t pc) {
  if (!trace_) return;
  trace_->push(TraceOp::plain(truthy ? T::GuardTrue : T::GuardFalse), pc);
  trace_->push(TraceOp::plain(T::PopTop), pc);
}

void TraceRecorder::record_branch(VmOpcode op, std::uint64_t target, bool truthy, std::uint64_t pc) {
  if (!trace_) return;
  Trace& t = *trace_;
  const bool keeps = op == VmOpcode::JumpIfFalseOrPop || op == VmOpcode::JumpIfTrueOrPop;
  const bool jumped = truthy == (op == VmOpcode::JumpIfTrue || op == VmOpcode::JumpIfTrueOrPop);
  if (t.is_function_trace || (keeps && jumped)) {
    if (keeps) return record_short_circuit(truthy, jumped, pc);
    return record_branch_guard(truthy, pc);
  }
  // Jump where the value's truth is not what it was now: to the target when
  // the interpreter fell through, to the next instruction when it jumped.
  const auto other = TraceOp::with_index(truthy ? T::JumpIfFalse : T::JumpIfTrue, jumped ? pc + 1 : target);
  end_straight(other.index());
  if (!keeps) return t.push(other, pc);
  // An `and`/`or` that fell through popped its operand; the jump it did not
  // take keeps it.
  t.push(TraceOp::plain(T::DupTop), pc);
  t.push(other, pc);
  t.push(TraceOp::plain(T::PopTop), pc);
}

// A jump out of the loop (its own test) leaves it; one to a place inside may
// join the lap's path again.
void TraceRecorder::end_straight(std::uint64_t target) {
  if (!bound_start || !bound_end || (target >= *bound_start && target <= *bound_end)) straight_ = false;
}

void TraceRecorder::open_block(std::uint64_t first_slot, std::uint64_t pc) {
  if (!trace_) return;
  straight_ = false;
  blocks_.push_back(first_slot);
  trace_->push(TraceOp::with_index(T::Jump, pc + 1), pc);
}

bool TraceRecorder::close_block(std::uint64_t pc) {
  if (!trace_ || blocks_.empty()) return false;
  straight_ = false;
  blocks_.pop_back();
  trace_->push(TraceOp::with_index(T::Jump, pc + 1), pc);
  return true;
}

bool branches_as_guards(Trace& t) {
  if (t.is_function_trace) return false;
  bool any = false;
  std::vector<TraceOp> ops;
  std::vector<std::uint64_t> pcs;
  const bool paired = t.op_pcs.size() == t.ops.size();
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    const std::uint64_t pc = i < t.op_pcs.size() ? t.op_pcs[i] : 0;
    const auto tag = t.ops[i].tag;
    // An `and`/`or`'s branch: its operand's copy, the jump, the pop.
    const bool short_circuit = tag == T::DupTop && i + 2 < t.ops.size() &&
                               (t.ops[i + 1].tag == T::JumpIfFalse || t.ops[i + 1].tag == T::JumpIfTrue) &&
                               t.ops[i + 2].tag == T::PopTop && paired && t.op_pcs[i + 1] == pc &&
                               t.op_pcs[i + 2] == pc;
    if (short_circuit) {
      any = true;
      ops.push_back(TraceOp::plain(t.ops[i + 1].tag == T::JumpIfFalse ? T::GuardTrue : T::GuardFalse));
      ops.push_back(TraceOp::plain(T::PopTop));
      pcs.insert(pcs.end(), 2, pc);
      i += 2;
      continue;
    }
    if (tag == T::JumpIfFalse || tag == T::JumpIfTrue) {
      any = true;
      ops.push_back(TraceOp::plain(tag == T::JumpIfFalse ? T::GuardTrue : T::GuardFalse));
      ops.push_back(TraceOp::plain(T::PopTop));
      pcs.insert(pcs.end(), 2, pc);
      continue;
    }
    ops.push_back(t.ops[i]);
    pcs.push_back(pc);
  }
  if (!any) return false;
  t.ops = std::move(ops);
  if (paired) t.op_pcs = std::move(pcs);
  return true;
}

std::size_t first_new_op(const Trace& a, const Trace& b) {
  const std::set<std::uint64_t> seen(a.op_pcs.begin(), a.op_pcs.end());
  std::size_t fresh = 0;
  while (fresh < b.ops.size() && fresh < b.op_pcs.size() && seen.contains(b.op_pcs[fresh])) ++fresh;
  return fresh;
}

std::optional<Trace> merge_laps(const Trace& a, const Trace& b) {
  if (a.is_function_trace || b.is_function_trace || a.loop_start != b.loop_start || a.num_slots != b.num_slots)
    return std::nullopt;
  if (a.op_pcs.size() != a.ops.size() || b.op_pcs.size() != b.ops.size()) return std::nullopt;
  for (const auto& v : b.scope_vars)
    if (std::find(a.scope_vars.begin(), a.scope_vars.end(), v) == a.scope_vars.end()) return std::nullopt;
  std::unordered_map<std::uint64_t, T> kinds;
  for (const auto& op : a.ops)
    if (op.tag == T::GuardInt || op.tag == T::GuardFloat) kinds.emplace(op.index(), op.tag);
  for (const auto& op : b.ops) {
    if (op.tag != T::GuardInt && op.tag != T::GuardFloat) continue;
    if (auto it = kinds.find(op.index()); it != kinds.end() && it->second != op.tag) return std::nullopt;
  }
  // Up to its first instruction the first lap never ran, the second lap's
  // operations are the first's again: a branch lands on the first's (the
  // earliest made at a position), and nothing falls into them. Only their
  // guards are kept, which type the slots.
  const std::size_t fresh = first_new_op(a, b);
  if (fresh == b.ops.size()) return std::nullopt;
  Trace t = a;
  for (std::size_t i = 0; i < fresh; ++i)
    if (b.ops[i].tag == T::GuardInt || b.ops[i].tag == T::GuardFloat) t.push(b.ops[i], b.op_pcs[i]);
  t.ops.insert(t.ops.end(), b.ops.begin() + std::ptrdiff_t(fresh), b.ops.end());
  t.op_pcs.insert(t.op_pcs.end(), b.op_pcs.begin() + std::ptrdiff_t(fresh), b.op_pcs.end());
  for (auto s : b.used_slots)
    if (std::find(t.used_slots.begin(), t.used_slots.end(), s) == t.used_slots.end()) t.used_slots.push_back(s);
  t.int_only = a.int_only && b.int_only;
  t.iterations = a.iterations + b.iterations;
  return t;
}

bool TraceRecorder::record_inner_range(std::uint32_t arg, bool goes_on, std::uint64_t pc) {
  if (!trace_) return false;
  if (trace_->is_function_trace || pc == trace_->loop_start) {
    record_fallback(VmOpcode::ForRangeInt, pc);
    return true;
  }
  const auto r = bytecode::unpack_for_range_int(arg);
  if (!record_instruction(VmOpcode::LoadLocal, r.var_slot, true, pc) ||
      !record_instruction(VmOpcode::LoadLocal, r.stop_slot, true, pc))
    return false;
  trace_->push(TraceOp::plain(r.descending ? T::GtInt : T::LtInt), pc);
  // The interpreter jumps to the exit when the loop is done: the branch
  // records the jump it did not take.
  record_branch(VmOpcode::JumpIfFalse, pc + r.exit_offset, goes_on, pc);
  return true;
}

void TraceRecorder::record_short_circuit(bool truthy, bool jumped, std::uint64_t pc) {
  if (!trace_) return;
  trace_->push(TraceOp::plain(truthy ? T::GuardTrue : T::GuardFalse), pc);
  if (!jumped) trace_->push(TraceOp::plain(T::PopTop), pc);
}

void TraceRecorder::record_truth(Truth kind, bool negate, std::uint64_t pc) {
  if (!trace_) return;
  switch (kind) {
    case Truth::Bool:
      // A boolean is its own truth; its negation compares it with false.
      if (!negate) return;
      record_const_word(word::box_bool(false), pc);
      break;
    case Truth::Int: record_const_int(0, pc); break;
    case Truth::Float: record_const_float(0.0, pc); break;
  }
  const bool fl = kind == Truth::Float;
  trace_->push(TraceOp::plain(negate ? (fl ? T::EqFloat : T::EqInt) : (fl ? T::NeFloat : T::NeInt)), pc);
}

// Whether the recorder could have made `op` from `ins`: its kind and its
// constant (a loaded constant's value, a range step, a jump's target, a
// range test's slots and direction). A file whose sum holds can still come
// from code changed under the same key; one pass over it at load catches that.
bool recorded_from(const TraceOp& op, const bytecode::Instruction& ins, std::uint64_t at,
                   const std::uint64_t* constant) {
  const auto tag = op.tag;
  auto one_of = [&](std::initializer_list<T> tags) { return std::find(tags.begin(), tags.end(), tag) != tags.end(); };
  const OpcodeForm& form = opcode_form(ins.op);
  if (form.how == Recording::Op) return tag == form.int_tag || tag == form.float_tag;
  if (form.how == Recording::Exit) return tag == T::Exit;
  switch (ins.op) {
    case VmOpcode::LoadLocal: return one_of({T::GuardInt, T::GuardFloat, T::LoadLocal}) && op.index() == ins.arg;
    case VmOpcode::LoadLocalAny:
      // A module variable's copy into the module (with the store after it)
      // is a jump past the pair.
      if (tag == T::Jump) return op.index() == at + 2;
      return one_of({T::GuardInt, T::GuardFloat, T::LoadLocal}) && op.index() == ins.arg;
    case VmOpcode::StoreLocal: return tag == T::StoreLocal && op.index() == ins.arg;
    case VmOpcode::LoadScope: return tag == T::LoadLocal;
    case VmOpcode::StoreScope: return tag == T::StoreLocal;
    case VmOpcode::LoadConst: {
      if (constant == nullptr || !one_of({T::LoadConstInt, T::LoadConstFloat, T::BoolInt})) return false;
      Trace expected;
      // A constant that is no number was recorded as 0 (it is dropped).
      if (!push_const_word(expected, *constant, 0)) return tag == T::LoadConstInt && op.word == 0;
      // Floats by their bits: a NaN constant is still the same constant.
      return std::any_of(expected.ops.begin(), expected.ops.end(), [&](const TraceOp& e) {
        return e.tag == tag && e.word == op.word;
      });
    }
    case VmOpcode::JumpIfFalse: case VmOpcode::JumpIfTrue: {
      // A branch jumps where the instruction would: to its target on the
      // truth it jumps on, to the next instruction on the other.
      const bool on_true = ins.op == VmOpcode::JumpIfTrue;
      if (tag == T::JumpIfFalse || tag == T::JumpIfTrue)
        return op.index() == ((tag == T::JumpIfTrue) == on_true ? std::uint64_t(ins.arg) : at + 1);
      return one_of({T::GuardTrue, T::GuardFalse, T::PopTop});
    }
    case VmOpcode::JumpIfFalseOrPop: case VmOpcode::JumpIfTrueOrPop: {
      // Only the jump it did not take is a branch: to its target, operand kept.
      const bool on_true = ins.op == VmOpcode::JumpIfTrueOrPop;
      if (tag == T::JumpIfFalse || tag == T::JumpIfTrue)
        return (tag == T::JumpIfTrue) == on_true && op.index() == ins.arg;
      return one_of({T::GuardTrue, T::GuardFalse, T::PopTop, T::DupTop});
    }
    case VmOpcode::PushBlock: case VmOpcode::PopBlock: return tag == T::Jump && op.index() == at + 1;
    case VmOpcode::Not: case VmOpcode::ToBool:
      // A comparison with the zero of the operand's kind (a boolean's with
      // false): equal to it for `not`, unequal for the truth itself.
      if (one_of({T::LoadConstInt, T::LoadConstFloat})) return op.word == 0;
      if (ins.op == VmOpcode::Not) return one_of({T::BoolInt, T::EqInt, T::EqFloat});
      return one_of({T::NeInt, T::NeFloat});
    case VmOpcode::Jump: return tag == T::LoopBack || (tag == T::Jump && op.index() == ins.arg);
    case VmOpcode::ForRangeInt: {
      const auto r = bytecode::unpack_for_range_int(ins.arg);
      if (one_of({T::GuardInt, T::LoadLocal})) return op.index() == r.var_slot || op.index() == r.stop_slot;
      // An inner loop's test branches to its exit when the loop is done.
      if (tag == T::JumpIfFalse) return op.index() == at + r.exit_offset;
      if (tag == T::JumpIfTrue) return op.index() == at + 1;
      // A branch back to the test closes an iteration there.
      return tag == (r.descending ? T::GtInt : T::LtInt) || one_of({T::GuardTrue, T::PopTop, T::LoopBack});
    }
    case VmOpcode::ForRangeStep: {
      const auto r = bytecode::unpack_for_range_step(ins.arg);
      if (one_of({T::LoadLocal, T::StoreLocal})) return op.index() == r.var_slot;
      if (tag == T::LoadConstInt) return op.int_value() == r.step;
      // An inner loop's step goes back to its test.
      if (tag == T::Jump) return op.index() == r.loop_start;
      return one_of({T::AddInt, T::LoopBack});
    }
    default: return false;
  }
}

void mark_tail_self_calls(std::vector<TraceOp>& ops) {
  for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
    if (ops[i].tag != T::CallSelf) continue;
    std::size_t j = i + 1;
    while (j < ops.size() && (ops[j].tag == T::DupTop || ops[j].tag == T::PopTop)) ++j;
    if (j < ops.size() && ops[j].tag == T::Exit) ops[i].tag = T::TailCallSelf;
  }
}

}  // namespace ombrel::jit
