#pragma once
// `Value`: the word of the main virtual machine. Numbers, booleans, nil and
// handles into tables are immediate; big integers and complex numbers live
// in counted heap blocks. Copying the word copies no reference: `incref` and
// `decref` count explicitly.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/src/value/py_error.hpp"
#include "vm/src/value/big_int.hpp"
#include "vm/src/value/extended_object.hpp"
#include "vm/src/value/heap_block.hpp"
#include "vm/src/value/word.hpp"

namespace ombrel {

struct FrozenValue;

enum class ValueTag : uint8_t {
  Int = 0, Bool = 1, Nil = 2, Symbol = 3, Object = 4, Struct = 5, BigInt = 6, Function = 7, Complex = 8,
};

struct ComplexData {
  double re, im;
};

class Value {
 public:
  constexpr Value() : bits_(word::NIL) {}
  static constexpr Value from_bits(uint64_t bits) { return Value(bits); }
  static constexpr Value nil() { return Value(word::NIL); }
  // What a local slot holds before its name is bound: a read reports the name unbound.
  static constexpr Value unbound() { return Value(CANARY); }
  static constexpr Value boolean(bool b) { return Value(word::box_bool(b)); }
  static constexpr Value from_double(double d) { return Value(word::box_double(d)); }
  // The caller has checked the range (see from_i64 otherwise).
  static constexpr Value small_int(int64_t v) { return Value(word::box_small_int(v)); }
  static constexpr Value symbol(uint32_t id) { return Value(word::box(3, id)); }
  static constexpr Value object(uint32_t handle) { return Value(word::box(4, handle)); }
  static constexpr Value struct_slot(uint32_t slot) { return Value(word::box(5, slot)); }
  // Generation 0 is never a live function's (see FunctionTable).
  static constexpr Value function(uint32_t index, uint32_t generation = 0) {
    return Value(word::box(7, index | uint64_t(generation) << 32));
  }

  // A small integer when in range, else a new big-integer block.
  static Value from_i64(int64_t v) {
    if (word::fits_small_int(v)) [[likely]]
      return small_int(v);
    return Value(word::box_pointer(6, heap::make<BigInt>(v)));
  }
  // Consumes `z` (cleared on return): a small integer when it fits, else a block.
  static Value from_mpz(mpz_t z);
  static Value complex(double re, double im) { return Value(word::box_pointer(8, heap::make<ComplexData>(re, im))); }

  constexpr uint64_t bits() const { return bits_; }
  constexpr bool is_double() const { return word::is_double(bits_); }
  constexpr bool is(ValueTag t) const { return word::has_tag(bits_, unsigned(t)); }
  constexpr bool is_canary() const { return bits_ == CANARY; }
  constexpr bool is_counted() const { return is(ValueTag::BigInt) || is(ValueTag::Complex); }

  constexpr int64_t as_int() const { return word::unbox_small_int(bits_); }
  constexpr double as_double() const { return word::unbox_double(bits_); }
  constexpr bool as_bool() const { return (bits_ & 1) != 0; }
  constexpr uint32_t handle() const { return uint32_t(word::payload(bits_)); }
  BigInt* big_int() const { return word::unbox_pointer<BigInt>(bits_); }
  ComplexData* complex_data() const { return word::unbox_pointer<ComplexData>(bits_); }

  void incref() const {
    if (is_double()) return;
    if (is_counted()) heap::retain(word::unbox_pointer<void>(bits_));
    else if (is(ValueTag::Object) || is(ValueTag::Struct)) incref_handle();
    else if (is(ValueTag::Function)) retain_function();
  }
  // Struct handles are released by the VM through its registry, not here.
  // Function words count in the thread's current function table.
  void decref() const {
    if (is_double()) return;
    if (is(ValueTag::BigInt)) heap::release(big_int());
    else if (is(ValueTag::Complex)) heap::release(complex_data());
    else if (is(ValueTag::Object)) decref_handle();
    else if (is(ValueTag::Function)) release_function();
  }

  std::string debug() const;

  // --- Python objects (value_py.cpp); the caller holds the interpreter lock.
  // A word holding one reference of its own.
  static std::expected<Value, PyError> from_py(PyObject* object);
  // A new reference, or null with a Python error set.
  PyObject* to_py() const;
  static bool identical(Value a, Value b);
  std::expected<bool, PyError> is_truthy() const;
  std::optional<FrozenValue> to_frozen() const;
  static std::expected<Value, PyError> from_frozen(const FrozenValue& frozen);

  friend constexpr bool operator==(Value, Value) = default;  // the same word

 private:
  explicit constexpr Value(uint64_t bits) : bits_(bits) {}
  void incref_handle() const;
  void decref_handle() const;
  // In the thread's current function table; words it does not know are left alone.
  void retain_function() const;
  void release_function() const;
  uint64_t bits_;
};
static_assert(sizeof(Value) == 8);

}  // namespace ombrel
