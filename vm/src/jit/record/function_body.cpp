#include "vm/src/jit/record/function_body.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "vm/src/bytecode/opcode.hpp"
#include "vm/src/bytecode/stack_effect.hpp"
#include "vm/src/jit/trace/opcode_forms.hpp"
#include "vm/src/value/word.hpp"

namespace ombrel::jit {

using bytecode::VmOpcode;
using T = TraceOpTag;

bool push_const_word(Trace& t, std::uint64_t w, std::uint64_t pc) {
  if (word::is_double(w)) {
    t.push(TraceOp::const_float(word::unbox_double(w)), pc);
  } else if (word::has_tag(w, 0)) {
    t.push(TraceOp::const_int(word::unbox_small_int(w)), pc);
  } else if (word::has_tag(w, 1)) {
    t.push(TraceOp::const_int(std::int64_t(word::payload(w))), pc);
    t.push(TraceOp::plain(T::BoolInt), pc);
  } else {
    return false;
  }
  return true;
}

namespace {

std::unexpected<std::string> refuse(VmOpcode op) {
  return std::unexpected(fmt::format("Function body not compilable: {}", bytecode::info(op).name));
}

}  // namespace

std::expected<Trace, std::string> translate_function_body(const FunctionBody& f, std::vector<std::uint32_t>* self_used,
                                                          std::vector<std::uint32_t>* pure_used) {
  const auto& code = f.code;
  if (f.nargs > f.nlocals || f.float_params.size() != f.nargs) return std::unexpected("Function parameters do not fit");
  Trace t;
  t.is_function_trace = true;
  t.func_id = f.func_id;
  t.num_params = f.nargs;
  t.num_slots = f.nlocals;
  t.iterations = 1;
  auto use = [&](std::uint64_t s) {
    if (std::find(t.used_slots.begin(), t.used_slots.end(), s) == t.used_slots.end()) t.used_slots.push_back(s);
  };
  // The parameters' kinds are what the entry checks; every other slot is
  // typed by what the body stores into it.
  for (std::uint64_t p = 0; p < f.nargs; ++p) {
    t.push(TraceOp::with_index(f.float_params[p] ? T::GuardFloat : T::GuardInt, p), 0);
    use(p);
  }
  std::set<std::uint64_t> targets;
  for (std::size_t pc = 0; pc < code.size(); ++pc) {
    const auto& ins = code[pc];
    const bool jump = ins.op == VmOpcode::Jump || ins.op == VmOpcode::JumpIfFalse || ins.op == VmOpcode::JumpIfTrue;
    // Only forward: a loop in a function is not its trace's to close.
    if (jump && (ins.arg <= pc || ins.arg >= code.size())) return refuse(ins.op);
    if (jump) targets.insert(ins.arg);
  }
  // Function values loaded for a self call, by their height above the
  // values below them: nothing but their call may take them off, and no
  // branch may leave or join while one waits, or the trace's stack would not
  // be the VM's.
  std::vector<std::int64_t> callees;
  std::vector<std::uint32_t> callee_names;  // beside `callees`: the name each was loaded by
  std::set<std::uint32_t> used_names, used_pure;
  auto pure = [&](std::uint32_t name) { return name < f.pure_names.size() && !f.pure_names[name].empty(); };
  // Each open block: its first slot and the slots from there it stores,
  // which its end gives back their values from before it (unbound, for a
  // body's own block). Compiled code keeps what was stored, so nothing may
  // read those slots after the block.
  std::vector<std::pair<std::uint64_t, std::set<std::uint64_t>>> blocks;
  std::set<std::uint64_t> given_back;
  for (std::size_t pc = 0; pc < code.size(); ++pc) {
    const auto& ins = code[pc];
    if (!callees.empty() && targets.contains(pc)) return refuse(ins.op);
    std::int64_t pops = 0, pushes = 0;
    if (const OpcodeForm& form = opcode_form(ins.op); form.how == Recording::Op) {
      // Its integer form, whatever the operands' kinds: the code generator
      // types it by its operands.
      t.push(TraceOp::plain(form.int_tag), pc);
      const auto e = bytecode::stack_effect(ins);
      pops = e.pops;
      pushes = e.pushes;
    } else {
      switch (ins.op) {
        case VmOpcode::Nop:
          break;
        case VmOpcode::PushBlock:
          // A block that shadows a global works on the scope.
          if (ins.arg >> 31) return refuse(ins.op);
          blocks.emplace_back(ins.arg, std::set<std::uint64_t>{});
          break;
        case VmOpcode::PopBlock:
          if (ins.arg != 0 || blocks.empty()) return refuse(ins.op);
          given_back.insert(blocks.back().second.begin(), blocks.back().second.end());
          blocks.pop_back();
          break;
        case VmOpcode::LoadConst:
          if (ins.arg >= f.constants.size()) return refuse(ins.op);
          // The nil an `if` without `else` gives as a statement, dropped by
          // the next instruction: any number stands for it.
          if (!push_const_word(t, f.constants[ins.arg], pc)) {
            if (pc + 1 >= code.size() || code[pc + 1].op != VmOpcode::PopTop) return refuse(ins.op);
            t.push(TraceOp::const_int(0), pc);
          }
          pushes = 1;
          break;
        case VmOpcode::LoadLocal: case VmOpcode::LoadLocalAny:
          if (ins.arg >= f.nlocals || given_back.contains(ins.arg)) return refuse(ins.op);
          t.push(TraceOp::with_index(T::LoadLocal, ins.arg), pc);
          use(ins.arg);
          pushes = 1;
          break;
        case VmOpcode::StoreLocal:
          if (ins.arg >= f.nlocals) return refuse(ins.op);
          t.push(TraceOp::with_index(T::StoreLocal, ins.arg), pc);
          use(ins.arg);
          for (auto& [first, stored] : blocks)
            if (ins.arg >= first) stored.insert(ins.arg);
          pops = 1;
          break;
        case VmOpcode::LoadScope:
          if (ins.arg < f.self_names.size() && f.self_names[ins.arg]) used_names.insert(ins.arg);
          else if (pure(ins.arg)) used_pure.insert(ins.arg);
          else return refuse(ins.op);
          callees.push_back(0);
          callee_names.push_back(ins.arg);
          continue;
        case VmOpcode::Call: case VmOpcode::TailCall: {
          if (callees.empty() || callees.back() != std::int64_t(ins.arg)) return refuse(ins.op);
          const std::uint32_t name = callee_names.back();
          callees.pop_back();
          callee_names.pop_back();
          if (used_pure.contains(name) && !(name < f.self_names.size() && f.self_names[name])) {
            t.push(TraceOp::call_pure(f.pure_names[name], ins.arg), pc);
            pushes = 1;
            // In tail position its value is the function's.
            if (ins.op == VmOpcode::TailCall) t.push(TraceOp::plain(T::Exit), pc);
            break;
          }
          // Another count of arguments is the interpreter's to refuse or to
          // fill with defaults.
          if (ins.arg != f.nargs) return refuse(ins.op);
          if (ins.op == VmOpcode::TailCall) {
            // The frame becomes the callee's: a jump back to the start, and
            // nothing after it in this path runs.
            t.push(TraceOp::call_self(ins.arg, true), pc);
            break;
          }
          t.push(TraceOp::call_self(ins.arg), pc);
          pushes = 1;
          break;
        }
        case VmOpcode::Jump:
          if (!callees.empty()) return refuse(ins.op);
          t.push(TraceOp::with_index(T::Jump, ins.arg), pc);
          break;
        case VmOpcode::JumpIfFalse: case VmOpcode::JumpIfTrue:
          if (!callees.empty()) return refuse(ins.op);
          t.push(TraceOp::with_index(ins.op == VmOpcode::JumpIfFalse ? T::JumpIfFalse : T::JumpIfTrue, ins.arg), pc);
          break;
        case VmOpcode::Return:
          if (!callees.empty()) return refuse(ins.op);
          t.push(TraceOp::plain(T::Exit), pc);
          break;
        default:
          return refuse(ins.op);
      }
    }
    if (!callees.empty()) {
      if (callees.back() < pops) return refuse(ins.op);
      callees.back() += pushes - pops;
    }
  }
  if (!callees.empty() || code.empty()) return std::unexpected("Function body not compilable");
  // A jump lands on the first operation made at or after its target, the
  // position the code generator finds it by.
  for (auto& op : t.ops) {
    if (op.tag != T::Jump && op.tag != T::JumpIfFalse && op.tag != T::JumpIfTrue) continue;
    auto it = std::lower_bound(t.op_pcs.begin() + std::ptrdiff_t(f.nargs), t.op_pcs.end(), op.index());
    if (it == t.op_pcs.end()) return std::unexpected("Function body not compilable: a jump leaves it");
    op.word = *it;
  }
  if (self_used) self_used->assign(used_names.begin(), used_names.end());
  if (pure_used) pure_used->assign(used_pure.begin(), used_pure.end());
  return t;
}

}  // namespace ombrel::jit
