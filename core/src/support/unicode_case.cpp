#include "core/src/support/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ombrel::unicode {

std::string to_lower(std::string_view utf8) {
  // Plain ASCII needs no tables; it is by far the common case.
  bool ascii = true;
  for (unsigned char c : utf8) ascii &= c < 0x80;
  std::string out;
  if (ascii) {
    out.reserve(utf8.size());
    for (char c : utf8) out += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    return out;
  }
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
  s.toLower(icu::Locale::getRoot());
  s.toUTF8String(out);
  return out;
}

}  // namespace ombrel::unicode
