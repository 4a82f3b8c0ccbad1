#pragma once
// Full Unicode case mapping and character classes (ICU), for settings and directives that are
// compared case-insensitively: "İ" lowers to two code points, "ẞ" to "ß".
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrel::unicode {

// The full lower-case mapping of UTF-8 text; ill-formed sequences become U+FFFD.
std::string to_lower(std::string_view utf8);

// Unicode's White_Space property of a code point (u_isUWhiteSpace).
bool is_white_space(int32_t code_point);

// Whether a code point is visible ink (u_isgraph).
bool is_graph(int32_t code_point);

}  // namespace ombrel::unicode
