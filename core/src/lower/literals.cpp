// Literals: numbers, text strings, byte strings and formatted strings.
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "core/src/support/utf8.hpp"
#include "core/src/lower/forms.hpp"

namespace ombrel {

namespace {

// Reads a signed 64-bit integer: an optional sign, then one or more digits
// of `base`. On failure returns the reason text.
std::expected<std::int64_t, std::string_view> parse_i64(std::string_view text, int base) {
  // Reached for a literal only when its text is empty, since number_literal strips a base prefix
  // only if something follows it.
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  // Accumulate the magnitude as unsigned so that -2^63 reads too.
  constexpr std::uint64_t limit_pos = std::numeric_limits<std::int64_t>::max();
  // The negative side reaches one further than the positive: 2^63 against 2^63 - 1.
  constexpr std::uint64_t limit_neg = limit_pos + 1;
  const std::uint64_t limit = negative ? limit_neg : limit_pos;
  std::uint64_t value = 0;
  for (char ch : digits) {
    // Letters count on from 10 whatever the base, and other characters become 99, so the single
    // comparison with `base` below rejects both a stray symbol and a digit too high for the base.
    int d = ch >= '0' && ch <= '9'   ? ch - '0'
            : ch >= 'a' && ch <= 'z' ? ch - 'a' + 10
            : ch >= 'A' && ch <= 'Z' ? ch - 'A' + 10
                                     : 99;
    if (d >= base) return std::unexpected("invalid digit found in string");
    // Tested before multiplying, because the product itself could wrap. In base 10 with the
    // positive limit 9223372036854775807 and 922337203685477580 read so far, a next digit 7 gives
    // a bound of 922337203685477580 and passes; a digit 8 lowers the bound to 922337203685477579
    // and fails.
    if (value > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // Negated while still unsigned: for a magnitude of 2^63 the signed negation would overflow,
  // whereas here it wraps to the bit pattern of the smallest value.
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

std::optional<double> parse_double(std::string_view text) {
  // strtod skips leading blanks by itself, so a text opening with a space or tab has to be turned
  // away first.
  if (text.empty() || text.front() == ' ' || text.front() == '\t') return std::nullopt;
  // strtod needs a terminating null, which a view does not promise.
  std::string buf(text);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(buf.c_str(), &end);
  // Overflow gives infinity and underflow the nearest tiny value, as wanted;
  // only a partial read is a failure.
  if (end != buf.c_str() + buf.size()) return std::nullopt;
  return v;
}

// Signs, points and exponents all count as non-digits, so this picks out plain unsigned integers;
// an empty text is not one.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of exactly `n` hex digits at the start of `s`, if they are.
std::optional<char32_t> read_hex(std::string_view s, std::size_t n) {
  if (s.size() < n) return std::nullopt;
  // Callers ask for 4 or 8 digits. Eight hex digits fill exactly 32 bits, so the value cannot
  // overflow; more would lose the top ones.
  char32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int d = hex_value(s[i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}


bool is_scalar_value(char32_t c) { return c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff); }

}  // namespace

LowerResult transform_number(TSNode node, Lowering& cx) {
  return number_literal(node_str(node, cx), start_of(node), end_of(node));
}

LowerResult number_literal(std::string_view written, std::uint64_t start, std::uint64_t end) {
  std::string text(written);
  // Must come before the suffix tests: "0x1d" is the integer 29, and would otherwise be taken for
  // a Decimal with the text "0x1". A bare "0x" is too short for this branch and ends as an invalid
  // number below.
  if (text.size() >= 3 && text[0] == '0') {
    int base = 0;
    switch (text[1]) {
      case 'x': case 'X': base = 16; break;
      case 'b': case 'B': base = 2; break;
      case 'o': case 'O': base = 8; break;
      default: break;
    }
    // A prefixed literal is settled here either way. One that does not fit 64 signed bits, such as
    // 0xffffffffffffffff, is an error and does not reach the wide-integer path.
    if (base) {
      auto value = parse_i64(std::string_view(text).substr(2), base);
      if (!value)
        return std::unexpected("Invalid base-" + std::to_string(base) + " number: " + text +
                               " (" + std::string(value.error()) + ")");
      return IR(ir::Int{*value});
    }
  }
  char last = text.empty() ? '\0' : text.back();
  // The digits stay as text, so nothing is rounded: "1.50d" keeps "1.50". They are not checked
  // here.
  if (last == 'd' || last == 'D') return IR(ir::Decimal{text.substr(0, text.size() - 1)});
  if (last == 'j' || last == 'J') return IR(ir::Imaginary{text.substr(0, text.size() - 1)});
  // The order matters: 42 stops here, 9223372036854775808 fails here and is kept exact by the next
  // test, and 1.5 or 1e3 fall through to the float.
  if (auto value = parse_i64(text, 10)) return IR(ir::Int{*value});
  // An integer literal too wide for the IR's Int keeps its exact value,
  // instead of a rounded float.
  if (all_digits(text)) return make_wide_int_literal(text, start, end);
  if (auto value = parse_double(text)) return IR(ir::Float{*value});
  return std::unexpected("Invalid number: " + text);
}

std::string unescape_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A backslash that ends the text has nothing to escape and is copied as it is.
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char e = text[i + 1];
    switch (e) {
      case 'n': out += '\n'; ++i; continue;
      case 'r': out += '\r'; ++i; continue;
      case 't': out += '\t'; ++i; continue;
      case 'b': out += '\b'; ++i; continue;
      case 'f': out += '\f'; ++i; continue;
      case 'v': out += '\v'; ++i; continue;
      case '\\': out += '\\'; ++i; continue;
      case '"': out += '"'; ++i; continue;
      case '\'': out += '\''; ++i; continue;
      case 'u':
      case 'U': {
        std::size_t n = e == 'u' ? 4 : 8;
        // The backslash is not the last character, so i + 2 is at most the size and substr cannot
        // throw. read_hex fails if fewer than n characters remain.
        auto code = read_hex(text.substr(i + 2), n);
        // A code point that UTF-8 cannot hold (a surrogate, or beyond
        // U+10FFFF) stays as written, like any unknown escape.
        if (code && is_scalar_value(*code)) {
          append_utf8(out, *code);
          // Skips the letter and its digits; the loop's own step covers the backslash. With four
          // digits i grows by 5 here and by 6 in all.
          i += 1 + n;
          continue;
        }
        break;
      }
      default: break;
    }
    // No entry: the backslash and the character are both kept.
    out += c;
    out += e;
    ++i;
  }
  return out;
}

std::vector<std::uint8_t> unescape_bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size());
  auto put = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out.push_back(static_cast<std::uint8_t>(c));
      continue;
    }
    char e = text[i + 1];
    switch (e) {
      case 'n': out.push_back(0x0a); ++i; continue;
      case 'r': out.push_back(0x0d); ++i; continue;
      case 't': out.push_back(0x09); ++i; continue;
      case '\\': out.push_back(0x5c); ++i; continue;
      case '"': out.push_back(0x22); ++i; continue;
      case '\'': out.push_back(0x27); ++i; continue;
      // Takes the single digit 0, not an octal number: \012 gives a zero byte followed by the
      // characters 1 and 2.
      case '0': out.push_back(0x00); ++i; continue;
      case 'x': {
        // The two characters after x, as far as there are any.
        std::string_view pair = text.substr(i + 2, 2);
        if (pair.size() == 2) {
          int hi = hex_value(pair[0]);
          int lo = hex_value(pair[1]);
          if (hi >= 0 && lo >= 0) {
            // For \x41 this is 4 * 16 + 1 = 65.
            out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
          } else if (pair[0] == '+' && lo >= 0) {
            // A plus sign may stand in the first place, leaving one digit for the value: \x+5
            // gives the byte 5.
            out.push_back(static_cast<std::uint8_t>(lo));
          } else {
            put(text.substr(i, 4));
          }
        } else {
          // The text ends within the escape, so what there is of it, two or three characters, is
          // kept as written.
          put(text.substr(i, 2 + pair.size()));
        }
        // Steps over x and the characters taken after it, whether they were decoded or copied, so
        // they are not read twice.
        i += 1 + pair.size();
        continue;
      }
      default: break;
    }
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(e));
    ++i;
  }
  return out;
}

LowerResult transform_string(TSNode node, Lowering& cx) { return string_literal(node_str(node, cx)); }

LowerResult string_literal(std::string_view t) {
  std::string_view content;
  if (t.size() > 2 && (t.starts_with("\"\"\"") || t.starts_with("'''"))) {
    // Three opening and three closing quotes need six characters; fewer would make the subtraction
    // below wrap. Exactly six give an empty string.
    if (t.size() < 6) return lower_error("Triple-quoted string literal too short");
    content = t.substr(3, t.size() - 6);
  } else {
    if (t.size() < 2) return lower_error("String literal too short");
    // The delimiters are removed by count; whether the closing quote matches the opening one is
    // not checked here.
    content = t.substr(1, t.size() - 2);
  }
  return make_string(unescape_string(content));
}

LowerResult transform_bstring(TSNode node, Lowering& cx) {
  return bstring_literal(node_str(node, cx));
}

LowerResult bstring_literal(std::string_view t) {
  if (t.size() < 3) return lower_error("Byte string literal too short");
  std::string_view content;
  std::string_view after_prefix = t.substr(1);
  bool prefixed = t[0] == 'b' || t[0] == 'B';
  if (prefixed && (after_prefix.starts_with("\"\"\"") || after_prefix.starts_with("'''"))) {
    if (t.size() < 7)
      return lower_error("Triple-quoted byte string literal too short");
    // One prefix character and three quotes in front, three quotes behind: b'''ab''' has 9
    // characters, so 2 are taken from position 4.
    content = t.substr(4, t.size() - 7);
  } else {
    content = t.substr(2, t.size() - 3);
  }
  return IR(ir::Bytes{unescape_bytes(content)});
}

namespace {

// The parts one `interpolation` adds to a formatted string.
std::expected<void, std::string> interpolation_parts(TSNode node, Lowering& cx,
                                                     std::vector<IR>& parts) {
  std::optional<std::string> spec;
  bool debug = false;
  std::int64_t conversion = 0;
  std::optional<TSNode> expression;
  for (TSNode child : named_children(node)) {
    auto kind = node_kind(child);
    if (kind == "format_spec") {
      // The spec is kept as source text: it is neither unescaped nor lowered.
      spec = node_text(child, cx);
    } else if (kind == "fstring_debug") {
      debug = true;
    } else if (kind == "fstring_conversion") {
      auto code = node_str(child, cx);
      // 0 stands for no conversion, and an unknown code gives the same number.
      conversion = code == "s" ? 1 : code == "r" ? 2 : code == "a" ? 3 : 0;
    } else if (!expression) {
      expression = child;
    }
  }
  // An interpolation without an expression adds no part and is not an error.
  if (!expression) return {};
  auto value = transform_node(*expression, cx);
  if (!value) return std::unexpected(std::move(value.error()));
  if (debug) {
    // Starts one byte into the node, past its opening brace, and runs to the end of the
    // expression, so blanks before the expression are kept: { x=} gives the text " x=".
    std::size_t from = start_of(node) + 1;
    std::size_t to = end_of(*expression);
    std::string text = from <= to && to <= cx.source.size()
                           ? std::string(cx.source.substr(from, to - from))
                           : std::string();
    parts.push_back(make_string(text + "="));
  }
  // Each value becomes a tuple of value, conversion number and spec. The None in the last place
  // tells a missing spec from an empty one. With debug on, the label pushed above comes just
  // before this tuple.
  std::vector<IR> items;
  items.push_back(std::move(*value));
  items.push_back(IR(ir::Int{conversion}));
  items.push_back(spec ? make_string(std::move(*spec)) : IR(ir::None{}));
  parts.push_back(make_tuple(std::move(items)));
  return {};
}

// The suffix must not be empty: every text ends with an empty one, and the loop would not finish.
std::string_view trim_end_all(std::string_view s, std::string_view suffix) {
  while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

}  // namespace

LowerResult transform_fstring(TSNode node, Lowering& cx) {
  std::vector<IR> parts;
  auto children = named_children(node);
  for (TSNode child : children) {
    auto kind = node_kind(child);
    if (kind == "fstring_text_double" || kind == "fstring_text_single" ||
        kind == "fstring_text_long_double" || kind == "fstring_text_long_single" ||
        kind == "escape_sequence") {
      parts.push_back(make_string(unescape_string(node_str(child, cx))));
    } else if (kind == "interpolation") {
      auto added = interpolation_parts(child, cx, parts);
      if (!added) return std::unexpected(std::move(added.error()));
    }
  }
  // Text between the last named child and the end of the node belongs to no child, so it is read
  // from the source. After a closing interpolation it is often just the quotes, which trim away to
  // nothing.
  if (!children.empty()) {
    std::size_t from = end_of(children.back());
    std::size_t to = end_of(node);
    std::string_view rest = from <= to && to <= cx.source.size()
                                ? cx.source.substr(from, to - from)
                                : std::string_view();
    rest = trim_end_all(rest, "\"\"\"");
    rest = trim_end_all(rest, "'''");
    rest = trim_end_all(rest, "\"");
    rest = trim_end_all(rest, "'");
    if (!rest.empty()) parts.push_back(make_string(unescape_string(rest)));
  }
  if (parts.empty()) return make_string("");
  // A single piece of plain text needs no formatting and becomes an ordinary String. A lone
  // interpolation is a tuple, not a String, and so still gets the Fstring operator.
  if (parts.size() == 1 && parts[0].is<ir::String>()) return std::move(parts[0]);
  return make_op(IROpCode::Fstring, std::move(parts));
}

}  // namespace ombrel
