#pragma once
// The one list of IR operations: the number an `Op` node carries, its name,
// the package's `OpCode` member of the same number and how the tree-walking
// executor runs it. The lowering, the analyzer and its passes, both
// compilers, the IR readers and the tree-walker derive what they need from
// these rows; `python/ombrel/semantic/opcode.py` is the package's side of
// the same contract (a test holds the two together).
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrel {

// How the tree-walking executor runs an operation.
enum class TreeWalk : std::uint8_t {
  Native,  // its own dispatch
  Number,  // by its own path, knowing the package's number (calls, lambdas)
  Map,     // only through its operation map, as another operation's entry
  Absent,  // not at all: an unknown operation to it
};

// X(number, Name, "PACKAGE_NAME", TreeWalk); numbers run 1..N without gaps
// (0 is "no opcode").
// clang-format off
#define OMBREL_IR_OPCODES(X)                    \
  X(1, Add, "ADD", Native)                      \
  X(2, Sub, "SUB", Native)                      \
  X(3, Mul, "MUL", Native)                      \
  X(4, FloorDiv, "FLOORDIV", Native)            \
  X(5, Mod, "MOD", Native)                      \
  X(6, Pow, "POW", Native)                      \
  X(7, Neg, "NEG", Native)                      \
  X(8, Pos, "POS", Native)                      \
  X(9, Eq, "EQ", Native)                        \
  X(10, Ne, "NE", Native)                       \
  X(11, Lt, "LT", Native)                       \
  X(12, Le, "LE", Native)                       \
  X(13, Gt, "GT", Native)                       \
  X(14, Ge, "GE", Native)                       \
  X(15, Not, "NOT", Native)                     \
  X(16, BAnd, "BAND", Native)                   \
  X(17, BOr, "BOR", Native)                     \
  X(18, BXor, "BXOR", Native)                   \
  X(19, BNot, "BNOT", Native)                   \
  X(20, LShift, "LSHIFT", Native)               \
  X(21, RShift, "RSHIFT", Native)               \
  X(22, GetAttr, "GETATTR", Native)             \
  X(23, SetAttr, "SETATTR", Native)             \
  X(24, GetItem, "GETITEM", Native)             \
  X(25, SetItem, "SETITEM", Native)             \
  X(26, Broadcast, "BROADCAST", Absent)         \
  X(27, NdRecursion, "ND_RECURSION", Native)    \
  X(28, NdMap, "ND_MAP", Native)                \
  X(29, NdEmptyTopos, "ND_EMPTY_TOPOS", Native) \
  X(30, Nop, "NOP", Absent)                     \
  X(31, Breakpoint, "BREAKPOINT", Absent)       \
  X(32, Div, "DIV", Map)                        \
  X(33, TrueDiv, "TRUEDIV", Native)             \
  X(34, And, "AND", Native)                     \
  X(35, Or, "OR", Native)                       \
  X(36, In, "IN", Native)                       \
  X(37, NotIn, "NOT_IN", Native)                \
  X(38, Is, "IS", Native)                       \
  X(39, IsNot, "IS_NOT", Native)                \
  X(40, NullCoalesce, "NULL_COALESCE", Native)  \
  X(41, Slice, "SLICE", Native)                 \
  X(42, ListLiteral, "LIST_LITERAL", Native)    \
  X(43, TupleLiteral, "TUPLE_LITERAL", Native)  \
  X(44, SetLiteral, "SET_LITERAL", Native)      \
  X(45, DictLiteral, "DICT_LITERAL", Native)    \
  X(46, Fstring, "FSTRING", Native)             \
  X(47, Push, "PUSH", Native)                   \
  X(48, Pop, "POP", Native)                     \
  X(49, PushPeek, "PUSH_PEEK", Native)          \
  X(50, OpIf, "OP_IF", Native)                  \
  X(51, OpWhile, "OP_WHILE", Native)            \
  X(52, OpFor, "OP_FOR", Native)                \
  X(53, OpMatch, "OP_MATCH", Native)            \
  X(54, OpBlock, "OP_BLOCK", Native)            \
  X(55, OpReturn, "OP_RETURN", Native)          \
  X(56, OpBreak, "OP_BREAK", Native)            \
  X(57, OpContinue, "OP_CONTINUE", Native)      \
  X(58, OpTry, "OP_TRY", Native)                \
  X(59, OpRaise, "OP_RAISE", Native)            \
  X(60, ExcInfo, "EXC_INFO", Native)            \
  X(61, Call, "CALL", Number)                   \
  X(62, OpLambda, "OP_LAMBDA", Number)          \
  X(63, FnDef, "FN_DEF", Absent)                \
  X(64, SetLocals, "SET_LOCALS", Native)        \
  X(65, OpStruct, "OP_STRUCT", Native)          \
  X(66, TraitDef, "TRAIT_DEF", Native)          \
  X(67, EnumDef, "ENUM_DEF", Native)            \
  X(68, Pragma, "PRAGMA", Absent)               \
  X(69, TypeOf, "TYPE_OF", Native)              \
  X(70, Globals, "GLOBALS", Native)             \
  X(71, Locals, "LOCALS", Native)               \
  X(72, UnionDef, "UNION_DEF", Native)
// clang-format on

enum class IROpCode : std::uint8_t {
#define OMBREL_X(n, name, ...) name = n,
  OMBREL_IR_OPCODES(OMBREL_X)
#undef OMBREL_X
};

#define OMBREL_X(...) +1
inline constexpr int kIROpCodeCount = 0 OMBREL_IR_OPCODES(OMBREL_X);
#undef OMBREL_X

struct IROpInfo {
  std::string_view name;          // "FloorDiv"
  std::string_view package_name;  // "FLOORDIV"
  TreeWalk walk;
};

// Indexed by opcode number; entry 0 is unused.
inline constexpr std::array<IROpInfo, kIROpCodeCount + 1> IR_OP_INFO = [] {
  std::array<IROpInfo, kIROpCodeCount + 1> t{};
#define OMBREL_X(n, name, pkg, walk) t[n] = {#name, pkg, TreeWalk::walk};
  OMBREL_IR_OPCODES(OMBREL_X)
#undef OMBREL_X
  return t;
}();

// A number past the row count fails to compile above; a repeated one
// leaves a gap, found here.
static_assert(std::ranges::none_of(IR_OP_INFO.begin() + 1, IR_OP_INFO.end(),
                                   [](const IROpInfo& i) { return i.name.empty(); }),
              "each IR opcode number from 1 to kIROpCodeCount has exactly one row");

// The name of an opcode ("Add"); empty for a number outside 1..kIROpCodeCount.
constexpr std::string_view opcode_name(IROpCode op) {
  auto n = static_cast<unsigned>(op);
  return n >= 1 && n <= unsigned(kIROpCodeCount) ? IR_OP_INFO[n].name : std::string_view{};
}

constexpr std::optional<IROpCode> opcode_from_name(std::string_view name) {
  for (int n = 1; n <= kIROpCodeCount; ++n)
    if (IR_OP_INFO[n].name == name) return static_cast<IROpCode>(n);
  return std::nullopt;
}

}  // namespace ombrel
