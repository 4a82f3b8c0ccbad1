#pragma once
// One bytecode instruction and the packed argument layouts. Jump arguments
// are absolute instruction indices, except the exit of `ForRangeInt`, which
// counts from the `ForRangeInt` itself. Packers refuse a field that does not
// fit its width (none), so no producer can wrap silently into other code.
#include <cstdint>
#include <optional>
#include <vector>

#include "vm/src/bytecode/opcode.hpp"

namespace ombrel::bytecode {

struct Instruction {
  VmOpcode op;
  std::uint32_t arg = 0;
  friend constexpr bool operator==(Instruction, Instruction) = default;
};

// One source byte offset per instruction; 0 means no position.
using LineTable = std::vector<std::uint32_t>;

// --- CallMethod: bits 0-15 positional count, bits 16-31 name index ----------
struct CallMethodArg {
  std::uint32_t argc;
  std::uint32_t name;
};
constexpr std::optional<std::uint32_t> pack_call_method(std::uint32_t argc, std::uint32_t name) {
  if (argc > 0xffff || name > 0xffff) return std::nullopt;
  return argc | (name << 16);
}
constexpr CallMethodArg unpack_call_method(std::uint32_t a) { return {a & 0xffff, a >> 16}; }

// --- CallKw: bits 0-7 keyword count, bits 8-31 positional count -------------
struct CallKwArg {
  std::uint32_t kwargc;
  std::uint32_t argc;
};
constexpr std::optional<std::uint32_t> pack_call_kw(std::uint32_t argc, std::uint32_t kwargc) {
  if (kwargc > 0xff || argc > 0xffffff) return std::nullopt;
  return kwargc | (argc << 8);
}
constexpr CallKwArg unpack_call_kw(std::uint32_t a) { return {a & 0xff, a >> 8}; }

// --- ForRangeInt: bits 24-31 variable slot, 16-23 stop slot, bit 15 set for a
// step of 0 or below, bits 0-14 distance to the loop's closing PopBlock -------
inline constexpr std::uint32_t RANGE_EXIT_MASK = 0x7fff;
struct ForRangeIntArg {
  std::uint32_t var_slot;
  std::uint32_t stop_slot;
  bool descending;
  std::uint32_t exit_offset;
};
constexpr std::optional<std::uint32_t> pack_for_range_int(std::uint32_t var_slot, std::uint32_t stop_slot,
                                                         bool descending, std::uint32_t exit_offset) {
  if (var_slot > 0xff || stop_slot > 0xff || exit_offset > RANGE_EXIT_MASK) return std::nullopt;
  return (var_slot << 24) | (stop_slot << 16) | (descending ? 0x8000u : 0u) | exit_offset;
}
constexpr ForRangeIntArg unpack_for_range_int(std::uint32_t a) {
  return {a >> 24, (a >> 16) & 0xff, (a & 0x8000) != 0, a & RANGE_EXIT_MASK};
}
// The exit field rewritten, the other fields kept (the peephole pass renumbers).
constexpr std::uint32_t with_range_exit(std::uint32_t a, std::uint32_t exit_offset) {
  return (a & ~RANGE_EXIT_MASK) | (exit_offset & RANGE_EXIT_MASK);
}

// --- ForRangeStep: bits 24-31 variable slot, 16-23 signed step, 0-15 the
// absolute index of the loop's ForRangeInt -----------------------------------
struct ForRangeStepArg {
  std::uint32_t var_slot;
  std::int8_t step;
  std::uint32_t loop_start;
};
constexpr std::optional<std::uint32_t> pack_for_range_step(std::uint32_t var_slot, int step,
                                                          std::uint32_t loop_start) {
  if (var_slot > 0xff || step < -128 || step > 127 || loop_start > 0xffff) return std::nullopt;
  return (var_slot << 24) | (std::uint32_t(std::uint8_t(std::int8_t(step))) << 16) | loop_start;
}
constexpr ForRangeStepArg unpack_for_range_step(std::uint32_t a) {
  return {a >> 24, std::int8_t(std::uint8_t((a >> 16) & 0xff)), a & 0xffff};
}
constexpr std::uint32_t with_range_start(std::uint32_t a, std::uint32_t loop_start) {
  return (a & 0xffff0000u) | (loop_start & 0xffff);
}

// --- FormatValue: bit 0 spec on the stack, bits 1-31 conversion --------------
enum class Conversion : std::uint32_t { None = 0, Str = 1, Repr = 2, Ascii = 3 };
struct FormatValueArg {
  bool has_spec;
  Conversion conversion;
};
constexpr std::uint32_t pack_format_value(bool has_spec, Conversion c) {
  return (has_spec ? 1u : 0u) | (std::uint32_t(c) << 1);
}
constexpr FormatValueArg unpack_format_value(std::uint32_t a) { return {(a & 1) != 0, Conversion(a >> 1)}; }

// --- PushBlock: bits 0-30 first saved slot, bit 31 module level -------------
struct PushBlockArg {
  std::uint32_t first_slot;
  bool module_level;
};
constexpr std::optional<std::uint32_t> pack_push_block(std::uint32_t first_slot, bool module_level) {
  if (first_slot > 0x7fffffff) return std::nullopt;
  return first_slot | (module_level ? 0x80000000u : 0u);
}
constexpr PushBlockArg unpack_push_block(std::uint32_t a) { return {a & 0x7fffffff, (a >> 31) != 0}; }

// --- UnpackEx: bits 8-31 targets before the star, bits 0-7 after it ---------
struct UnpackExArg {
  std::uint32_t before;
  std::uint32_t after;
};
constexpr std::optional<std::uint32_t> pack_unpack_ex(std::uint32_t before, std::uint32_t after) {
  if (after > 0xff || before > 0xffffff) return std::nullopt;
  return (before << 8) | after;
}
constexpr UnpackExArg unpack_unpack_ex(std::uint32_t a) { return {a >> 8, a & 0xff}; }

// --- MakeFunction: 0 anonymous, else 1 + name index --------------------------
constexpr std::uint32_t pack_make_function(std::optional<std::uint32_t> name) { return name ? *name + 1 : 0; }
constexpr std::optional<std::uint32_t> unpack_make_function(std::uint32_t a) {
  return a == 0 ? std::nullopt : std::optional<std::uint32_t>(a - 1);
}

// --- Broadcast: bit 0 filter, bit 1 operand pushed after the operator; 4 and
// 8 (plus the filter bit) select an ND-recursion or ND-map operator ----------
inline constexpr std::uint32_t BROADCAST_FILTER = 1;
inline constexpr std::uint32_t BROADCAST_HAS_OPERAND = 2;
inline constexpr std::uint32_t BROADCAST_ND_RECURSION = 4;
inline constexpr std::uint32_t BROADCAST_ND_MAP = 8;

// Successors of instruction `i` in an `n`-instruction unit, in the order the
// reachability walk pushes them; out-of-range targets are left to the caller.
struct Successors {
  std::uint32_t target[2];
  std::uint8_t count = 0;
};
constexpr Successors successors(Instruction ins, std::uint32_t i) {
  switch (info(ins.op).flow) {
    case Flow::Next: return {{i + 1, 0}, 1};
    case Flow::Jump: return {{ins.arg, 0}, 1};
    case Flow::Branch: return {{ins.arg, i + 1}, 2};
    case Flow::RangeExit: return {{i + (ins.arg & RANGE_EXIT_MASK), i + 1}, 2};
    case Flow::RangeBack: return {{ins.arg & 0xffff, 0}, 1};
    case Flow::Stop: return {{0, 0}, 0};
  }
  return {};
}

}  // namespace ombrel::bytecode
