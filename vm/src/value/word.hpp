#pragma once
// The box shared by both value words (`Value` of the main VM, `PureValue` of
// the Python-free model): a word is an IEEE double unless bits 51..62 are all
// set; then bits 47..50 hold a tag and bits 0..46 a payload.
#include <bit>
#include <cstdint>

#include "core/src/arith/arith.hpp"

namespace ombrel {
// Every quiet NaN reads as a boxed word, so NaNs are stored as this signalling
// pattern, which lies outside the boxed space.
inline constexpr uint64_t CANONICAL_NAN = 0x7ff0000000000001;
// Tag 7 with every payload bit set: never a real function index (those fit
// 32 bits), used to mark unset local slots.
inline constexpr uint64_t CANARY = 0x7ffbffffffffffff;

namespace word {

inline constexpr uint64_t BOX_MASK = 0x7ff8000000000000;
inline constexpr uint64_t TAG_MASK = 0x7fff800000000000;  // box bits plus the tag
inline constexpr uint64_t PAYLOAD_MASK = 0x00007fffffffffff;
inline constexpr uint64_t POINTER_MASK = 0x00007ffffffffff8;
inline constexpr int TAG_SHIFT = 47;

constexpr uint64_t prefix(unsigned tag) { return BOX_MASK + (uint64_t{tag} << TAG_SHIFT); }
constexpr uint64_t box(unsigned tag, uint64_t payload) { return prefix(tag) | (payload & PAYLOAD_MASK); }

constexpr bool is_double(uint64_t w) { return (w & BOX_MASK) != BOX_MASK; }
// Bit 63 is ignored, so a tag test is one mask and one compare.
constexpr bool has_tag(uint64_t w, unsigned tag) { return (w & TAG_MASK) == prefix(tag); }
// Only meaningful for boxed words.
constexpr unsigned tag_of(uint64_t w) { return unsigned((w >> TAG_SHIFT) & 0xf); }
constexpr uint64_t payload(uint64_t w) { return w & PAYLOAD_MASK; }

using arith::fits_small_int;
constexpr uint64_t box_small_int(int64_t v) { return box(0, uint64_t(v)); }
// The payload's bit 46 is the sign: shifting it to bit 63 and back extends it.
constexpr int64_t unbox_small_int(uint64_t w) { return int64_t(w << 17) >> 17; }

constexpr uint64_t box_bool(bool b) { return box(1, b ? 1 : 0); }
constexpr uint64_t NIL = prefix(2);

constexpr uint64_t box_double(double d) {
  uint64_t bits = std::bit_cast<uint64_t>(d);
  return is_double(bits) ? bits : CANONICAL_NAN;
}
constexpr double unbox_double(uint64_t w) { return std::bit_cast<double>(w); }

// Counted values point at the data of their heap block; data is 8-aligned
// and below 2^47, so the address survives the mask.
inline uint64_t box_pointer(unsigned tag, const void* data) {
  return prefix(tag) | (reinterpret_cast<uintptr_t>(data) & POINTER_MASK);
}
template <class T>
T* unbox_pointer(uint64_t w) {
  return reinterpret_cast<T*>(uintptr_t(w & PAYLOAD_MASK));
}

}  // namespace word
}  // namespace ombrel
