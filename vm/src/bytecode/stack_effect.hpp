#pragma once
// What each instruction does to the operand stack, the block stack and the
// handler stack: the contract between the compilers, which keep the stacks
// balanced, and the VM, which trusts them to be. Written once, beside the
// opcode table; the test verifier checks every compiled unit against it.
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

constexpr StackEffect stack_effect(Instruction ins) {
  using enum VmOpcode;
  const std::uint32_t a = ins.arg;
  auto fx = [](std::int32_t pops, std::int32_t pushes) {
    StackEffect e;
    e.pops = pops;
    e.pushes = pushes;
    return e;
  };
  auto stop = [](std::int32_t pops) {
    StackEffect e;
    e.pops = pops;
    e.falls_through = false;
    return e;
  };
  switch (ins.op) {
    case Add:
    case Sub:
    case Mul:
    case FloorDiv:
    case Mod:
    case Pow:
    case Eq:
    case Ne:
    case Lt:
    case Le:
    case Gt:
    case Ge:
    case BAnd:
    case BOr:
    case BXor:
    case LShift:
    case RShift:
    case Div:
    case In:
    case NotIn:
    case Is:
    case IsNot:
      return fx(2, 1);
    case Neg:
    case Pos:
    case Not:
    case BNot:
    case ToBool:
    case TypeOf:
    case GetIter:
    case GetAttr:
    case MakeFunction:
      return fx(1, 1);
    case SetAttr:
      return fx(2, 0);
    case GetItem:
      return fx(a == 1 ? 4 : 2, 1);
    case SetItem:
      return fx(3, 0);
    case Broadcast:
      if (a & (BROADCAST_ND_RECURSION | BROADCAST_ND_MAP)) return fx(2, 1);
      return fx((a & BROADCAST_HAS_OPERAND) ? 3 : 2, 1);
    case NdRecursion:
    case NdMap:
      return fx(a == 0 ? 2 : 1, 1);
    case NdEmptyTopos:
    case LoadConst:
    case LoadLocal:
    case LoadScope:
    case LoadGlobal:
    case Globals:
    case Locals:
    case LoadException:
    case CheckExcMatch:
      return fx(0, 1);
    case Nop:
    case Breakpoint:
    case MatchPattern:
    case ForRangeStep:
    case ClearException:
      return fx(0, 0);
    case StoreLocal:
    case StoreScope:
    case PopTop:
      return fx(1, 0);
    case DupTop:
      return fx(1, 2);
    case RotTwo:
      return fx(2, 2);
    case Jump:
      return fx(0, 0);
    case JumpIfFalse:
    case JumpIfTrue:
    case JumpIfNone: {
      StackEffect e = fx(1, 0);
      e.taken_pops = 1;
      return e;
    }
    case JumpIfFalseOrPop:
    case JumpIfTrueOrPop:
    case JumpIfNotNoneOrPop: {
      StackEffect e = fx(1, 0);  // the jump keeps the tested value
      return e;
    }
    case ForIter: {
      StackEffect e = fx(0, 1);  // exhausted: the iterator goes, then the jump
      e.taken_pops = 1;
      return e;
    }
    case ForRangeInt:
      return fx(0, 0);
    case Call:
    case TailCall:
      return fx(std::int32_t(a) + 1, 1);
    case CallKw: {
      auto k = unpack_call_kw(a);
      return fx(std::int32_t(k.argc + k.kwargc) + 2, 1);
    }
    case CallMethod:
      return fx(std::int32_t(unpack_call_method(a).argc) + 1, 1);
    case Return:
    case Halt:
      return stop(1);
    case Break:
    case Continue:
    case Exit:
    case ResumeUnwind:
      return stop(0);
    case Raise:
      return stop(a == 1 ? 0 : 1);
    case MatchFail:
      return stop(0);
    case BuildList:
    case BuildTuple:
    case BuildSet:
    case BuildSlice:
    case BuildString:
      return fx(std::int32_t(a), 1);
    case BuildDict:
      return fx(2 * std::int32_t(a), 1);
    case FormatValue:
      return fx((a & 1) ? 2 : 1, 1);
    case PushBlock: {
      StackEffect e;
      e.blocks = 1;
      return e;
    }
    case PopBlock: {
      StackEffect e;
      e.blocks = -1;
      return e;
    }
    case MatchPatternVM:
    case MatchAssignPatternVM:
      return fx(1, 1);
    case BindMatch:
      return fx(1, 0);  // the compilers bind only after a match result
    case UnpackSequence:
      return fx(1, std::int32_t(a));
    case UnpackEx: {
      auto u = unpack_unpack_ex(a);
      return fx(1, std::int32_t(u.before + u.after) + 1);
    }
    case MakeStruct:
    case MakeTrait: {
      StackEffect e;
      e.pops_descriptor_defaults = true;
      return e;
    }
    case MakeEnum:
      return fx(0, 0);
    case MakeUnion:
      return fx(0, 1);
    case SetupExcept:
    case SetupFinally: {
      StackEffect e;
      e.handlers = 1;
      return e;
    }
    case PopHandler: {
      StackEffect e;
      e.handlers = -1;
      return e;
    }
    case PatchClosure:
      return fx(2, 0);
  }
  return {};
}

}  // namespace ombrel::bytecode
