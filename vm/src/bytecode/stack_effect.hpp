#pragma once
// What each instruction does to the operand stack, the block stack and the
// handler stack: the contract between the compilers, which keep the stacks
// balanced, and the VM, which trusts them to be. Each instruction's effect is
// its row's stack column in the opcode table; the test verifier checks every
// compiled unit against it.
#include <cstdint>

#include "vm/src/bytecode/instruction.hpp"

namespace ombrel::bytecode {

struct StackEffect {
  // Operand stack on the path to the next instruction.
  std::int32_t pops = 0;
  std::int32_t pushes = 0;
  // Operand stack on the path to the argument's target (Branch and
  // RangeExit flows): values popped before the jump, values pushed.
  std::int32_t taken_pops = 0;
  std::int32_t taken_pushes = 0;
  std::int8_t blocks = 0;    // PushBlock +1, PopBlock -1
  std::int8_t handlers = 0;  // on the next path; a Setup's target sees the depth before it
  // False when control never reaches the next instruction (returns, raises,
  // MatchFail), whatever the reachability flow says.
  bool falls_through = true;
  // MakeStruct and MakeTrait also pop the default count held in their
  // descriptor (item 2), which the argument does not carry.
  bool pops_descriptor_defaults = false;
};

// The vocabulary of the opcode table's stack column.
namespace effect {

constexpr StackEffect fx(std::int32_t pops, std::int32_t pushes) {
  StackEffect e;
  e.pops = pops;
  e.pushes = pushes;
  return e;
}
// Control never reaches the next instruction.
constexpr StackEffect stop(std::int32_t pops) {
  StackEffect e = fx(pops, 0);
  e.falls_through = false;
  return e;
}
// A conditional jump: the next path, then the path to the target.
constexpr StackEffect branch(std::int32_t pops, std::int32_t pushes, std::int32_t taken_pops,
                             std::int32_t taken_pushes) {
  StackEffect e = fx(pops, pushes);
  e.taken_pops = taken_pops;
  e.taken_pushes = taken_pushes;
  return e;
}
constexpr StackEffect block(std::int8_t change) {
  StackEffect e;
  e.blocks = change;
  return e;
}
constexpr StackEffect handler(std::int8_t change) {
  StackEffect e;
  e.handlers = change;
  return e;
}
constexpr StackEffect descriptor_defaults() {
  StackEffect e;
  e.pops_descriptor_defaults = true;
  return e;
}

// The operands of the packed arguments.
constexpr std::int32_t broadcast_pops(std::uint32_t a) {
  if (a & (BROADCAST_ND_RECURSION | BROADCAST_ND_MAP)) return 2;
  return (a & BROADCAST_HAS_OPERAND) ? 3 : 2;
}
constexpr std::int32_t call_kw_pops(std::uint32_t a) {
  auto k = unpack_call_kw(a);
  return std::int32_t(k.argc + k.kwargc) + 2;
}
constexpr std::int32_t call_method_pops(std::uint32_t a) { return std::int32_t(unpack_call_method(a).argc) + 1; }
constexpr std::int32_t unpack_ex_pushes(std::uint32_t a) {
  auto u = unpack_unpack_ex(a);
  return std::int32_t(u.before + u.after) + 1;
}

}  // namespace effect

// Each row's stack column, evaluated for the instruction's argument.
constexpr StackEffect stack_effect(Instruction ins) {
  using namespace effect;
  [[maybe_unused]] const std::uint32_t a = ins.arg;
  switch (ins.op) {
#define OMBREL_X(n, name, py, arg, flow, stack, ...) \
  case VmOpcode::name:                              \
    return stack;
    OMBREL_VM_OPCODES(OMBREL_X)
#undef OMBREL_X
  }
  return {};
}

}  // namespace ombrel::bytecode
