#pragma once
// The primitives of the compact binary encoding: every writer and reader of
// it (frozen values, IR trees, trace files, worker messages) is built from
// these and states only the shape of its own types. No header, no names:
// a reader must know the type it expects.
//
//   8-bit integers, bool       one raw byte (bool 0 or 1)
//   unsigned 16/32/64, sizes   LEB128, shortest form written; at most 10
//                              bytes, the 10th 0 or 1
//   signed 16/32/64            zigzag, then LEB128
//   f64                        IEEE bits, 8 bytes little-endian
//   text, bytes                LEB128 length, then the bytes
//   sequence / map             LEB128 count, then the items / key-value pairs
//   option                     0, or 1 and the value
//   enum                       variant index (LEB128, at most 5 bytes, the
//                              5th at most 0x0F), then the variant's fields
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/support/utf8.hpp"

namespace ombrel::compact {

enum class EncodeError : std::uint8_t {
  BufferFull = 2,
  UnknownLength = 3,
  UnexpectedEnd = 4,
  VarintOverflow = 5,
  InvalidBool = 6,
  InvalidChar = 7,
  InvalidUtf8 = 8,
  InvalidOption = 9,
  EnumIndexOverflow = 10,
  Malformed = 11,
  UnexpectedVariant = 14,
};

constexpr std::string_view error_text(EncodeError e) {
  switch (e) {
    case EncodeError::BufferFull: return "The serialize buffer is full";
    case EncodeError::UnknownLength: return "The length of a sequence must be known";
    case EncodeError::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case EncodeError::VarintOverflow: return "A varint did not terminate within its byte limit";
    case EncodeError::InvalidBool: return "Found a bool that wasn't 0 or 1";
    case EncodeError::InvalidChar: return "Found an invalid unicode char";
    case EncodeError::InvalidUtf8: return "Tried to parse invalid utf-8";
    case EncodeError::InvalidOption: return "Found an Option discriminant that wasn't 0 or 1";
    case EncodeError::EnumIndexOverflow: return "Found an enum index that does not fit in 32 bits";
    case EncodeError::Malformed: return "The original data was not well encoded";
    case EncodeError::UnexpectedVariant: return "Found an enum index that names no variant";
  }
  return "The original data was not well encoded";
}

template <class T>
using Decoded = std::expected<T, EncodeError>;

// Appends to a growable buffer; never fails.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void byte(std::uint8_t b) { out_.push_back(b); }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<std::uint8_t>(v));
  }
  void zigzag(std::int64_t v) { varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void boolean(bool b) { byte(b ? 1 : 0); }
  void f64(double d) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    for (int k = 0; k < 8; ++k) byte(static_cast<std::uint8_t>(bits >> (8 * k)));
  }
  void raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  void text(std::string_view s) {
    varint(s.size());
    raw(s.data(), s.size());
  }
  void bytes(const void* data, std::size_t n) {
    varint(n);
    raw(data, n);
  }
  void option(bool present) { byte(present ? 1 : 0); }
  void variant(std::uint32_t index) { varint(index); }

  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads from a byte range; every read either succeeds and advances or fails
// with the first problem met.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* position() const { return p_; }
  // Moves past `n` bytes that a length() call has shown to be there.
  void skip(std::size_t n) { p_ += n; }
  std::size_t consumed(const std::uint8_t* start) const { return static_cast<std::size_t>(p_ - start); }

  Decoded<std::uint8_t> byte() {
    if (p_ == end_) return std::unexpected(EncodeError::UnexpectedEnd);
    return *p_++;
  }
  Decoded<std::uint64_t> varint() { return leb128(10, 1); }
  // A variant index: an unsigned 32-bit varint.
  Decoded<std::uint32_t> variant() {
    auto v = leb128(5, 0x0F);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
  }
  Decoded<std::int64_t> zigzag() {
    auto u = varint();
    if (!u) return std::unexpected(u.error());
    return static_cast<std::int64_t>((*u >> 1) ^ (0 - (*u & 1)));
  }
  Decoded<bool> boolean() {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(EncodeError::InvalidBool);
    return *b == 1;
  }
  Decoded<bool> option() {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(EncodeError::InvalidOption);
    return *b == 1;
  }
  Decoded<double> f64() {
    if (remaining() < 8) return std::unexpected(EncodeError::UnexpectedEnd);
    std::uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits |= std::uint64_t(p_[k]) << (8 * k);
    p_ += 8;
    return std::bit_cast<double>(bits);
  }
  // A length that must be backed by that many bytes of input.
  Decoded<std::size_t> length() {
    auto n = varint();
    if (!n) return std::unexpected(n.error());
    if (*n > remaining()) return std::unexpected(EncodeError::UnexpectedEnd);
    return static_cast<std::size_t>(*n);
  }
  Decoded<std::string> text() {
    auto n = length();
    if (!n) return std::unexpected(n.error());
    std::string_view s(reinterpret_cast<const char*>(p_), *n);
    if (!is_valid_utf8(s)) return std::unexpected(EncodeError::InvalidUtf8);
    p_ += *n;
    return std::string(s);
  }
  Decoded<std::vector<std::uint8_t>> bytes() {
    auto n = length();
    if (!n) return std::unexpected(n.error());
    std::vector<std::uint8_t> out(p_, p_ + *n);
    p_ += *n;
    return out;
  }
  // A count of items that each take at least one byte, with the storage a
  // reader may reserve for it: never more than `cap`, and nothing when the
  // input is too short to hold them, so a huge count in a short input
  // allocates nothing.
  Decoded<std::uint64_t> count() { return varint(); }
  std::size_t reservation(std::uint64_t count, std::size_t cap) const {
    if (count > remaining()) return 0;
    return count < cap ? static_cast<std::size_t>(count) : cap;
  }

 private:
  Decoded<std::uint64_t> leb128(int max_bytes, std::uint8_t last_max) {
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      if (i == max_bytes - 1 && *b > last_max) return std::unexpected(EncodeError::VarintOverflow);
      v |= std::uint64_t(*b & 0x7F) << (7 * i);
      if (!(*b & 0x80)) return v;
    }
    return std::unexpected(EncodeError::VarintOverflow);
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace ombrel::compact
