#pragma once
// The JIT's record of one executed loop iteration or function call: a small
// typed stack language in which integer and float operations are distinct,
// type assumptions are explicit guards, and every instruction the JIT cannot
// translate is a `Fallback` marker that keeps the whole trace interpreted.
// A tag's number is also its variant number in trace cache files, so the
// numbering never changes.
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vm/src/bytecode/opcode.hpp"

namespace ombrel::jit {

// X(number, Name, operand kind)
#define OMBREL_TRACE_OPS(X)            \
  X(0, LoadConstInt, Int)              \
  X(1, LoadConstFloat, Float)          \
  X(2, LoadLocal, Index)               \
  X(3, StoreLocal, Index)              \
  X(4, StoreScope, Index)              \
  X(5, DupTop, None)                   \
  X(6, PopTop, None)                   \
  X(7, AddInt, None)                   \
  X(8, SubInt, None)                   \
  X(9, MulInt, None)                   \
  X(10, DivInt, None)                  \
  X(11, ModInt, None)                  \
  X(12, LtInt, None)                   \
  X(13, LeInt, None)                   \
  X(14, GtInt, None)                   \
  X(15, GeInt, None)                   \
  X(16, EqInt, None)                   \
  X(17, NeInt, None)                   \
  X(18, AddFloat, None)                \
  X(19, SubFloat, None)                \
  X(20, MulFloat, None)                \
  X(21, DivFloat, None)                \
  X(22, LtFloat, None)                 \
  X(23, LeFloat, None)                 \
  X(24, GtFloat, None)                 \
  X(25, GeFloat, None)                 \
  X(26, EqFloat, None)                 \
  X(27, NeFloat, None)                 \
  X(28, Jump, Index)                   \
  X(29, Break, None)                   \
  X(30, Continue, None)                \
  X(31, JumpIfFalse, Index)            \
  X(32, JumpIfTrue, Index)             \
  X(33, GuardInt, Index)               \
  X(34, GuardFloat, Index)             \
  X(35, GuardTrue, None)               \
  X(36, GuardFalse, None)              \
  X(37, GuardNameValue, NameValue)     \
  X(38, LoopBack, None)                \
  X(39, Exit, None)                    \
  X(40, Fallback, Opcode)              \
  X(41, CallSelf, NumArgs)             \
  X(42, TailCallSelf, NumArgs)         \
  X(43, CallPure, FuncArgs)            \
  X(44, AbsInt, None)                  \
  X(45, MinInt, None)                  \
  X(46, MaxInt, None)                  \
  X(47, RoundInt, None)                \
  X(48, IntCastInt, None)              \
  X(49, BoolInt, None)                 \
  X(50, CallBuiltinPure, BuiltinArgs)

enum class TraceOpTag : std::uint8_t {
#define OMBREL_X(n, name, kind) name = n,
  OMBREL_TRACE_OPS(OMBREL_X)
#undef OMBREL_X
};

inline constexpr int TRACE_OP_COUNT = 51;

// What a tag's operands are, which fixes both the text form and the file form.
enum class OperandKind : std::uint8_t {
  None,
  Int,          // signed 64-bit value
  Float,        // double
  Index,        // slot or instruction index, unsigned 64-bit
  NameValue,    // string name, signed 64-bit value
  Opcode,       // VM opcode, one byte
  NumArgs,      // `num_args`, unsigned 64-bit
  FuncArgs,     // `func_id` string, `num_args` unsigned 64-bit
  BuiltinArgs,  // `builtin_id` and `num_args`, one byte each
};

std::string_view tag_name(TraceOpTag tag);
OperandKind operand_kind(TraceOpTag tag);
std::optional<TraceOpTag> tag_from_number(std::uint64_t n);

// One operation: a tag, two one-byte fields, one 64-bit word and one string,
// of which the tag's operand kind says which are meaningful. The unused ones
// stay zero or empty, so equality is plain field equality (floats compare by
// their bits: a NaN constant equals itself).
struct TraceOp {
  TraceOpTag tag = TraceOpTag::Exit;
  std::uint8_t code = 0;   // Fallback: VM opcode; CallBuiltinPure: builtin id
  std::uint8_t count = 0;  // CallBuiltinPure: argument count
  std::uint64_t word = 0;  // value, float bits, slot, index or argument count
  std::string text;        // GuardNameValue: name; CallPure: func_id

  static TraceOp plain(TraceOpTag t) { return {t, 0, 0, 0, {}}; }
  static TraceOp with_index(TraceOpTag t, std::uint64_t v) { return {t, 0, 0, v, {}}; }
  static TraceOp const_int(std::int64_t v) { return {TraceOpTag::LoadConstInt, 0, 0, std::uint64_t(v), {}}; }
  static TraceOp const_float(double d) {
    return {TraceOpTag::LoadConstFloat, 0, 0, std::bit_cast<std::uint64_t>(d), {}};
  }
  static TraceOp name_value(std::string name, std::int64_t v) {
    return {TraceOpTag::GuardNameValue, 0, 0, std::uint64_t(v), std::move(name)};
  }
  static TraceOp fallback(bytecode::VmOpcode op) { return {TraceOpTag::Fallback, std::uint8_t(op), 0, 0, {}}; }
  static TraceOp call_self(std::uint64_t num_args, bool tail = false) {
    return {tail ? TraceOpTag::TailCallSelf : TraceOpTag::CallSelf, 0, 0, num_args, {}};
  }
  static TraceOp call_pure(std::string func_id, std::uint64_t num_args) {
    return {TraceOpTag::CallPure, 0, 0, num_args, std::move(func_id)};
  }
  static TraceOp call_builtin(std::uint8_t builtin_id, std::uint8_t num_args) {
    return {TraceOpTag::CallBuiltinPure, builtin_id, num_args, 0, {}};
  }

  std::int64_t int_value() const { return std::int64_t(word); }
  double float_value() const { return std::bit_cast<double>(word); }
  std::uint64_t index() const { return word; }
  std::uint64_t num_args() const { return tag == TraceOpTag::CallBuiltinPure ? count : word; }
  bytecode::VmOpcode opcode() const { return bytecode::VmOpcode(code); }

  bool operator==(const TraceOp&) const = default;
};

// Whether an arithmetic operation on numbers gives a float: when either
// operand is one, and always for `/` (true division).
constexpr bool gives_float(TraceOpTag tag, bool a_float, bool b_float) {
  return a_float || b_float || tag == TraceOpTag::DivInt || tag == TraceOpTag::DivFloat;
}

// The debug text: LoadLocal(3), Fallback(GetAttr), CallSelf { num_args: 2 }.
std::string to_string(const TraceOp& op);
// Shortest text that reads back to the same double, always with a decimal
// point or an exponent (1.0, 0.1, 1e300); NaN, inf and -inf by name.
std::string float_text(double d);

struct ScopeVar {
  std::string name;
  std::int64_t value = 0;  // the integer it held when first read while recording
  std::uint64_t slot = 0;  // the fresh local slot the trace reads it from

  bool operator==(const ScopeVar&) const = default;
};

// Fields in the order trace cache files hold them.
struct Trace {
  bool is_function_trace = false;
  std::uint64_t loop_start = 0;
  std::optional<std::string> func_id;
  std::uint64_t num_params = 0;
  std::vector<TraceOp> ops;
  std::vector<std::uint64_t> op_pcs;
  std::vector<std::uint64_t> used_slots;
  std::uint64_t num_slots = 0;
  bool int_only = true;
  std::uint32_t iterations = 0;
  std::vector<ScopeVar> scope_vars;

  // An operation is always appended together with the instruction that made it.
  void push(TraceOp op, std::uint64_t pc) {
    ops.push_back(std::move(op));
    op_pcs.push_back(pc);
  }
  // A trace holding any is never compiled.
  std::size_t fallback_count() const;
  std::uint64_t max_used_slot() const;

  bool operator==(const Trace&) const = default;
};

}  // namespace ombrel::jit
