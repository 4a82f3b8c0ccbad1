/*
 * Builds JSON text piece by piece, escaping strings, formatting doubles and placing the
 * punctuation between values. JsonOut keeps one counter in counts_ per open container, which
 * decides on commas and indentation, while after_key_ marks that the next value belongs to a key
 * just written. Callers must therefore write a key before each value in an object and match each
 * open with a close.
 */
#include "core/src/ir/json_text.hpp"

#include <charconv>
#include <cstdlib>

namespace ombrel {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Bytes from 0x80 up count as large values here, not negative ones, so they miss the control
    // range and are copied unchanged, keeping UTF-8 sequences whole.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The value must be finite, since the parsing below relies on finding an 'e' in the text.
void append_json_double(std::string& out, double value, bool plus_exponent) {
  // The shortest round-trip digits, from the scientific form "d.ddde±XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // atoi takes the sign and drops zero padding, so "-07" gives -7.
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());

  // The sign is already out, so negative zero becomes "-0.0".
  if (digits == "0") {
    out += "0.0";
  } else if (exp >= -5 && exp <= 15) {
    // For 0.00012 the digits are "12" and exp is -4, so three zeros follow "0.".
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp <= n - 2) {
      // The point falls inside the digits: 1234.5 has "12345" and exp 3, so four digits go before
      // it.
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exp + 1));
    } else {
      // Whole numbers are padded and keep ".0": 1200 has "12" and exp 3, giving "1200.0".
      out += digits;
      out.append(static_cast<std::size_t>(exp - n + 1), '0');
      out += ".0";
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    if (exp < 0)
      out += '-';
    else if (plus_exponent)
      out += '+';
    out += std::to_string(std::abs(exp));
  }
}

std::string json_double_text(double value, bool plus_exponent) {
  std::string out;
  append_json_double(out, value, plus_exponent);
  return out;
}

void JsonOut::new_line(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void JsonOut::before_value() {
  // key() has already handled the comma and the count for this member, so its value adds neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (pretty_) new_line(counts_.size());
}

void JsonOut::key(std::string_view name) {
  if (counts_.back()++ > 0) out_ += ',';
  if (pretty_) new_line(counts_.size());
  append_json_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonOut::open(char c) {
  before_value();
  out_ += c;
  counts_.push_back(0);
}

void JsonOut::close(char c) {
  // The count must be read before the pop. An empty container closes on the same line, as in "[]".
  const bool empty = counts_.back() == 0;
  counts_.pop_back();
  if (pretty_ && !empty) new_line(counts_.size());
  out_ += c;
}

}  // namespace ombrel
