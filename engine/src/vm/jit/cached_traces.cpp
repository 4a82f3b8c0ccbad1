#include "engine/src/vm/jit/cached_traces.hpp"

#include <algorithm>
#include <optional>

#include "engine/src/vm/code/code_object.hpp"
#include "vm/src/bytecode/instruction.hpp"
#include "vm/src/jit/record/recorder.hpp"

namespace ombrel {

using bytecode::VmOpcode;
using T = jit::TraceOpTag;

std::optional<std::uint32_t> module_copy_at(const CodeObject& code, std::uint64_t pc) {
  const auto& insns = code.bytecode;
  if (pc + 1 >= insns.size() || insns[pc].op != VmOpcode::LoadLocalAny || insns[pc + 1].op != VmOpcode::StoreScope)
    return std::nullopt;
  const std::uint32_t name = insns[pc + 1].arg;
  if (name >= code.names.size() || !code.is_module_code()) return std::nullopt;
  auto it = code.slotmap.find(code.names[name]);
  if (it == code.slotmap.end() || it->second != insns[pc].arg) return std::nullopt;
  return insns[pc].arg;
}

bool trace_fits(const jit::Trace& t, const CodeObject& code, std::size_t nlocals, std::uint64_t pc) {
  const auto& insns = code.bytecode;
  if (t.is_function_trace || t.loop_start != pc || t.num_slots != nlocals) return false;
  if (pc >= insns.size()) return false;
  if (t.op_pcs.size() != t.ops.size()) return false;
  auto scope_op = [&](const bytecode::Instruction& ins) {
    return (ins.op == VmOpcode::LoadScope || ins.op == VmOpcode::StoreScope) && ins.arg < code.names.size();
  };
  // Each name read from the scope is read there by the instruction at its
  // operation, into a slot of its own beyond the frame's.
  for (const auto& v : t.scope_vars) {
    if (v.slot < nlocals || v.slot >= nlocals + 4096) return false;
    bool seen = false;
    for (std::size_t i = 0; i < t.ops.size() && !seen; ++i) {
      const auto& ins = insns[std::min<std::uint64_t>(t.op_pcs[i], insns.size() - 1)];
      seen = t.ops[i].tag == T::LoadLocal && t.ops[i].index() == v.slot && ins.op == VmOpcode::LoadScope &&
             ins.arg < code.names.size() && code.names[ins.arg] == v.name;
    }
    if (!seen) return false;
  }
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    const auto& op = t.ops[i];
    const std::uint64_t at = t.op_pcs[i];
    if (at >= insns.size()) return false;
    const auto& ins = insns[at];
    // Calls are checked against the values recorded with them, which only
    // the process that recorded them knows.
    if (ins.op == VmOpcode::Call) return false;
    std::optional<std::uint64_t> constant;
    if (ins.op == VmOpcode::LoadConst && ins.arg < code.constants.size()) constant = code.constants[ins.arg].bits();
    if (!jit::recorded_from(op, ins, at, constant ? &*constant : nullptr)) return false;
    // A jump past a load is only ever the leaving out of a module copy.
    if (op.tag == T::Jump && ins.op == VmOpcode::LoadLocalAny && !module_copy_at(code, at)) return false;
    const bool slot_op = op.tag == T::LoadLocal || op.tag == T::StoreLocal || op.tag == T::GuardInt ||
                         op.tag == T::GuardFloat || op.tag == T::StoreScope;
    if (!slot_op) continue;
    if (scope_op(ins)) {
      // A scope store with a local slot of its code goes to that slot.
      if (ins.op == VmOpcode::StoreScope) {
        auto it = code.slotmap.find(code.names[ins.arg]);
        if (op.tag != T::StoreLocal || it == code.slotmap.end() || it->second != op.index() || op.index() >= nlocals)
          return false;
      } else if (op.index() < nlocals || op.index() >= nlocals + 4096) {
        return false;
      }
    } else if (op.index() < nlocals) {
      if ((ins.op == VmOpcode::LoadLocal || ins.op == VmOpcode::LoadLocalAny || ins.op == VmOpcode::StoreLocal) &&
          ins.arg != op.index())
        return false;
    } else {
      // Slots beyond the frame's are an inlined call's, and a trace with a
      // call was refused above.
      return false;
    }
  }
  return true;
}

const jit::CompiledLoop* warm_start(jit::JitState& state, jit::LoopKey key, const CodeObject& code,
                                    std::size_t nlocals) {
  if (!state.warm_start_loop(key, [&](const jit::Trace& t) { return trace_fits(t, code, nlocals, key.start); }))
    return nullptr;
  return state.compiled_loop(key);
}

}  // namespace ombrel
