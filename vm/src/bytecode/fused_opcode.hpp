#pragma once
// The fused forms of the VM's executable copy of a unit (never written by a
// compiler, never built from Python): one table, as opcode.hpp is for the
// written instructions. The fusing pass (engine/src/vm/code/fusing.cpp)
// writes them (a plain row wherever its written sequence stands), the
// dispatch loop gives each its body, and the disassembler and the stack
// check of executable copies read their rows.
//
// A fused form replaces the first instruction of a written sequence and
// leaves the rest in place, so every instruction index, jump target and line
// stays as written. When nothing would stop inside the sequence (a hook, a
// slow cycle, a value the form does not take inline) the form runs the whole
// sequence at once and goes on past it; otherwise it runs its first
// instruction as written and the partners run after it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vm/src/bytecode/opcode.hpp"

namespace ombrel::bytecode {

// What decides, beyond its written sequence, where a form stands.
//   always      nothing: the fusing pass's one matcher fuses the sequence
//               wherever it stands (the longest row wins)
//   attr_named, one_item
//               the same matcher, once an argument of the sequence allows
//               it: the second instruction's name (a GetAttr's, a
//               StoreScope's) is one of the code's names; the GetItem reads
//               one item, not a slice
// The others name the context a pass of its own reads for the form
// (engine/src/vm/code/fusing.cpp).
enum class FusedWhen : std::uint8_t {
  always,
  attr_named,
  one_item,
  code_end,           // the word past the last instruction
  out_of_bounds,      // a load beyond the constants or locals
  body_ends,          // a function body's first and last block instructions
  callee_only,        // the loaded value feeds only a Call
  set_attr_receiver,  // the loaded value feeds only a SetAttr or a method call
  method_on_loads,    // a CallMethod whose receiver and arguments are loads
  lent_operand,       // the loaded object feeds only a `+` or item access
  lent_pair,          // two such loads of locals in a row
  unchanged_block,    // a block whose end restores what its start saw
  builtin_call,       // a callee load of an everyday builtin called on loads, or its Call on other words
  loop_body,          // a loop body's block, its stores known
  field_update,       // a lent receiver's float field updated in place
  dict_increment,     // `d[k] = d.get(k, a) + b` with small integer constants
  lap_copy,           // a module loop's copies before its back edge, its laps making no code
  branch_test,        // a comparison whose boolean only a JumpIfFalse reads
  range_copy,         // a range loop's counter handed to its variable after the loop's test
  guard_block,        // a match guard's block, which stores only its arm's bindings
  module_block,       // a module-level block that owns no local, entered only through its start
  const_true,         // the constant loaded is true
  item_swap,          // `t = xs[a]; xs[a] = xs[b]; xs[b] = t`, each operand a local or a constant
  const_str_key,      // an item or get of a local by a constant exact str
  dict_local,         // an item of a local that the code sets to dicts it builds alone
};

// One step of a written sequence: the written opcodes that may stand there,
// or `args` (as many loads, LoadLocal or LoadConst, as the opcode's offset
// in the form) or `rest` (the form checks what follows itself; the steps
// after it are for the reader).
struct FusedStep {
  enum Kind : std::uint8_t { Ops, Args, Rest };
  Kind kind = Ops;
  std::array<VmOpcode, 3> ops{};
  std::uint8_t count = 0;

  constexpr FusedStep() = default;
  constexpr FusedStep(VmOpcode op) : ops{op}, count(1) {}  // NOLINT: a row names its steps bare
  constexpr explicit FusedStep(Kind k) : kind(k) {}
  constexpr bool admits(VmOpcode op) const {
    for (std::uint8_t k = 0; k < count; ++k)
      if (ops[k] == op) return true;
    return false;
  }
};

// A row's written sequence, its steps in order.
struct FusedWritten {
  std::array<FusedStep, 9> steps{};
  std::uint8_t size = 0;
  constexpr const FusedStep* begin() const { return steps.data(); }
  constexpr const FusedStep* end() const { return steps.data() + size; }
};

// The words the rows below write their sequences in.
namespace written_steps {
inline constexpr FusedStep args{FusedStep::Args};
inline constexpr FusedStep rest{FusedStep::Rest};
template <class... Op>
constexpr FusedStep either(Op... op) {
  FusedStep s;
  ((s.ops[s.count++] = op), ...);
  return s;
}
template <class... Step>
constexpr FusedWritten seq(Step... step) {
  static_assert(sizeof...(Step) <= 9, "a written sequence of nine steps at most");
  return FusedWritten{{FusedStep(step)...}, std::uint8_t(sizeof...(Step))};
}
}  // namespace written_steps

// One row per fused form; nothing else declares one. The columns:
//   Name      the `FusedOpcode` member and the disassembly name
//   width     how many numbers the form takes (a form with a small count
//             folded into its number takes one per count)
//   written   the sequence it stands for, its steps in order (see FusedStep)
//   net       what the whole sequence, run at once, does to the operand
//             stack's depth on its way to the next instruction
//   when      what decides where it stands (see FusedWhen)
//   "summary" what it does, for the reader
// End is the word the copy ends with: running off the code returns.
// clang-format off
#define OMBREL_FUSED_OPCODES(X)                                                                                        \
  X(End, 1, seq(), 0, code_end, "the end of the code: return the top value, as Return does")                          \
  X(PushNil, 1, seq(either(LoadConst, LoadLocal, LoadLocalAny)), 1, out_of_bounds,                                     \
    "a load beyond the constants or locals: push nil")                                                                 \
  X(LoadLocalAttr, 1, seq(LoadLocal, GetAttr), 1, attr_named, "a struct field read through the code's field cache")    \
  X(BodyBlock, 1, seq(either(PushBlock, PopBlock)), 0, body_ends,                                                      \
    "a function body's own block, which saves and restores nothing")                                                   \
  X(ConstPop, 1, seq(LoadConst, PopTop), 0, always, "nothing")                                                         \
  X(ConstTrueJump, 1, seq(LoadConst, JumpIfFalse), 0, const_true, "a test of the constant true (`while True`): nothing") \
  X(CopyLocal, 1, seq(LoadLocal, StoreLocal), 0, always, "copy a local into another")                                  \
  X(DupStore, 1, seq(DupTop, StoreLocal), 0, always, "store the top value and keep it")                                \
  X(LocalConstAdd, 1, seq(LoadLocal, LoadConst, Add), 1, always, "local + constant on small integers")                 \
  X(LocalConstSub, 1, seq(LoadLocal, LoadConst, Sub), 1, always, "local - constant on small integers")                 \
  X(LocalConstLt, 1, seq(LoadLocal, LoadConst, Lt), 1, always, "local < constant on small integers")                   \
  X(LocalConstMod, 1, seq(LoadLocal, LoadConst, Mod), 1, always, "local % constant on small integers")                 \
  X(LocalConstLtJump, 1, seq(LoadLocal, LoadConst, Lt, rest, JumpIfFalse), 0, branch_test,                            \
    "a loop's or a base case's test, no boolean made")                                                                 \
  X(LocalConstEqJump, 1, seq(LoadLocal, LoadConst, Eq, rest, JumpIfFalse), 0, branch_test,                            \
    "a count or flag tested against a literal")                                                                        \
  X(LocalConstNeJump, 1, seq(LoadLocal, LoadConst, Ne, rest, JumpIfFalse), 0, branch_test,                            \
    "a count, flag or word tested against a literal it must not be")                                                   \
  X(LoadScopeCallee, 1, seq(LoadScope), 1, callee_only,                                                                \
    "a function found through its own scope for a call, pushed without a count")                                       \
  X(MatchArm, 1, seq(DupTop, MatchPatternVM, DupTop, JumpIfNone), 1, always,                                           \
    "a match arm's test of the subject where it stands")                                                               \
  X(MatchArmBind, 1, seq(DupTop, MatchPatternVM, DupTop, JumpIfNone, BindMatch, PopTop), -1, always,                   \
    "a match arm's test, its bindings stored straight into the locals")                                                \
  X(LoadLocalRecv, 1, seq(LoadLocal), 1, set_attr_receiver, "a struct receiver, lent by its local to a SetAttr or a call")  \
  X(LocalLocalAdd, 1, seq(LoadLocal, LoadLocal, Add), 1, always, "local + local on floats or small integers")          \
  X(LocalLocalSub, 1, seq(LoadLocal, LoadLocal, Sub), 1, always, "local - local on floats or small integers")          \
  X(LocalLocalMul, 1, seq(LoadLocal, LoadLocal, Mul), 1, always, "local * local on floats or small integers")          \
  X(LocalLocalItem, 1, seq(LoadLocal, either(LoadLocal, LoadConst), GetItem), 1, one_item,                            \
    "an exact container's item by a local or a constant, read in place")                                               \
  X(ConstLocalIn, 1, seq(LoadConst, LoadLocal, either(In, NotIn)), 1, always,                                          \
    "a constant in a local's exact container, answered in place")                                                      \
  X(LocalLocalIn, 1, seq(LoadLocal, LoadLocal, either(In, NotIn)), 1, always,                                          \
    "a local in another local's exact container, answered in place")                                                  \
  X(AddStore, 1, seq(Add, StoreLocal), -2, always, "a + b straight into a local")                                      \
  X(SubStore, 1, seq(Sub, StoreLocal), -2, always, "a - b straight into a local")                                      \
  X(MulStore, 1, seq(Mul, StoreLocal), -2, always, "a * b straight into a local")                                      \
  X(DivStore, 1, seq(Div, StoreLocal), -2, always, "a / b straight into a local")                                      \
  X(LocalCallMethod, 4, seq(LoadLocal, args, CallMethod), 1, method_on_loads,                                          \
    "a builtin method called on locals and constants in place")                                                        \
  X(LoadLocalLent, 1, seq(LoadLocal), 1, lent_operand,                                                                 \
    "an object lent by its local to the operator or item access that alone reads it")                                  \
  X(LoadConstLent, 1, seq(LoadConst), 1, lent_operand,                                                                 \
    "an object constant lent to the operator or item access that alone reads it")                                      \
  X(LoadLocalLentPair, 1, seq(LoadLocal, LoadLocal), 2, lent_pair, "two lent loads in one dispatch")                   \
  X(BlockElided, 1, seq(PushBlock), 0, unchanged_block, "a block whose end would restore what its start saw: nothing saved") \
  X(EndElided, 1, seq(PopBlock), 0, unchanged_block, "the end of an elided block")                                     \
  X(BuiltinCall, 4, seq(LoadScope, rest, Call), 1, builtin_call,                                                      \
    "min, max, abs, len, sum, isinstance, int, float or bool of loads, answered from their words")                   \
  X(WordsCall, 1, seq(Call, rest), 0, builtin_call,                                                                   \
    "a call of one of those builtins, found by its name, on computed words: answered from them")                    \
  X(LoopBlock, 1, seq(PushBlock), 0, loop_body, "a loop body's block, whose locals are known: saved only as needed")   \
  X(ForIterStore, 1, seq(ForIter, StoreLocal), 0, always, "a list's or tuple's next item straight into a local")       \
  X(ConstMod, 1, seq(LoadConst, Mod), 0, always, "top % constant on small integers")                                   \
  X(FieldUpdate, 1, seq(LoadLocal, LoadLocal, GetAttr, rest, SetAttr), 0, field_update,                                \
    "r.f = r.f OP x on a float field, stored in place")                                                                \
  X(DictIncrement, 1, seq(LoadLocal, LoadLocal, LoadLocal, LoadLocal, LoadConst, CallMethod, LoadConst, Add, SetItem), \
    0, dict_increment, "d[k] = d.get(k, a) + b on an exact dict and string: one lookup to read, one to store")          \
  X(ScopeCopy, 1, seq(LoadLocalAny, StoreScope), 0, attr_named,                                                        \
    "a module loop's copy of its variables into the module's, the pairs that follow with it")                          \
  X(LapCopy, 1, seq(LoadLocalAny, StoreScope), 0, lap_copy,                                                           \
    "a module loop's copies at a lap's end, put off until anything else may read the module")                          \
  X(LtJump, 1, seq(Lt, rest, JumpIfFalse), -2, branch_test, "a < b deciding a branch, no boolean made")                \
  X(LeJump, 1, seq(Le, rest, JumpIfFalse), -2, branch_test, "a <= b deciding a branch, no boolean made")               \
  X(GtJump, 1, seq(Gt, rest, JumpIfFalse), -2, branch_test, "a > b deciding a branch, no boolean made")                \
  X(GeJump, 1, seq(Ge, rest, JumpIfFalse), -2, branch_test, "a >= b deciding a branch, no boolean made")               \
  X(EqJump, 1, seq(Eq, rest, JumpIfFalse), -2, branch_test, "a == b deciding a branch, no boolean made")               \
  X(NeJump, 1, seq(Ne, rest, JumpIfFalse), -2, branch_test, "a != b deciding a branch, no boolean made")               \
  X(LocalConstAddStore, 1, seq(LoadLocal, LoadConst, Add, StoreLocal), 0, always,                                      \
    "local + constant on small integers straight into a local")                                                        \
  X(SubLocal, 1, seq(LoadLocal, Sub), 0, always, "top - local on floats or small integers, in place")                  \
  X(MulLocal, 1, seq(LoadLocal, Mul), 0, always, "top * local on floats or small integers, in place")                  \
  X(RangeCopy, 1, seq(LoadLocal, StoreLocal), 0, range_copy,                                                           \
    "a range loop's counter, a small integer, into its variable")                                                      \
  X(GuardBlock, 1, seq(PushBlock), 0, guard_block, "a match guard's block: saves just the locals its bindings replace") \
  X(BodyEnd, 1, seq(PopBlock), 0, body_ends, "the end of a function body's own block: unbind the body's own locals") \
  X(ModuleBlock, 1, seq(PushBlock), 0, module_block,                                                                   \
    "a module-level block owning no local, with every local below it bound: no entry")                                 \
  X(ModuleBlockEnd, 1, seq(PopBlock), 0, module_block, "an end of a module-level block that may have made no entry") \
  X(ItemSwap, 1, seq(LoadLocal, either(LoadLocal, LoadConst), GetItem, rest, SetItem), 0, item_swap,                 \
    "two items of an exact list trading places through a local, in one dispatch")                                     \
  X(ConstKeyItem, 2, seq(LoadLocal, LoadConst, either(GetItem, CallMethod)), 1, const_str_key,                         \
    "an exact dict's item, or its get, by a constant str")                                                            \
  X(DictItem, 1, seq(LoadLocal, either(LoadLocal, LoadConst), GetItem), 1, dict_local,                                  \
    "an exact dict's item by a key of a kind that runs no code, from a local the code sets to dicts alone")            \
  X(IsInstanceName, 1, seq(LoadScope, LoadLocal, LoadScope, Call, rest, either(StoreLocal, JumpIfFalse)), 0,           \
    builtin_call,                                                                                                      \
    "isinstance of a local and a named class into a local or a branch, answered from the word's kind or exact type")
// clang-format on

// The first number after the written opcodes; End alone is 0, below them.
inline constexpr int FIRST_FUSED_NUMBER = OPCODE_COUNT + 1;

struct FusedInfo {
  std::string_view name;
  int width = 1;
  FusedWritten written;
  int net = 0;
  FusedWhen when = FusedWhen::always;
  std::string_view summary;
  std::uint8_t number = 0;  // the row's first
};

// The rows in table order, numbered: End 0, the others one after another
// from FIRST_FUSED_NUMBER, each taking `width` numbers.
inline constexpr auto FUSED_INFO = [] {
  using enum VmOpcode;
  using namespace written_steps;
  std::array rows{
#define OMBREL_X(name, width, written, net, when, summary) \
  FusedInfo{#name, width, written, net, FusedWhen::when, summary},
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
static_assert(
    [] {
      for (const FusedInfo& row : FUSED_INFO)
        if (row.name != "End" && (row.written.size == 0 || row.written.steps[0].kind != FusedStep::Ops)) return false;
      return true;
    }(),
    "every fused form stands for a written sequence that opens with an instruction");

// A sequence as a reader writes it: steps by spaces, the opcodes a step may
// be by "|", `args` and `rest` as "args" and "...".
inline std::string written_text(const FusedWritten& written) {
  std::string text;
  for (const FusedStep& step : written) {
    if (!text.empty()) text += ' ';
    if (step.kind == FusedStep::Args) text += "args";
    if (step.kind == FusedStep::Rest) text += "...";
    for (std::uint8_t k = 0; k < step.count; ++k) {
      if (k) text += '|';
      text += info(step.ops[k]).name;
    }
  }
  return text;
}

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
// A GuardBlock's argument bit: its guard holds a match of its own.
inline constexpr std::uint32_t GUARD_MATCHES = std::uint32_t{1} << 30;
}  // namespace fused

// The row an opcode byte of an executable copy belongs to; null for a
// written opcode.
constexpr const FusedInfo* fused_info(std::uint8_t op) {
  for (const FusedInfo& row : FUSED_INFO)
    if (op >= row.number && op < row.number + row.width) return &row;
  return nullptr;
}

}  // namespace ombrel::bytecode
