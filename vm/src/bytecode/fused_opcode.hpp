#pragma once
// The fused forms of the VM's executable copy of a unit (never written by a
// compiler, never built from Python): one table, as opcode.hpp is for the
// written instructions. The fusing pass (engine/src/vm/code/fusing.cpp)
// writes them, the dispatch loop gives each its body, and the
// disassembler and the stack check of executable copies read their rows.
//
// A fused form replaces the first instruction of a written sequence and
// leaves the rest in place, so every instruction index, jump target and line
// stays as written. When nothing would stop inside the sequence (a hook, a
// slow cycle, a value the form does not take inline) the form runs the whole
// sequence at once and goes on past it; otherwise it runs its first
// instruction as written and the partners run after it.
#include <array>
#include <cstdint>
#include <string_view>

#include "vm/src/bytecode/opcode.hpp"

namespace ombrel::bytecode {

// One row per fused form; nothing else declares one. The columns:
//   Name      the `FusedOpcode` member and the disassembly name
//   width     how many numbers the form takes (a form with a small count
//             folded into its number takes one per count)
//   "written" the sequence it stands for: steps separated by spaces, each
//             step the written opcodes it may be, joined by "|"; "args" is
//             `count` loads (LoadLocal|LoadConst), count the number's offset
//             in the form; "..." where the form checks the rest itself
//   net       what the whole sequence, run at once, does to the operand
//             stack's depth on its way to the next instruction
//   "summary" what it does, for the reader
// End is the word the copy ends with: running off the code returns.
// clang-format off
#define OMBREL_FUSED_OPCODES(X)                                                                                        \
  X(End, 1, "", 0, "the end of the code: return the top value, as Return does")                                       \
  X(PushNil, 1, "LoadConst|LoadLocal|LoadLocalAny", 1, "a load beyond the constants or locals: push nil")              \
  X(LoadLocalAttr, 1, "LoadLocal GetAttr", 1, "a struct field read through the code's field cache")                    \
  X(BodyBlock, 1, "PushBlock|PopBlock", 0, "a function body's own block, which saves and restores nothing")            \
  X(ConstPop, 1, "LoadConst PopTop", 0, "nothing")                                                                     \
  X(CopyLocal, 1, "LoadLocal StoreLocal", 0, "copy a local into another")                                              \
  X(DupStore, 1, "DupTop StoreLocal", 0, "store the top value and keep it")                                            \
  X(LocalConstAdd, 1, "LoadLocal LoadConst Add", 1, "local + constant on small integers")                             \
  X(LocalConstSub, 1, "LoadLocal LoadConst Sub", 1, "local - constant on small integers")                             \
  X(LocalConstLt, 1, "LoadLocal LoadConst Lt", 1, "local < constant on small integers")                               \
  X(LocalConstMod, 1, "LoadLocal LoadConst Mod", 1, "local % constant on small integers")                             \
  X(LocalConstLtJump, 1, "LoadLocal LoadConst Lt JumpIfFalse", 0, "a loop's or a base case's test, no boolean made")   \
  X(LocalConstEqJump, 1, "LoadLocal LoadConst Eq JumpIfFalse", 0, "a count or flag tested against a literal")          \
  X(LoadScopeCallee, 1, "LoadScope", 1, "a function found through its own scope for a call, pushed without a count")  \
  X(MatchArm, 1, "DupTop MatchPatternVM DupTop JumpIfNone", 1, "a match arm's test of the subject where it stands")     \
  X(MatchArmBind, 1, "DupTop MatchPatternVM DupTop JumpIfNone BindMatch PopTop", -1,                                   \
    "a match arm's test, its bindings stored straight into the locals")                                                \
  X(LoadLocalRecv, 1, "LoadLocal", 1, "a SetAttr's struct receiver, lent by its local")                                \
  X(LocalLocalAdd, 1, "LoadLocal LoadLocal Add", 1, "local + local on floats or small integers")                      \
  X(LocalLocalSub, 1, "LoadLocal LoadLocal Sub", 1, "local - local on floats or small integers")                      \
  X(LocalLocalMul, 1, "LoadLocal LoadLocal Mul", 1, "local * local on floats or small integers")                      \
  X(LocalLocalItem, 1, "LoadLocal LoadLocal GetItem", 1, "an exact list's or tuple's item read in place")             \
  X(AddStore, 1, "Add StoreLocal", -2, "a + b straight into a local")                                                  \
  X(SubStore, 1, "Sub StoreLocal", -2, "a - b straight into a local")                                                  \
  X(MulStore, 1, "Mul StoreLocal", -2, "a * b straight into a local")                                                  \
  X(DivStore, 1, "Div StoreLocal", -2, "a / b straight into a local")                                                  \
  X(LocalCallMethod, 4, "LoadLocal args CallMethod", 1, "a builtin method called on locals and constants in place")   \
  X(LoadLocalLent, 1, "LoadLocal", 1, "an object lent by its local to the `+` or item access that alone reads it")     \
  X(LoadConstLent, 1, "LoadConst", 1, "an object constant lent to the `+` or item access that alone reads it")        \
  X(LoadLocalLentPair, 1, "LoadLocal LoadLocal", 2, "two lent loads in one dispatch")                                 \
  X(BlockElided, 1, "PushBlock", 0, "a block whose end would restore what its start saw: nothing saved")              \
  X(EndElided, 1, "PopBlock", 0, "the end of an elided block")                                                         \
  X(LenLocal, 1, "LoadScope LoadLocal Call", 1, "len of a local's exact list, tuple, str or dict")                     \
  X(LoopBlock, 1, "PushBlock", 0, "a loop body's block, whose locals are known: saved only as needed")                \
  X(ForIterStore, 1, "ForIter StoreLocal", 0, "a list's or tuple's next item straight into a local")                   \
  X(ConstMod, 1, "LoadConst Mod", 0, "top % constant on small integers")                                               \
  X(FieldUpdate, 1, "LoadLocal LoadLocal GetAttr ... SetAttr", 0, "r.f = r.f OP x on a float field, stored in place")
// clang-format on

// The first number after the written opcodes; End alone is 0, below them.
inline constexpr int FIRST_FUSED_NUMBER = OPCODE_COUNT + 1;

struct FusedInfo {
  std::string_view name;
  int width = 1;
  std::string_view written;
  int net = 0;
  std::string_view summary;
  std::uint8_t number = 0;  // the row's first
};

// The rows in table order, numbered: End 0, the others one after another
// from FIRST_FUSED_NUMBER, each taking `width` numbers.
inline constexpr auto FUSED_INFO = [] {
  std::array rows{
#define OMBREL_X(name, width, written, net, summary) FusedInfo{#name, width, written, net, summary},
      OMBREL_FUSED_OPCODES(OMBREL_X)
#undef OMBREL_X
  };
  int next = FIRST_FUSED_NUMBER;
  for (FusedInfo& row : rows) {
    if (row.name == "End") continue;
    row.number = std::uint8_t(next);
    next += row.width;
  }
  return rows;
}();
static_assert(FUSED_INFO[0].name == "End" && FUSED_INFO.back().number + FUSED_INFO.back().width <= 256,
              "End comes first, and every fused form fits the opcode byte");

// Each form's opcode byte (its first, for a form of several numbers), as the
// executable copy holds it: `fused::LocalConstAdd`.
namespace fused {
namespace detail {
enum class Row : std::uint8_t {
#define OMBREL_X(name, ...) name,
  OMBREL_FUSED_OPCODES(OMBREL_X)
#undef OMBREL_X
};
}  // namespace detail
#define OMBREL_X(name, ...) inline constexpr std::uint8_t name = FUSED_INFO[std::size_t(detail::Row::name)].number;
OMBREL_FUSED_OPCODES(OMBREL_X)
#undef OMBREL_X
}  // namespace fused

// The row an opcode byte of an executable copy belongs to; null for a
// written opcode.
constexpr const FusedInfo* fused_info(std::uint8_t op) {
  for (const FusedInfo& row : FUSED_INFO)
    if (op >= row.number && op < row.number + row.width) return &row;
  return nullptr;
}

}  // namespace ombrel::bytecode
