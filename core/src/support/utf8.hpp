// UTF-8 helpers: encoding one code point (the string-escape decoders) and
// validating text from outside (files, environment variables).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel {

inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// The number of bytes at s[i] that form one well-formed sequence (no overlong
// forms, no surrogates, nothing past U+10FFFF), or, as a negative number, the
// length of the longest prefix of one that ends there: the maximal ill-formed
// subpart, which a lossy decoder replaces by one U+FFFD.
inline std::ptrdiff_t utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (len == 0 || c > 0xf4) return -1;
  unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
  if (c == 0xe0) lo = 0xa0;
  if (c == 0xed) hi = 0x9f;
  if (c == 0xf0) lo = 0x90;
  if (c == 0xf4) hi = 0x8f;
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -std::ptrdiff_t(k);
    unsigned char b = p[i + k];
    bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xc0) == 0x80;
    if (!ok) return -std::ptrdiff_t(k);
  }
  return std::ptrdiff_t(len);
}

inline bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::ptrdiff_t n = utf8_sequence_at(s, i);
    if (n < 0) return false;
    i += std::size_t(n);
  }
  return true;
}

// The text with every maximal ill-formed subpart replaced by U+FFFD, as
// Python's "replace" error handler decodes it.
inline std::string utf8_replacing_invalid(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::ptrdiff_t n = utf8_sequence_at(s, i);
    if (n > 0) {
      out.append(s.substr(i, std::size_t(n)));
      i += std::size_t(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += std::size_t(-n);
    }
  }
  return out;
}

}  // namespace ombrel
