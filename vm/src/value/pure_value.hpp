#pragma once
// `PureValue`: the word of the Python-free value model and of the native
// plugin interface. It owns its strings and collections directly in counted
// heap blocks; copying the word copies no reference (`clone` and `drop` count).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vm/src/value/word.hpp"

namespace ombrel {

enum class PureTag : uint8_t {
  Int = 0, Bool = 1, Nil = 2, Symbol = 3, Unknown = 4, Struct = 5, BigInt = 6, Function = 7,
  String = 8, List = 9, Dict = 10, Tuple = 11, Set = 12, Bytes = 13, Type = 14, Extended = 15,
};

struct BigInt;
struct PureString;
struct PureList;
struct PureDict;
struct PureTuple;
struct PureSet;
struct PureBytes;
struct ExtendedObject;

class PureValue {
 public:
  constexpr PureValue() : bits_(word::NIL) {}
  static constexpr PureValue from_bits(uint64_t bits) { return PureValue(bits); }
  static constexpr PureValue nil() { return PureValue(word::NIL); }
  static constexpr PureValue boolean(bool b) { return PureValue(word::box_bool(b)); }
  static constexpr PureValue from_double(double d) { return PureValue(word::box_double(d)); }
  static constexpr PureValue symbol(uint32_t id) { return PureValue(word::box(3, id)); }
  static constexpr PureValue function(uint32_t index) { return PureValue(word::box(7, index)); }
  // A small integer when in range, else a new big-integer block.
  static PureValue from_i64(int64_t v);
  // Counted values; each returns a word holding the one new reference.
  static PureValue from_block(PureTag tag, const void* data) { return PureValue(word::box_pointer(unsigned(tag), data)); }
  static PureValue string(std::string text);
  static PureValue bytes(std::vector<uint8_t> data);
  static PureValue list(std::vector<PureValue> items = {});
  static PureValue tuple(std::vector<PureValue> items);
  static PureValue dict();
  static PureValue set();
  static PureValue complex(double re, double im);

  constexpr uint64_t bits() const { return bits_; }
  constexpr bool is_double() const { return word::is_double(bits_); }
  constexpr bool is(PureTag t) const { return word::has_tag(bits_, unsigned(t)); }
  constexpr PureTag tag() const { return PureTag(word::tag_of(bits_)); }  // boxed words only
  constexpr bool is_counted() const {
    if (is_double()) return false;
    PureTag t = tag();
    return t == PureTag::BigInt || (t >= PureTag::String && t <= PureTag::Bytes) || t == PureTag::Extended;
  }

  constexpr int64_t as_int() const { return word::unbox_small_int(bits_); }
  constexpr double as_double() const { return word::unbox_double(bits_); }
  constexpr bool as_bool() const { return (bits_ & 1) != 0; }
  constexpr uint32_t id() const { return uint32_t(word::payload(bits_)); }
  template <class T>
  T* data() const { return word::unbox_pointer<T>(bits_); }

  PureValue clone() const;
  void drop() const;

  std::string_view type_name() const;
  static bool equals(PureValue a, PureValue b);

 private:
  explicit constexpr PureValue(uint64_t bits) : bits_(bits) {}
  uint64_t bits_;
};
static_assert(sizeof(PureValue) == 8);

}  // namespace ombrel
