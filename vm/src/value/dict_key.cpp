/*
 * Turns values into dict keys and back, compares keys and hashes them. equals and hash both ask
 * exact_int first, which makes 1, 1.0 and True one key; a change to either must be matched in the
 * other, since equal keys have to write the same bytes. String, big integer and tuple keys hold
 * counted heap blocks, which copies share. DictKeyHash prepares the seeds, then runs xxHash over
 * the bytes that hash writes.
 */
#include "vm/src/value/dict_key.hpp"

// Inlined: the hash is on every dict probe, and the value library then needs
// no shared xxhash at run time.
#ifndef XXH_INLINE_ALL
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

#include <bit>
#include <cmath>
#include <random>

#include "vm/src/value/pure_collections.hpp"
#include "vm/src/value/big_int.hpp"
#include "vm/src/value/extended_object.hpp"
#include "vm/src/value/heap_block.hpp"

namespace ombrel {

// The block behind a tuple key. Its elements are already converted, so comparing and hashing a
// tuple never goes back to the original values.
struct DictKey::Elements {
  std::vector<DictKey> items;
};

namespace {
// Complex is left out: from_value turns a complex with no imaginary part into a Float key, so
// those that remain equal no real number.
bool is_numeric(DictKey::Kind k) {
  using K = DictKey::Kind;
  return k == K::Int || k == K::Bool || k == K::Float || k == K::BigInt;
}
}  // namespace

// The union is copied as it stands, so a kind that holds a block needs one more reference. The
// kinds listed here must match those the destructor releases.
DictKey::DictKey(const DictKey& other) : kind_(other.kind_), u_(other.u_) {
  if (kind_ == Kind::Str || kind_ == Kind::BigInt || kind_ == Kind::Tuple) heap::retain(u_.block);
}

DictKey::~DictKey() {
  switch (kind_) {
    case Kind::Str: heap::release(static_cast<PureString*>(const_cast<void*>(u_.block))); break;
    case Kind::BigInt: heap::release(static_cast<BigInt*>(const_cast<void*>(u_.block))); break;
    case Kind::Tuple: heap::release(static_cast<Elements*>(const_cast<void*>(u_.block))); break;
    default: break;
  }
}

std::expected<DictKey, PureVmError> DictKey::from_value(PureValue v) {
  if (v.is_double()) return floating(v.as_double());
  switch (v.tag()) {
    case PureTag::Nil: return none();
    case PureTag::Bool: return boolean(v.as_bool());
    case PureTag::Int: return integer(v.as_int());
    case PureTag::Symbol: return enumeration(v.id());
    case PureTag::BigInt:
    case PureTag::String: {
      // The key shares the value's own block instead of copying the text or limbs, and takes its
      // own reference to it.
      DictKey k(v.is(PureTag::String) ? Kind::Str : Kind::BigInt);
      k.u_.block = v.data<void>();
      heap::retain(k.u_.block);
      return k;
    }
    case PureTag::Tuple: {
      auto* elements = heap::make<Elements>();
      DictKey k(Kind::Tuple);
      k.u_.block = elements;  // owned by k from here, so a failure below frees it
      const auto& items = v.data<PureTuple>()->items;
      elements->items.reserve(items.size());
      for (PureValue item : items) {
        auto element = from_value(item);
        // One unhashable element makes the whole tuple unhashable, and the error returned is that
        // element's own, however deeply it is nested.
        if (!element) return std::unexpected(std::move(element.error()));
        elements->items.push_back(std::move(*element));
      }
      return k;
    }
    case PureTag::Extended: {
      auto* obj = v.data<ExtendedObject>();
      if (!obj->is(ExtendedKind::Complex)) break;
      auto c = std::get<ComplexRecord>(obj->body);
      // The complex 2+0j becomes the key 2.0 and so meets the integer 2. to_value then gives back
      // a float, not a complex.
      if (c.im == 0.0) return floating(c.re);
      DictKey k(Kind::Complex);
      k.u_.c = {c.re, c.im};
      return k;
    }
    default: break;
  }
  return std::unexpected(PureVmError::with_text(PureVmError::Kind::TypeError,
                                                "unhashable type: '" + std::string(v.type_name()) + "'"));
}

// The caller gets a reference of its own: string and big integer blocks are retained before they
// are wrapped, and a tuple is built anew from its elements at each call.
PureValue DictKey::to_value() const {
  switch (kind_) {
    case Kind::Int: return PureValue::from_bits(word::box_small_int(u_.i));
    case Kind::Float: return PureValue::from_double(u_.d);
    case Kind::Bool: return PureValue::boolean(u_.i != 0);
    case Kind::None: return PureValue::nil();
    case Kind::Enum: return PureValue::symbol(uint32_t(u_.i));
    case Kind::Str:
      heap::retain(u_.block);
      return PureValue::from_block(PureTag::String, u_.block);
    case Kind::BigInt:
      heap::retain(u_.block);
      return PureValue::from_block(PureTag::BigInt, u_.block);
    case Kind::Tuple: {
      std::vector<PureValue> items;
      for (const DictKey& k : static_cast<const Elements*>(u_.block)->items) items.push_back(k.to_value());
      return PureValue::tuple(std::move(items));
    }
    case Kind::Complex: return PureValue::complex(u_.c.re, u_.c.im);
  }
  return PureValue::nil();
}

// The common ground of the numeric kinds: 3.0 gives 3, while 2.5, NaN and integers too wide for 64
// bits give nothing.
std::optional<int64_t> DictKey::exact_int() const {
  switch (kind_) {
    case Kind::Int:
    case Kind::Bool: return u_.i;
    case Kind::Float: {
      double d = u_.d;
      // The range test has to come before the cast, which is undefined for a double outside
      // int64_t. The bound is 2^63 and is itself excluded.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9223372036854775808.0) return int64_t(d);
      return std::nullopt;
    }
    case Kind::BigInt: return bigint_to_i64(static_cast<const BigInt*>(u_.block)->z);
    default: return std::nullopt;
  }
}

bool DictKey::equals(const DictKey& other) const {
  if (is_numeric(kind_) && is_numeric(other.kind_)) {
    auto left = exact_int();
    auto right = other.exact_int();
    if (left) return right && *left == *right;
    // Past this line both sides are Float or both are BigInt, because Int and Bool always have an
    // exact value; the casts below rely on that.
    if (right || kind_ != other.kind_) return false;
    // A NaN key is unequal even to itself here, so a lookup by equality does not find it.
    if (kind_ == Kind::Float) return u_.d == other.u_.d;
    return mpz_cmp(static_cast<const BigInt*>(u_.block)->z, static_cast<const BigInt*>(other.u_.block)->z) == 0;
  }
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::None: return true;
    case Kind::Enum: return u_.i == other.u_.i;
    case Kind::Str:
      return u_.block == other.u_.block ||
             static_cast<const PureString*>(u_.block)->text == static_cast<const PureString*>(other.u_.block)->text;
    case Kind::Tuple: {
      const auto& a = static_cast<const Elements*>(u_.block)->items;
      const auto& b = static_cast<const Elements*>(other.u_.block)->items;
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!a[i].equals(b[i])) return false;
      return true;
    }
    case Kind::Complex:
      // Compares bits because hash writes bits. Unlike a Float key, a complex whose NaN parts have
      // the same bits equals itself.
      return std::bit_cast<uint64_t>(u_.c.re) == std::bit_cast<uint64_t>(other.u_.c.re) &&
             std::bit_cast<uint64_t>(u_.c.im) == std::bit_cast<uint64_t>(other.u_.c.im);
    default: return false;
  }
}

// The first byte tells the kinds apart, except that whatever has an exact integer shares 0: 7 and
// 7.0 write the same nine bytes.
void DictKey::hash(KeyBytes& out) const {
  if (auto exact = exact_int()) {
    out.write_byte(0);
    out.write_u64(uint64_t(*exact));
    return;
  }
  switch (kind_) {
    case Kind::Float:
      out.write_byte(1);
      out.write_u64(std::bit_cast<uint64_t>(u_.d));
      break;
    case Kind::BigInt: {
      out.write_byte(2);
      std::string hex = bigint_hex(static_cast<const BigInt*>(u_.block)->z);
      out.write(hex.data(), hex.size());
      out.write_byte(0xff);
      break;
    }
    case Kind::None: out.write_byte(3); break;
    case Kind::Enum:
      out.write_byte(4);
      out.write_u32(uint32_t(u_.i));
      break;
    case Kind::Str: {
      out.write_byte(5);
      const std::string& text = static_cast<const PureString*>(u_.block)->text;
      out.write(text.data(), text.size());
      // The end mark separates neighbours inside a tuple: without it ("a", "b") and ("a\x05b",)
      // would differ by little more than their counts.
      out.write_byte(0xff);
      break;
    }
    case Kind::Tuple: {
      const auto& items = static_cast<const Elements*>(u_.block)->items;
      out.write_byte(6);
      // The count goes first so that nesting shows: ((1,), 2) and ((1, 2),) hold the same numbers
      // but write different bytes.
      out.write_u64(items.size());
      for (const DictKey& k : items) k.hash(out);
      break;
    }
    case Kind::Complex:
      out.write_byte(7);
      out.write_u64(std::bit_cast<uint64_t>(u_.c.re));
      out.write_u64(std::bit_cast<uint64_t>(u_.c.im));
      break;
    default: break;  // Int and Bool always have an exact value
  }
}

DictKeyHash::DictKeyHash() {
  // One draw from the random source per thread; each new hasher then steps
  // the first key, so creating a dict costs no system call.
  thread_local uint64_t base0 = 0, base1 = 0;
  thread_local bool seeded = false;
  if (!seeded) {
    std::random_device rd;
    base0 = (uint64_t(rd()) << 32) ^ rd();
    base1 = (uint64_t(rd()) << 32) ^ rd();
    seeded = true;
  }
  // Hashers made on one thread differ in k0 and share k1, so a hash from one dict means nothing in
  // another.
  k0 = base0++;
  k1 = base1;
}

// k1 enters as the first eight bytes and k0 as the seed, so a key's hash is stable only for the
// same pair.
size_t DictKeyHash::operator()(const DictKey& key) const {
  KeyBytes bytes;
  bytes.write_u64(k1);
  key.hash(bytes);
  std::string_view b = bytes.view();
  return size_t(XXH3_64bits_withSeed(b.data(), b.size(), k0));
}

}  // namespace ombrel
