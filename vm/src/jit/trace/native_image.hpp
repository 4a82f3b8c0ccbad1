#pragma once
// Machine code of a trace in a form a process can run without the code
// generator: the bytes of its code and constants, then of its data, and the
// 64-bit addresses to write in before it runs (the image's own, or a
// call-back's or libm function's by its index in `NATIVE_SYMBOLS`). Kept in
// the machine-code store beside the generator's objects, under a key the
// engine computes from the trace alone, so a warm start needs neither LLVM
// nor the trace's IR. Files are outside input: `read_native_image` refuses
// anything that does not fit the format exactly.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ombrel::jit {

// Index i + 1 of a relocation's target names NATIVE_SYMBOLS[i]; 0 is the image.
inline constexpr std::array<std::string_view, 13> NATIVE_SYMBOLS{
    "ombrel_unbox_int", "ombrel_unbox_float", "ombrel_call_builtin", "memo_lookup", "memo_store",
    "fmod", "floor", "ceil", "trunc", "round", "memcpy", "memset", "memmove"};

inline constexpr std::uint64_t NATIVE_PAGE = 4096;
// Far beyond any trace's code (a 10,000-op trace compiles to well under this).
inline constexpr std::uint64_t NATIVE_MAX_BYTES = std::uint64_t{1} << 22;

struct NativeReloc {
  std::uint64_t offset = 0;  // where the 8-byte address goes, in image offsets
  std::uint32_t target = 0;  // 0: the image itself; i + 1: NATIVE_SYMBOLS[i]
  std::int64_t addend = 0;   // added to the image's address; 0 for a symbol

  bool operator==(const NativeReloc&) const = default;
};

// Code and constants start the image (mapped readable and executable); the
// data follows at the next page boundary (readable and writable).
struct NativeImage {
  std::uint64_t entry = 0;
  std::vector<std::uint8_t> code;
  std::vector<std::uint8_t> data;
  std::vector<NativeReloc> relocs;  // by rising offset, never overlapping

  std::uint64_t data_start() const { return (code.size() + NATIVE_PAGE - 1) / NATIVE_PAGE * NATIVE_PAGE; }
  bool operator==(const NativeImage&) const = default;
};

// The stored value: a header (magic, body length, XXH3-64 of the body), then
// the body.
std::vector<std::uint8_t> native_image_bytes(const NativeImage& image);
// None for anything but a whole, unaltered, consistent image.
std::optional<NativeImage> read_native_image(std::span<const std::uint8_t> bytes);

}  // namespace ombrel::jit
