#pragma once
// `FrozenValue` in the compact encoding: one variant byte (Int 0 ... Bytes
// 9, Enum 10, Struct 11), then the payload; containers give their count,
// then their items; an enum its qualified name; a struct its type's name,
// then the count and the items of a list of alternate field names and values.
#include <cstdint>
#include <expected>
#include <vector>

#include "core/src/support/compact_encoding.hpp"
#include "vm/src/freeze/frozen_value.hpp"

namespace ombrel {

// Hostile input must not exhaust the stack: deeper nesting is refused as
// not well encoded.
inline constexpr int FROZEN_MAX_DEPTH = 10000;

// Reserved up front at most, whatever a count claims.
inline constexpr std::size_t FROZEN_RESERVE_ITEMS = 32768;
inline constexpr std::size_t FROZEN_RESERVE_PAIRS = 16384;
inline constexpr std::size_t FROZEN_RESERVE_BYTES = 1048576;

enum class FrozenTag : std::uint8_t { Int, Float, String, Bool, None, List, Tuple, Dict, Set, Bytes, Enum, Struct };

void write_frozen(const FrozenValue& value, std::vector<std::uint8_t>& out);
// One value from the reader's position; the bytes after it are left.
std::expected<FrozenValue, compact::EncodeError> read_frozen(compact::Reader& in);
// Checks that one well-formed value starts at the reader's position and
// moves past it, allocating nothing.
std::expected<void, compact::EncodeError> skip_frozen(compact::Reader& in);

}  // namespace ombrel
