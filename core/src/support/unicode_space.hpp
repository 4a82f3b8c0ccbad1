// The 25 code points of Unicode's White_Space property, and UTF-8 helpers
// around them, shared by the lowering and the source tools.
#pragma once

#include <cstddef>
#include <string_view>

namespace ombrel {

constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point at `i` (an invalid byte reads as itself, one byte
// long); returns it and stores its length in `len`.
inline char32_t decode_utf8_at(std::string_view text, std::size_t i, std::size_t& len) {
  unsigned char b = static_cast<unsigned char>(text[i]);
  len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > text.size()) len = 1;
  char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return c;
}

// The length of `text` without its trailing Unicode white space.
inline std::size_t trimmed_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    char32_t c = decode_utf8_at(text, start, len);
    // A stray continuation byte is not white space.
    if (start + len != end || !is_unicode_space(c)) return end;
    end = start;
  }
  return 0;
}

// The length of the Unicode white space at the start of `text`.
inline std::size_t leading_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len;
    if (!is_unicode_space(decode_utf8_at(text, i, len))) break;
    i += len;
  }
  return i;
}

}  // namespace ombrel
