#pragma once
// `DictKey`: the hashable form of a `PureValue`, the key type of pure dicts
// and sets. Numeric keys compare across kinds (1, 1.0 and true are one key)
// and hash through one canonical byte form, so equal keys hash alike.
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vm/src/value/pure_value.hpp"
#include "vm/src/value/pure_vm_error.hpp"

namespace ombrel {

// The canonical bytes of a key, kept inline while short.
class KeyBytes {
 public:
  void write(const void* data, size_t n) {
    if (!spilled_ && size_ + n <= sizeof inline_) {
      std::memcpy(inline_ + size_, data, n);
      size_ += n;
      return;
    }
    if (!spilled_) {
      heap_.assign(inline_, size_);
      spilled_ = true;
    }
    heap_.append(static_cast<const char*>(data), n);
  }
  void write_byte(uint8_t b) { write(&b, 1); }
  void write_u64(uint64_t v) { write_le(v); }
  void write_u32(uint32_t v) { write_le(v); }
  std::string_view view() const { return spilled_ ? std::string_view(heap_) : std::string_view(inline_, size_); }

 private:
  template <class T>
  void write_le(T v) {
    unsigned char b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = (unsigned char)(v >> (8 * i));
    write(b, sizeof b);
  }
  char inline_[64];
  size_t size_ = 0;
  bool spilled_ = false;
  std::string heap_;
};

class DictKey {
 public:
  enum class Kind : uint8_t { Int, Float, Bool, None, Enum, Str, BigInt, Tuple, Complex };

  static DictKey integer(int64_t v) { DictKey k(Kind::Int); k.u_.i = v; return k; }
  static DictKey floating(double d) { DictKey k(Kind::Float); k.u_.d = d; return k; }
  static DictKey boolean(bool b) { DictKey k(Kind::Bool); k.u_.i = b; return k; }
  static DictKey none() { return DictKey(Kind::None); }
  static DictKey enumeration(uint32_t id) { DictKey k(Kind::Enum); k.u_.i = id; return k; }

  // The key of a word, or TypeError "unhashable type: '{}'". The word is not
  // consumed; keys of counted kinds take their own reference.
  static std::expected<DictKey, PureVmError> from_value(PureValue v);
  // A new word holding its own reference.
  PureValue to_value() const;

  bool equals(const DictKey& other) const;
  // The integer a numeric key stands for, when it is exactly one.
  std::optional<int64_t> exact_int() const;
  void hash(KeyBytes& out) const;

  Kind kind() const { return kind_; }

  DictKey(const DictKey& other);
  DictKey(DictKey&& other) noexcept : kind_(other.kind_), u_(other.u_) { other.kind_ = Kind::None; }
  DictKey& operator=(DictKey other) noexcept {
    std::swap(kind_, other.kind_);
    std::swap(u_, other.u_);
    return *this;
  }
  ~DictKey();

 private:
  struct Elements;  // the counted array behind a tuple key
  explicit DictKey(Kind k) : kind_(k) { u_.c = {0, 0}; }

  Kind kind_;
  union Payload {
    int64_t i;
    double d;
    const void* block;  // Str: PureString, BigInt: BigInt, Tuple: Elements (heap data)
    struct { double re, im; } c;
  } u_;
};

// Keyed so that colliding keys cannot be prepared in advance. The two keys
// travel inside each dict and set: a collection built by one library (a
// native plugin) and probed by another must hash alike, so the hasher keeps
// no state outside itself.
struct DictKeyHash {
  uint64_t k0, k1;
  DictKeyHash();  // fresh keys from the process's random source
  DictKeyHash(uint64_t key0, uint64_t key1) : k0(key0), k1(key1) {}
  size_t operator()(const DictKey& key) const;
};
struct DictKeyEqual {
  bool operator()(const DictKey& a, const DictKey& b) const { return a.equals(b); }
};

}  // namespace ombrel
