/*
 * Turns a machine-code image into bytes for storage and back. The bytes are a header with magic,
 * length and hash, then a body of fixed fields, relocations, code and data. The writer and the
 * reader must agree on the order and width of each field. The reader checks lengths and hash
 * before it trusts any field, and returns nothing rather than a partial image.
 */
#include "vm/src/jit/trace/native_image.hpp"

#include <cstring>

#include <xxhash.h>

namespace ombrel::jit {
namespace {

constexpr std::uint32_t NATIVE_MAGIC = 0x4e424d4f;  // "OMBN"
constexpr std::uint32_t NATIVE_VERSION = 1;
constexpr std::size_t HEADER = 4 + 8 + 8;
constexpr std::size_t FIXED = 4 + 8 + 8 + 8 + 4;  // version, entry, code and data lengths, count
// Fields are written one by one, so this is 20 bytes whatever padding the struct has. An image
// with 100 bytes of code, no data and one relocation has a body of 32 + 20 + 100 = 152 bytes, 172
// with the header.
constexpr std::size_t RELOC = 8 + 4 + 8;

// The type of the argument sets the width in the file, which is why callers cast sizes to
// fixed-width integers.
template <class V>
void put(std::vector<std::uint8_t>& out, V v) {
  const auto at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

// Moves the caller's pointer past the value and checks no bounds: the caller must know that enough
// bytes remain.
template <class V>
V get(const std::uint8_t*& p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

}  // namespace

std::vector<std::uint8_t> native_image_bytes(const NativeImage& image) {
  std::vector<std::uint8_t> body;
  put(body, NATIVE_VERSION);
  put(body, image.entry);
  put(body, std::uint64_t(image.code.size()));
  put(body, std::uint64_t(image.data.size()));
  put(body, std::uint32_t(image.relocs.size()));
  for (const auto& r : image.relocs) {
    put(body, r.offset);
    put(body, r.target);
    put(body, r.addend);
  }
  body.insert(body.end(), image.code.begin(), image.code.end());
  body.insert(body.end(), image.data.begin(), image.data.end());
  // The header is built last because it holds the length and hash of the finished body.
  std::vector<std::uint8_t> out;
  put(out, NATIVE_MAGIC);
  put(out, std::uint64_t(body.size()));
  put(out, XXH3_64bits(body.data(), body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<NativeImage> read_native_image(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < HEADER + FIXED) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  const auto magic = get<std::uint32_t>(p);
  const auto len = get<std::uint64_t>(p);
  const auto sum = get<std::uint64_t>(p);
  // The length is compared before the hash is computed, so hashing stays within the input.
  if (magic != NATIVE_MAGIC || len != bytes.size() - HEADER || XXH3_64bits(p, len) != sum) return std::nullopt;
  if (get<std::uint32_t>(p) != NATIVE_VERSION) return std::nullopt;
  NativeImage image;
  image.entry = get<std::uint64_t>(p);
  const auto code = get<std::uint64_t>(p);
  const auto data = get<std::uint64_t>(p);
  const auto count = get<std::uint32_t>(p);
  // Each length bounded before any sum, so nothing below can wrap.
  if (code == 0 || code > NATIVE_MAX_BYTES || data > NATIVE_MAX_BYTES || count > (code + data) / 8) return std::nullopt;
  // An exact match leaves no trailing bytes and keeps the reads of relocations, code and data
  // below inside the body.
  if (len != FIXED + std::uint64_t(count) * RELOC + code + data || image.entry >= code) return std::nullopt;
  image.code.resize(code);
  image.data.resize(data);
  const std::uint64_t data_start = image.data_start();
  const std::uint64_t end = data_start + data;
  std::uint64_t next = 0;  // the lowest offset the next address may take
  image.relocs.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    NativeReloc r;
    r.offset = get<std::uint64_t>(p);
    r.target = get<std::uint32_t>(p);
    r.addend = get<std::int64_t>(p);
    if (r.offset < next || r.offset > end) return std::nullopt;
    // An address must lie wholly in the code or wholly in the data, not in the padding between.
    // With 5000 bytes of code and 100 of data, offsets up to 4992 or from 8192 to 8284 pass.
    const bool in_code = r.offset + 8 <= code;
    const bool in_data = r.offset >= data_start && end - r.offset >= 8;
    if (!in_code && !in_data) return std::nullopt;
    if (r.target > NATIVE_SYMBOLS.size()) return std::nullopt;
    // The image's own addresses stay inside it; a symbol's are the symbol's.
    if (r.target == 0 ? (r.addend < 0 || std::uint64_t(r.addend) > end) : r.addend != 0) return std::nullopt;
    // Stepping past all 8 bytes makes the next pass refuse overlapping, repeated or unsorted
    // addresses.
    next = r.offset + 8;
    image.relocs.push_back(r);
  }
  std::memcpy(image.code.data(), p, code);
  p += code;
  // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
  if (data) std::memcpy(image.data.data(), p, data);
  return image;
}

}  // namespace ombrel::jit
