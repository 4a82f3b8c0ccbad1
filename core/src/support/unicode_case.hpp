#pragma once
// Full Unicode case mapping (ICU), for settings and directives that are
// compared case-insensitively: "İ" lowers to two code points, "ẞ" to "ß".
#include <string>
#include <string_view>

namespace ombrel::unicode {

// The full lower-case mapping of UTF-8 text; ill-formed sequences become U+FFFD.
std::string to_lower(std::string_view utf8);

}  // namespace ombrel::unicode
