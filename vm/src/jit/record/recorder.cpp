#include "vm/src/jit/record/recorder.hpp"

#include <algorithm>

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
  scope_slots_.clear();
  stored_scope_names_.clear();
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
      if (arg < guarded_.size() && !guarded_[arg]) {
        guarded_[arg] = 1;
        t.push(TraceOp::with_index(is_int ? T::GuardInt : T::GuardFloat, arg), pc);
        if (!is_int) t.int_only = false;
      }
      t.push(TraceOp::with_index(T::LoadLocal, arg), pc);
      break;
    }
    case VmOpcode::StoreLocal:
      use_slot(arg);
      t.push(TraceOp::with_index(T::StoreLocal, arg), pc);
      break;
    case VmOpcode::Jump: {
      const std::uint64_t target = arg;
      const bool skip = bound_start && bound_end ? *bound_start >= target : pc >= target;
      if (!skip) t.push(TraceOp::with_index(T::Jump, target), pc);
      break;
    }
    case VmOpcode::ForRangeInt: {
      // Only the traced loop's own test: another range loop inside it would
      // close the trace at its own step, so it keeps the trace interpreted.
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
      if (t.is_function_trace || r.loop_start != t.loop_start) {
        record_fallback(op, pc);
        break;
      }
      use_slot(r.var_slot);
      t.push(TraceOp::with_index(T::LoadLocal, r.var_slot), pc);
      t.push(TraceOp::const_int(r.step), pc);
      plain(T::AddInt);
      t.push(TraceOp::with_index(T::StoreLocal, r.var_slot), pc);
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
bool recorded_from(const TraceOp& op, const bytecode::Instruction& ins, const std::uint64_t* constant) {
  const auto tag = op.tag;
  auto one_of = [&](std::initializer_list<T> tags) { return std::find(tags.begin(), tags.end(), tag) != tags.end(); };
  const OpcodeForm& form = opcode_form(ins.op);
  if (form.how == Recording::Op) return tag == form.int_tag || tag == form.float_tag;
  if (form.how == Recording::Exit) return tag == T::Exit;
  switch (ins.op) {
    case VmOpcode::LoadLocal: case VmOpcode::LoadLocalAny:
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
    case VmOpcode::JumpIfFalse: case VmOpcode::JumpIfTrue: return one_of({T::GuardTrue, T::GuardFalse, T::PopTop});
    case VmOpcode::Jump: return tag == T::LoopBack || (tag == T::Jump && op.index() == ins.arg);
    case VmOpcode::ForRangeInt: {
      const auto r = bytecode::unpack_for_range_int(ins.arg);
      if (one_of({T::GuardInt, T::LoadLocal})) return op.index() == r.var_slot || op.index() == r.stop_slot;
      // A branch back to the test closes an iteration there.
      return tag == (r.descending ? T::GtInt : T::LtInt) || one_of({T::GuardTrue, T::PopTop, T::LoopBack});
    }
    case VmOpcode::ForRangeStep: {
      const auto r = bytecode::unpack_for_range_step(ins.arg);
      if (one_of({T::LoadLocal, T::StoreLocal})) return op.index() == r.var_slot;
      if (tag == T::LoadConstInt) return op.int_value() == r.step;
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
