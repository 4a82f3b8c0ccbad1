#pragma once
// The one table of VM operations. Everything that needs to know an opcode's
// number, names, argument meaning or where control goes after it (the
// compilers' emitter, the peephole pass, the VM's dispatch table, the
// disassembler, the Python `OPCODES` mapping) reads it from here.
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

// X(number, Name, "PYTHON_NAME" or "", ArgKind, Flow)
#define OMBREL_VM_OPCODES(X)                                  \
  X(1, Add, "ADD", None, Next)                                \
  X(2, Sub, "SUB", None, Next)                                \
  X(3, Mul, "MUL", None, Next)                                \
  X(4, FloorDiv, "FLOORDIV", None, Next)                      \
  X(5, Mod, "MOD", None, Next)                                \
  X(6, Pow, "POW", None, Next)                                \
  X(7, Neg, "NEG", None, Next)                                \
  X(8, Pos, "POS", None, Next)                                \
  X(9, Eq, "EQ", None, Next)                                  \
  X(10, Ne, "NE", None, Next)                                 \
  X(11, Lt, "LT", None, Next)                                 \
  X(12, Le, "LE", None, Next)                                 \
  X(13, Gt, "GT", None, Next)                                 \
  X(14, Ge, "GE", None, Next)                                 \
  X(15, Not, "NOT", None, Next)                               \
  X(16, BAnd, "BAND", None, Next)                             \
  X(17, BOr, "BOR", None, Next)                               \
  X(18, BXor, "BXOR", None, Next)                             \
  X(19, BNot, "BNOT", None, Next)                             \
  X(20, LShift, "LSHIFT", None, Next)                         \
  X(21, RShift, "RSHIFT", None, Next)                         \
  X(22, GetAttr, "GETATTR", Name, Next)                       \
  X(23, SetAttr, "SETATTR", Name, Next)                       \
  X(24, GetItem, "GETITEM", Flag, Next)                       \
  X(25, SetItem, "SETITEM", None, Next)                       \
  X(26, Broadcast, "BROADCAST", Packed, Next)                 \
  X(27, NdRecursion, "", Flag, Next)                          \
  X(28, NdMap, "", Flag, Next)                                \
  X(29, NdEmptyTopos, "", None, Next)                         \
  X(30, Nop, "NOP", None, Next)                               \
  X(31, Breakpoint, "", None, Next)                           \
  X(32, Div, "DIV", None, Next)                               \
  X(33, In, "", None, Next)                                   \
  X(34, NotIn, "", None, Next)                                \
  X(35, Is, "", None, Next)                                   \
  X(36, IsNot, "", None, Next)                                \
  X(37, ToBool, "", None, Next)                               \
  X(38, TypeOf, "", None, Next)                               \
  X(39, LoadConst, "LOAD_CONST", Const, Next)                 \
  X(40, LoadLocal, "LOAD_LOCAL", Local, Next)                 \
  X(41, StoreLocal, "STORE_LOCAL", Local, Next)               \
  X(42, LoadScope, "LOAD_NAME", Name, Next)                   \
  X(43, StoreScope, "STORE_NAME", Name, Next)                 \
  X(44, LoadGlobal, "LOAD_GLOBAL", VmDefined, Next)           \
  X(45, PopTop, "POP_TOP", None, Next)                        \
  X(46, DupTop, "DUP_TOP", None, Next)                        \
  X(47, RotTwo, "ROT_TWO", VmDefined, Next)                   \
  X(48, Jump, "JUMP", Target, Jump)                           \
  X(49, JumpIfFalse, "JUMP_IF_FALSE", Target, Branch)         \
  X(50, JumpIfTrue, "JUMP_IF_TRUE", Target, Branch)           \
  X(51, JumpIfFalseOrPop, "JUMP_IF_FALSE_OR_POP", Target, Branch) \
  X(52, JumpIfTrueOrPop, "JUMP_IF_TRUE_OR_POP", Target, Branch)   \
  X(53, JumpIfNone, "JUMP_IF_NONE", Target, Branch)           \
  X(54, JumpIfNotNoneOrPop, "", Target, Branch)               \
  X(55, GetIter, "GET_ITER", None, Next)                      \
  X(56, ForIter, "FOR_ITER", Target, Branch)                  \
  X(57, ForRangeInt, "", Packed, RangeExit)                   \
  X(58, ForRangeStep, "", Packed, RangeBack)                  \
  X(59, Call, "CALL", Count, Next)                            \
  X(60, CallKw, "CALL_KW", Packed, Next)                      \
  X(61, CallMethod, "", Packed, Next)                         \
  X(62, TailCall, "TAILCALL", Count, Next)                    \
  X(63, Return, "RETURN", None, Stop)                         \
  X(64, MakeFunction, "MAKE_FUNCTION", Packed, Next)          \
  X(65, BuildList, "BUILD_LIST", Count, Next)                 \
  X(66, BuildTuple, "BUILD_TUPLE", Count, Next)               \
  X(67, BuildSet, "BUILD_SET", Count, Next)                   \
  X(68, BuildDict, "BUILD_DICT", Count, Next)                 \
  X(69, BuildSlice, "BUILD_SLICE", Count, Next)               \
  X(70, FormatValue, "", Packed, Next)                        \
  X(71, BuildString, "", Count, Next)                         \
  X(72, PushBlock, "PUSH_BLOCK", Packed, Next)                \
  X(73, PopBlock, "POP_BLOCK", Flag, Next)                    \
  X(74, Break, "BREAK", VmDefined, Stop)                      \
  X(75, Continue, "CONTINUE", VmDefined, Stop)                \
  X(76, MatchPattern, "MATCH_PATTERN", VmDefined, Next)       \
  X(77, MatchPatternVM, "", Pattern, Next)                    \
  X(78, MatchAssignPatternVM, "", Pattern, Next)              \
  X(79, BindMatch, "BIND_MATCH", None, Next)                  \
  X(80, MatchFail, "", Const, Next)                           \
  X(81, UnpackSequence, "UNPACK_SEQUENCE", Count, Next)       \
  X(82, UnpackEx, "UNPACK_EX", Packed, Next)                  \
  X(83, MakeStruct, "", Const, Next)                          \
  X(84, MakeTrait, "", Const, Next)                           \
  X(85, MakeEnum, "", Const, Next)                            \
  X(86, Halt, "HALT", None, Stop)                             \
  X(87, Exit, "", VmDefined, Stop)                            \
  X(88, Globals, "", None, Next)                              \
  X(89, Locals, "", None, Next)                               \
  X(90, SetupExcept, "", Target, Branch)                      \
  X(91, SetupFinally, "", Target, Branch)                     \
  X(92, PopHandler, "", None, Next)                           \
  X(93, Raise, "", Flag, Stop)                                \
  X(94, CheckExcMatch, "", Const, Next)                       \
  X(95, LoadException, "", Flag, Next)                        \
  X(96, ResumeUnwind, "", None, Stop)                         \
  X(97, ClearException, "", None, Next)                       \
  X(98, MakeUnion, "", Const, Next)                           \
  X(99, PatchClosure, "", Name, Next)

enum class VmOpcode : std::uint8_t {
#define OMBREL_X(n, name, py, arg, flow) name = n,
  OMBREL_VM_OPCODES(OMBREL_X)
#undef OMBREL_X
};

inline constexpr int OPCODE_COUNT = 99;

struct OpcodeInfo {
  std::string_view name;         // the debug name, "LoadConst"
  std::string_view python_name;  // key in `OPCODES`, empty when omitted
  ArgKind arg;
  Flow flow;
};

// Indexed by opcode number; entry 0 is unused.
inline constexpr std::array<OpcodeInfo, OPCODE_COUNT + 1> OPCODE_INFO = [] {
  std::array<OpcodeInfo, OPCODE_COUNT + 1> t{};
#define OMBREL_X(n, nm, py, a, f) t[n] = {#nm, py, ArgKind::a, Flow::f};
  OMBREL_VM_OPCODES(OMBREL_X)
#undef OMBREL_X
  return t;
}();

constexpr const OpcodeInfo& info(VmOpcode op) { return OPCODE_INFO[std::uint8_t(op)]; }

// Numbers outside 1..99 are no opcode (Python-built bytecode is checked here).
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
