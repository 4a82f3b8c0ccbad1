#pragma once
// Counts of values held by the VM: every holder (operand stack, local, block
// save, binding, export, field, closure entry) owns one count of a counted
// word. Counted words are Python-object handles (tag 4), struct handles
// (tag 5), big integers (tag 6), functions (tag 7, whose unbound and
// not-passed words no table knows) and complex numbers (tag 8); every other
// word is copied freely.
#include "engine/src/value/object_table.hpp"
#include "engine/src/value/value.hpp"

namespace ombrel {

inline constexpr unsigned COUNTED_TAGS = (1u << 4) | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 8);

// The counted tags are 4 to 8 in a row: bits 47..62 of such a word (the box
// bits, all set, and the tag) lie in one short range, tested with one
// shift and one compare and no wide constant (bit 63 is ignored, as
// everywhere). Every load, store and drop of the loop runs this test.
static_assert(COUNTED_TAGS == 0x1f0u && word::TAG_SHIFT == 47 && word::BOX_MASK >> 47 == 0xfff0u);
constexpr bool is_counted_word(uint64_t w) { return unsigned(uint16_t(w >> word::TAG_SHIFT)) - 0xfff4u <= 4u; }

// Struct handles and functions count in the thread's current struct registry
// and function table (the running VM's); without one they are left alone.
// Out of line but not cold: code working on strings, lists and structs calls
// them all the time.
void retain_counted(Value v);
void release_counted(Value v);

// Counted words and tag 7, which holds functions and the unbound word (one
// of the counted tags: the same test).
constexpr bool is_counted_or_tag7(uint64_t w) { return is_counted_word(w); }

// The unbound and not-passed words (tag 7, every payload bit set but the
// last) are copied freely: loops save and restore unbound slots.
constexpr bool is_sentinel_word(uint64_t w) { return (w | 1) == CANARY; }

// Whether dropping the word gives back a count.
constexpr bool holds_count(uint64_t w) { return is_counted_word(w) && !is_sentinel_word(w); }

// Python objects, the commonest counted words, count inline: the call
// cost more than the count.
inline void retain(Value v) {
  if (holds_count(v.bits())) [[unlikely]] {
    if (v.is(ValueTag::Object)) ObjectTable::instance().incref(v.handle());
    else retain_counted(v);
  }
}
inline void release(Value v) {
  if (holds_count(v.bits())) [[unlikely]] {
    if (v.is(ValueTag::Object)) ObjectTable::instance().decref(v.handle());
    else release_counted(v);
  }
}
// The same for a caller that holds the interpreter lock: a count that
// frees its object skips the check of which thread holds it.
inline void release_attached(Value v) {
  if (holds_count(v.bits())) [[unlikely]] {
    if (v.is(ValueTag::Object)) ObjectTable::instance().decref_attached(v.handle());
    else release_counted(v);
  }
}

}  // namespace ombrel
