// The 25 code points that Unicode counts as white space (the White_Space
// property), shared by every tool that strips or splits at white space.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace ombrel {

inline constexpr std::array<char32_t, 25> WHITE_SPACE = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

constexpr bool is_white_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return std::binary_search(WHITE_SPACE.begin(), WHITE_SPACE.end(), c);
}

// Decodes one UTF-8 sequence at `i` and moves past it; an ill-formed or cut
// sequence decodes as its first byte alone.
constexpr char32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 1;
  if (len == 1 || i + len > s.size()) {
    ++i;
    return b0;
  }
  char32_t cp = b0 & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return cp;
}

// `s` without its leading white space.
constexpr std::string_view trim_white_space_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!is_white_space(decode_utf8(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

// `s` without its trailing white space.
constexpr std::string_view trim_white_space_end(std::string_view s) {
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!is_white_space(decode_utf8(s, i))) keep = i;
  }
  return s.substr(0, keep);
}

}  // namespace ombrel
