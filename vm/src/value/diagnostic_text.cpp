/*
 * Formats doubles, strings and operation lists as plain text. double_text_fractional builds on
 * double_text.
 */
#include "vm/src/value/diagnostic_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace ombrel {

std::string double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest round-trip form.
  char buf[400];
  // The longest fixed form, a tiny negative number with over 320 decimals, fits in 400 characters,
  // so the result's error code needs no test.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string double_text_fractional(double d) {
  std::string text = double_text(d);
  // The finite test keeps "inf" from becoming "inf.0"; "-0" does become "-0.0".
  if (std::isfinite(d) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because a signed char would make bytes from 0x80 up negative and send them to the
  // control-character branch; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string block_text(std::string_view name, std::span<const std::string> op_texts) {
  std::string out = std::string(name) + ":\n";
  for (size_t i = 0; i < op_texts.size(); ++i) out += "  " + std::to_string(i) + ": " + op_texts[i] + "\n";
  return out;
}

}  // namespace ombrel
