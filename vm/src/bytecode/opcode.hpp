#pragma once
// The one table of VM operations. Everything that needs to know an opcode's
// number, names, argument meaning, where control goes after it, what it does
// to the stacks or which operator it computes (the compilers' emitter, the
// peephole pass, the stack verifier, the VM's dispatch table and operator
// paths, the disassembler, the Python `OPCODES` mapping) reads it from here.
// Adding an instruction means adding its row and the code that runs it.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrel::bytecode {

// What the argument word means.
enum class ArgKind : std::uint8_t {
  None,      // always 0
  Count,     // an element, argument or pair count
  Const,     // index into the constant pool
  Local,     // local slot
  Name,      // index into the names pool
  Target,    // absolute instruction index
  Pattern,   // index into the unit's match patterns
  Packed,    // several fields, see the pack/unpack helpers in instruction.hpp
  Flag,      // a small selector (0/1 forms, conversion codes)
  VmDefined, // never emitted; meaning fixed by the VM alone
};

// Where control may go after the instruction at index i.
enum class Flow : std::uint8_t {
  Next,        // i + 1
  Jump,        // the argument only
  Branch,      // the argument, then i + 1
  RangeExit,   // i + (argument & 0x7fff), then i + 1
  RangeBack,   // argument & 0xffff only
  Stop,        // nowhere: returns, raises, halts
};

// The operator an instruction computes, for the emitter (which IR
// operations compile to one instruction) and the VM's operator paths.
enum class OpClass : std::uint8_t {
  None,      // no operator
  Arith,     // binary arithmetic: small integers and floats inline, the rest out of line
  Compare,   // ordering and equality, giving a boolean
  Bitwise,   // binary bit operations on integers
  Unary,     // one operand
  Contains,  // membership, the container on top
  Identity,  // the same object
};

// One row per instruction; nothing else declares one. The columns:
//   number      the byte in the instruction word; 1..N with no gaps
//   Name        the `VmOpcode` member and the debug name
//   PYTHON_NAME the key in `OPCODES`, "" when Python does not see it
//   ArgKind     what the argument word means
//   Flow        where control goes next (reachability, peephole renumbering)
//   stack       the stack effect: an expression of the argument `a` in the
//               vocabulary of stack_effect.hpp (fx, stop, branch, block, ...)
//   OpClass     the operator the instruction computes
//   "summary"   what it does, for the disassembler and the reader
// clang-format off
#define OMBREL_VM_OPCODES(X)                                                                                                 \
  X(1, Add, "ADD", None, Next, fx(2, 1), Arith, "a + b")                                                                     \
  X(2, Sub, "SUB", None, Next, fx(2, 1), Arith, "a - b")                                                                     \
  X(3, Mul, "MUL", None, Next, fx(2, 1), Arith, "a * b")                                                                     \
  X(4, FloorDiv, "FLOORDIV", None, Next, fx(2, 1), Arith, "a // b")                                                          \
  X(5, Mod, "MOD", None, Next, fx(2, 1), Arith, "a % b")                                                                     \
  X(6, Pow, "POW", None, Next, fx(2, 1), Arith, "a ** b")                                                                    \
  X(7, Neg, "NEG", None, Next, fx(1, 1), Unary, "-a")                                                                        \
  X(8, Pos, "POS", None, Next, fx(1, 1), Unary, "+a")                                                                        \
  X(9, Eq, "EQ", None, Next, fx(2, 1), Compare, "a == b")                                                                    \
  X(10, Ne, "NE", None, Next, fx(2, 1), Compare, "a != b")                                                                   \
  X(11, Lt, "LT", None, Next, fx(2, 1), Compare, "a < b")                                                                    \
  X(12, Le, "LE", None, Next, fx(2, 1), Compare, "a <= b")                                                                   \
  X(13, Gt, "GT", None, Next, fx(2, 1), Compare, "a > b")                                                                    \
  X(14, Ge, "GE", None, Next, fx(2, 1), Compare, "a >= b")                                                                   \
  X(15, Not, "NOT", None, Next, fx(1, 1), Unary, "not a, by truth")                                                          \
  X(16, BAnd, "BAND", None, Next, fx(2, 1), Bitwise, "a & b")                                                                \
  X(17, BOr, "BOR", None, Next, fx(2, 1), Bitwise, "a | b")                                                                  \
  X(18, BXor, "BXOR", None, Next, fx(2, 1), Bitwise, "a ^ b")                                                                \
  X(19, BNot, "BNOT", None, Next, fx(1, 1), Unary, "~a")                                                                     \
  X(20, LShift, "LSHIFT", None, Next, fx(2, 1), Bitwise, "a << b")                                                           \
  X(21, RShift, "RSHIFT", None, Next, fx(2, 1), Bitwise, "a >> b")                                                           \
  X(22, GetAttr, "GETATTR", Name, Next, fx(1, 1), None, "obj.name")                                                          \
  X(23, SetAttr, "SETATTR", Name, Next, fx(2, 0), None, "obj.name = value")                                                  \
  X(24, GetItem, "GETITEM", Flag, Next, fx(a == 1 ? 4 : 2, 1), None, "obj[key]; 1: obj[start:stop:step]")                    \
  X(25, SetItem, "SETITEM", None, Next, fx(3, 0), None, "obj[key] = value")                                                  \
  X(26, Broadcast, "BROADCAST", Packed, Next, fx(broadcast_pops(a), 1), None, "an operator across a collection")             \
  X(27, NdRecursion, "", Flag, Next, fx(a == 0 ? 2 : 1, 1), None, "a recursion over an ND value")                            \
  X(28, NdMap, "", Flag, Next, fx(a == 0 ? 2 : 1, 1), None, "a map over an ND value")                                        \
  X(29, NdEmptyTopos, "", None, Next, fx(0, 1), None, "the empty topology")                                                  \
  X(30, Nop, "NOP", None, Next, fx(0, 0), None, "nothing")                                                                   \
  X(31, Breakpoint, "", None, Next, fx(0, 0), None, "a place the debugger may stop")                                         \
  X(32, Div, "DIV", None, Next, fx(2, 1), Arith, "a / b")                                                                    \
  X(33, In, "", None, Next, fx(2, 1), Contains, "a in b")                                                                    \
  X(34, NotIn, "", None, Next, fx(2, 1), Contains, "a not in b")                                                             \
  X(35, Is, "", None, Next, fx(2, 1), Identity, "a is b")                                                                    \
  X(36, IsNot, "", None, Next, fx(2, 1), Identity, "a is not b")                                                             \
  X(37, ToBool, "", None, Next, fx(1, 1), None, "the truth of a as a boolean")                                               \
  X(38, TypeOf, "", None, Next, fx(1, 1), None, "the name of a's type")                                                      \
  X(39, LoadConst, "LOAD_CONST", Const, Next, fx(0, 1), None, "push a constant")                                             \
  X(40, LoadLocal, "LOAD_LOCAL", Local, Next, fx(0, 1), None, "push a local slot")                                           \
  X(41, StoreLocal, "STORE_LOCAL", Local, Next, fx(1, 0), None, "pop into a local slot")                                     \
  X(42, LoadScope, "LOAD_NAME", Name, Next, fx(0, 1), None, "push a name through the closure and globals")                   \
  X(43, StoreScope, "STORE_NAME", Name, Next, fx(1, 0), None, "pop into a name of the scope")                                \
  X(44, LoadGlobal, "LOAD_GLOBAL", VmDefined, Next, fx(0, 1), None, "push a global")                                         \
  X(45, PopTop, "POP_TOP", None, Next, fx(1, 0), None, "drop the top value")                                                 \
  X(46, DupTop, "DUP_TOP", None, Next, fx(1, 2), None, "push the top value again")                                           \
  X(47, RotTwo, "ROT_TWO", VmDefined, Next, fx(2, 2), None, "swap the top two values")                                       \
  X(48, Jump, "JUMP", Target, Jump, fx(0, 0), None, "go to the target")                                                      \
  X(49, JumpIfFalse, "JUMP_IF_FALSE", Target, Branch, branch(1, 0, 1, 0), None, "pop; go to the target when false")          \
  X(50, JumpIfTrue, "JUMP_IF_TRUE", Target, Branch, branch(1, 0, 1, 0), None, "pop; go to the target when true")             \
  X(51, JumpIfFalseOrPop, "JUMP_IF_FALSE_OR_POP", Target, Branch, branch(1, 0, 0, 0), None, "jump if false (kept), else pop")\
  X(52, JumpIfTrueOrPop, "JUMP_IF_TRUE_OR_POP", Target, Branch, branch(1, 0, 0, 0), None, "jump if true (kept), else pop")   \
  X(53, JumpIfNone, "JUMP_IF_NONE", Target, Branch, branch(1, 0, 1, 0), None, "pop; go to the target when nil")              \
  X(54, JumpIfNotNoneOrPop, "", Target, Branch, branch(1, 0, 0, 0), None, "jump unless nil (kept), else pop")                \
  X(55, GetIter, "GET_ITER", None, Next, fx(1, 1), None, "an iterator over the top value")                                   \
  X(56, ForIter, "FOR_ITER", Target, Branch, branch(0, 1, 1, 0), None, "push the next item; at the end pop, jump")           \
  X(57, ForRangeInt, "", Packed, RangeExit, fx(0, 0), None, "test an integer range loop, done: to its exit")                 \
  X(58, ForRangeStep, "", Packed, RangeBack, fx(0, 0), None, "step an integer range loop, back to its test")                 \
  X(59, Call, "CALL", Count, Next, fx(a + 1, 1), None, "call with `a` positional arguments")                                 \
  X(60, CallKw, "CALL_KW", Packed, Next, fx(call_kw_pops(a), 1), None, "call with positional and keyword arguments")         \
  X(61, CallMethod, "", Packed, Next, fx(call_method_pops(a), 1), None, "call a method by name on the receiver")             \
  X(62, TailCall, "TAILCALL", Count, Next, fx(a + 1, 1), None, "call in tail position")                                      \
  X(63, Return, "RETURN", None, Stop, stop(1), None, "return the top value")                                                 \
  X(64, MakeFunction, "MAKE_FUNCTION", Packed, Next, fx(1, 1), None, "a function from a code object")                        \
  X(65, BuildList, "BUILD_LIST", Count, Next, fx(a, 1), None, "a list of `a` values")                                        \
  X(66, BuildTuple, "BUILD_TUPLE", Count, Next, fx(a, 1), None, "a tuple of `a` values")                                     \
  X(67, BuildSet, "BUILD_SET", Count, Next, fx(a, 1), None, "a set of `a` values")                                           \
  X(68, BuildDict, "BUILD_DICT", Count, Next, fx(2 * a, 1), None, "a dict of `a` key/value pairs")                           \
  X(69, BuildSlice, "BUILD_SLICE", Count, Next, fx(a, 1), None, "a slice of `a` bounds")                                     \
  X(70, FormatValue, "", Packed, Next, fx((a & 1) ? 2 : 1, 1), None, "format a value for an f-string")                       \
  X(71, BuildString, "", Count, Next, fx(a, 1), None, "join `a` strings")                                                    \
  X(72, PushBlock, "PUSH_BLOCK", Packed, Next, block(1), None, "enter a block, saving locals from a slot")                   \
  X(73, PopBlock, "POP_BLOCK", Flag, Next, block(-1), None, "leave a block, restoring its locals")                           \
  X(74, Break, "BREAK", VmDefined, Stop, stop(0), None, "leave the innermost loop")                                          \
  X(75, Continue, "CONTINUE", VmDefined, Stop, stop(0), None, "go to the innermost loop's next cycle")                       \
  X(76, MatchPattern, "MATCH_PATTERN", VmDefined, Next, fx(0, 0), None, "match through the package's pattern objects")       \
  X(77, MatchPatternVM, "", Pattern, Next, fx(1, 1), None, "match a value against a compiled pattern")                       \
  X(78, MatchAssignPatternVM, "", Pattern, Next, fx(1, 1), None, "match a destructuring assignment's pattern")               \
  X(79, BindMatch, "BIND_MATCH", None, Next, fx(1, 0), None, "bind the names of the last match")                             \
  X(80, MatchFail, "", Const, Next, stop(0), None, "raise the error of a value no arm matched")                              \
  X(81, UnpackSequence, "UNPACK_SEQUENCE", Count, Next, fx(1, a), None, "unpack into exactly `a` values")                    \
  X(82, UnpackEx, "UNPACK_EX", Packed, Next, fx(1, unpack_ex_pushes(a)), None, "unpack around a starred target")             \
  X(83, MakeStruct, "", Const, Next, descriptor_defaults(), None, "declare a struct type")                                   \
  X(84, MakeTrait, "", Const, Next, descriptor_defaults(), None, "declare a trait")                                          \
  X(85, MakeEnum, "", Const, Next, fx(0, 0), None, "declare an enum")                                                        \
  X(86, Halt, "HALT", None, Stop, stop(1), None, "end the program with the top value")                                       \
  X(87, Exit, "", VmDefined, Stop, stop(a == 1 ? 1 : 0), None, "exit the process (1: the code popped)")                      \
  X(88, Globals, "", None, Next, fx(0, 1), None, "a view of the globals")                                                    \
  X(89, Locals, "", None, Next, fx(0, 1), None, "a view of the locals")                                                      \
  X(90, SetupExcept, "", Target, Branch, handler(1), None, "install an except handler at the target")                        \
  X(91, SetupFinally, "", Target, Branch, handler(1), None, "install a finally handler at the target")                       \
  X(92, PopHandler, "", None, Next, handler(-1), None, "remove the innermost handler")                                       \
  X(93, Raise, "", Flag, Stop, stop(a == 1 ? 0 : 1), None, "raise the top value; 1: re-raise the current one")               \
  X(94, CheckExcMatch, "", Const, Next, fx(0, 1), None, "whether the current exception is of a type")                        \
  X(95, LoadException, "", Flag, Next, fx(0, 1), None, "push the current exception")                                         \
  X(96, ResumeUnwind, "", None, Stop, stop(0), None, "go on unwinding after a finally body")                                 \
  X(97, ClearException, "", None, Next, fx(0, 0), None, "forget the current exception")                                      \
  X(98, MakeUnion, "", Const, Next, fx(0, 1), None, "declare a union type")                                                  \
  X(99, PatchClosure, "", Name, Next, fx(2, 0), None, "store a value into a function's closure")                          \
  X(100, LoadLocalAny, "", Local, Next, fx(0, 1), None, "push a local slot as it is, unbound or not")
// clang-format on

enum class VmOpcode : std::uint8_t {
#define OMBREL_X(n, name, ...) name = n,
  OMBREL_VM_OPCODES(OMBREL_X)
#undef OMBREL_X
};

// The highest opcode number; the rows number 1..OPCODE_COUNT without gaps.
inline constexpr int OPCODE_COUNT = [] {
  int most = 0;
#define OMBREL_X(n, ...) most = n > most ? n : most;
  OMBREL_VM_OPCODES(OMBREL_X)
#undef OMBREL_X
  return most;
}();
static_assert(
    [] {
      std::array<int, OPCODE_COUNT + 1> rows{};
#define OMBREL_X(n, ...) ++rows[n];
      OMBREL_VM_OPCODES(OMBREL_X)
#undef OMBREL_X
      for (int n = 1; n <= OPCODE_COUNT; ++n)
        if (rows[n] != 1) return false;
      return true;
    }(),
    "each opcode number from 1 to OPCODE_COUNT has exactly one row");

struct OpcodeInfo {
  std::string_view name;         // the debug name, "LoadConst"
  std::string_view python_name;  // key in `OPCODES`, empty when omitted
  ArgKind arg;
  Flow flow;
  OpClass op_class;
  std::string_view summary;  // the row's one-line description
};

// Indexed by opcode number; entry 0 is unused.
inline constexpr std::array<OpcodeInfo, OPCODE_COUNT + 1> OPCODE_INFO = [] {
  std::array<OpcodeInfo, OPCODE_COUNT + 1> t{};
#define OMBREL_X(n, nm, py, a, f, stack, cls, doc) t[n] = {#nm, py, ArgKind::a, Flow::f, OpClass::cls, doc};
  OMBREL_VM_OPCODES(OMBREL_X)
#undef OMBREL_X
  return t;
}();

constexpr const OpcodeInfo& info(VmOpcode op) { return OPCODE_INFO[std::uint8_t(op)]; }

// Numbers outside 1..OPCODE_COUNT are no opcode (Python-built bytecode is checked here).
constexpr std::optional<VmOpcode> opcode_from_number(std::uint32_t n) {
  if (n < 1 || n > OPCODE_COUNT) return std::nullopt;
  return VmOpcode(n);
}

// The order in which `OPCODES` lists its 64 names.
inline constexpr std::array<VmOpcode, 64> PYTHON_OPCODE_ORDER = {
    VmOpcode::LoadConst, VmOpcode::LoadLocal, VmOpcode::StoreLocal, VmOpcode::LoadScope,
    VmOpcode::StoreScope, VmOpcode::LoadGlobal, VmOpcode::PopTop, VmOpcode::DupTop,
    VmOpcode::RotTwo, VmOpcode::Add, VmOpcode::Sub, VmOpcode::Mul,
    VmOpcode::Div, VmOpcode::FloorDiv, VmOpcode::Mod, VmOpcode::Pow,
    VmOpcode::Neg, VmOpcode::Pos, VmOpcode::BOr, VmOpcode::BXor,
    VmOpcode::BAnd, VmOpcode::BNot, VmOpcode::LShift, VmOpcode::RShift,
    VmOpcode::Lt, VmOpcode::Le, VmOpcode::Gt, VmOpcode::Ge,
    VmOpcode::Eq, VmOpcode::Ne, VmOpcode::Not, VmOpcode::Jump,
    VmOpcode::JumpIfFalse, VmOpcode::JumpIfTrue, VmOpcode::JumpIfFalseOrPop, VmOpcode::JumpIfTrueOrPop,
    VmOpcode::GetIter, VmOpcode::ForIter, VmOpcode::Call, VmOpcode::CallKw,
    VmOpcode::TailCall, VmOpcode::Return, VmOpcode::MakeFunction, VmOpcode::BuildList,
    VmOpcode::BuildTuple, VmOpcode::BuildSet, VmOpcode::BuildDict, VmOpcode::BuildSlice,
    VmOpcode::GetAttr, VmOpcode::SetAttr, VmOpcode::GetItem, VmOpcode::SetItem,
    VmOpcode::PushBlock, VmOpcode::PopBlock, VmOpcode::Break, VmOpcode::Continue,
    VmOpcode::Broadcast, VmOpcode::MatchPattern, VmOpcode::BindMatch, VmOpcode::JumpIfNone,
    VmOpcode::UnpackSequence, VmOpcode::UnpackEx, VmOpcode::Nop, VmOpcode::Halt,
};

}  // namespace ombrel::bytecode
