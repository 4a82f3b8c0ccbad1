#pragma once
// The standard JSON form of an IR tree: every kind, field and enumeration
// value under its own name ({"Int":1}, {"Op":{"opcode":"Add",...}}).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/src/ir/ir.hpp"

namespace ombrel {

// How many arrays and objects the reader lets be open at once. Each IR level
// opens at most three (kind object, record object, argument array), so this
// admits every tree up to twice the lowering's nesting budget of 1000 levels,
// while the reader's recursion stays well inside a thread's stack.
inline constexpr std::size_t kIrJsonMaxOpen = 6144;

// One line, no whitespace between tokens.
std::string encode_ir_json(const IR& tree);
// Two spaces per level, one member or element per line.
std::string encode_ir_json_pretty(const IR& tree);

// Reads one tree; only JSON whitespace may follow it. The error text names
// the fault and, as a rule, " at line L column C" where reading stopped.
// A non-finite Float is written, and read, as the string "NaN", "inf" or "-inf".
std::expected<IR, std::string> decode_ir_json(std::string_view text, std::size_t max_open = kIrJsonMaxOpen);

}  // namespace ombrel
