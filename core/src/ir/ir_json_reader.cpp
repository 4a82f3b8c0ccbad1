// Reader of the standard IR JSON form. It reads straight from the text into
// IR nodes, so every message can say where reading stopped.
#include <locale.h>
#include <stdlib.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/src/ir/ir_json.hpp"
#include "core/src/ir/json_text.hpp"
#include "core/src/support/utf8.hpp"

namespace ombrel {
namespace {

// A fault as first recorded. The place is a byte offset into the text, turned into line and column
// by describe when the message is built.
struct Failure {
  std::string message;
  // Where reading stopped; absent for the two faults whose position is
  // only known once an enclosing list, record or map has been closed.
  std::optional<std::size_t> at;
};

// A number as read, with kind telling which of the three members holds it: u for a non-negative
// integer, i for a negative one, f for the rest.
struct Number {
  enum Kind { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  double as_double() const { return kind == U64 ? double(u) : kind == I64 ? double(i) : f; }
  std::string found() const {
    if (kind == U64) return "integer `" + std::to_string(u) + "`";
    if (kind == I64) return "integer `" + std::to_string(i) + "`";
    return "floating point `" + json_double_text(f, false) + "`";
  }
};

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string unknown_kind(std::string_view name) {
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (int k = 0; k < kIRKindCount; ++k)
    text += (k ? ", `" : "`") + std::string(kind_name(static_cast<IRKind>(k))) + "`";
  return text;
}
std::string unknown_opcode(std::string_view name) {
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  // Opcodes count from 1, so this loop includes its upper bound, unlike the loops over kinds and
  // broadcast types.
  for (int k = 1; k <= kIROpCodeCount; ++k)
    text += (k > 1 ? ", `" : "`") + std::string(opcode_name(static_cast<IROpCode>(k))) + "`";
  return text;
}
std::string unknown_broadcast_type(std::string_view name) {
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (int k = 0; k < kBroadcastTypeCount; ++k)
    text += (k ? ", `" : "`") + std::string(broadcast_type_name(static_cast<BroadcastType>(k))) + "`";
  return text;
}

// Takes an int so that the -1 which peek_ws returns at the end of the text can be passed in; it
// counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal text that from_chars found out of range: overflow (infinite) or
// underflow (zero or subnormal), decided by the C library in the "C" locale.
double parse_out_of_range(std::string_view text) {
  // Created on first use and kept for the life of the process. Under the process's own locale the
  // decimal point might be another character, and strtod would stop in front of it.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod needs a terminating null, which a view into the text does not have. 1e-400 comes back
  // as zero and is accepted, while 1e400 comes back infinite and is refused by number.
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// The record kinds: their field names in order, and which may be absent.
struct RecordShape {
  std::string_view kind;
  // The index of a name here is the k handed to the field callback and its place in the array
  // form, so reordering names means renumbering the switch in that record's reader.
  std::vector<std::string_view> fields;
  // Bit k set means field k may be absent from the object form. For Broadcast, 0b0101 marks fields
  // 0 and 2, target and operand.
  std::uint32_t optional_mask = 0;
};

// An Op has tail before the positions and a Call has it after them; the array form depends on this
// difference.
const RecordShape kOpShape{"Op", {"opcode", "args", "kwargs", "tail", "start_byte", "end_byte"}};
const RecordShape kCallShape{"Call", {"func", "args", "kwargs", "start_byte", "end_byte", "tail"}};
const RecordShape kPatternStructShape{"PatternStruct", {"name", "variant", "fields"}, 0b010};
const RecordShape kPatternEnumShape{"PatternEnum", {"enum_name", "variant_name"}};
const RecordShape kSliceShape{"Slice", {"start", "stop", "step"}};
const RecordShape kBroadcastShape{"Broadcast", {"target", "operator", "operand", "broadcast_type"}, 0b0101};

// A recursive-descent reader over one text. Its reading methods return true with i_ moved past
// what they read, or false once fail_ holds the fault; a false result must be passed straight up,
// because nothing resumes reading after it. Output arguments may be half filled on failure, and
// run discards them. An instance serves a single call of run.
class Reader {
 public:
  Reader(std::string_view text, std::size_t max_open) : s_(text), max_open_(max_open) {}

  std::expected<IR, std::string> run() {
    IR tree;
    if (node(tree)) {
      // A complete tree is not enough: whatever follows it, apart from whitespace, makes the text
      // invalid.
      if (peek_ws() < 0) return tree;
      peek_error("trailing characters");
    }
    // Every path that returns false has gone through fail_at, so fail_ has a value here.
    return std::unexpected(describe(*fail_));
  }

 private:
  // ---- errors ---------------------------------------------------------
  // Messages are views, so that the many call sites on the recursive path
  // keep no string temporaries in their frames.
  [[gnu::cold, gnu::noinline]] bool fail_at(std::string_view message, std::optional<std::size_t> at) {
    // The result is false so that a call site can record the fault and return in one expression.
    fail_ = Failure{std::string(message), at};
    return false;
  }
  // At the reading position.
  bool error(std::string_view message) { return fail_at(message, i_); }
  // Including the byte just looked at.
  bool peek_error(std::string_view message) { return fail_at(message, std::min(i_ + 1, s_.size())); }
  // Positioned later, by the enclosing list, record or map.
  bool unplaced(std::string_view message) { return fail_at(message, std::nullopt); }

  [[gnu::cold, gnu::noinline]] bool invalid_length(std::size_t read, std::string_view form,
                                                   std::string_view kind, std::size_t count) {
    // Left without a place because the array is still open; seq_end fills it in. With
    // {"PatternEnum":["a"]} one element was read of two, and the place becomes column 20, just
    // past the bracket.
    return unplaced("invalid length " + std::to_string(read) + ", expected " + std::string(form) +
                    " variant IR::" + std::string(kind) + " with " + std::to_string(count) + " elements");
  }
  [[gnu::cold, gnu::noinline]] bool duplicate_field(std::string_view key) {
    return unplaced("duplicate field `" + std::string(key) + "`");
  }
  [[gnu::cold, gnu::noinline]] bool missing_field(std::string_view field) {
    return error("missing field `" + std::string(field) + "`");
  }
  template <class Message>
  [[gnu::cold, gnu::noinline]] bool unknown(Message message, std::string_view name) {
    // The message function runs only here, so the long list of accepted names is built just when a
    // lookup has failed.
    return error(message(name));
  }
  [[gnu::cold, gnu::noinline]] bool record_wrong_type(std::string_view kind) {
    return wrong_type("struct variant IR::" + std::string(kind));
  }

  std::string describe(const Failure& f) const {
    if (!f.at) return f.message;
    const std::size_t at = *f.at;
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < at; ++k)
      if (s_[k] == '\n') ++line, line_start = k + 1;
    return f.message + " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
  }

  // ---- lexing -----------------------------------------------------------
  int peek_ws() {
    // Skips whitespace for good but leaves the byte it returns unread, so callers can look several
    // times. The result is -1 at the end of the text.
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // Without the cast a byte of 0xFF could turn into -1 where char is signed and be taken for
      // the end.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }

  // Must be called at an opening bracket or brace, which it steps over. Each success is paired
  // with a leave once the container closes. {"List":[{"Int":1}]} has three open at its deepest
  // point, so it needs a limit of at least 3.
  bool enter() {
    if (open_ >= max_open_) return peek_error("recursion limit exceeded");
    ++open_;
    ++i_;
    return true;
  }
  void leave() { --open_; }

  // Checks the rest of null, true or false; the caller has already stepped over the first letter.
  // What follows the word is left to the next read, which rejects a stray letter there.
  bool ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return error("EOF while parsing a value");
      if (s_[i_++] != expected) return error("expected ident");
    }
    return true;
  }

  bool hex4(std::uint32_t& value) {
    if (s_.size() - i_ < 4) {
      // Moves to the end first so that the error is placed where the text ran out, not at the
      // start of the escape.
      i_ = s_.size();
      return error("EOF while parsing a string");
    }
    value = 0;
    bool ok = true;
    // A bad digit does not stop the loop: all four bytes are consumed first, so the error lies
    // behind the whole group.
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_ + k]);
      ok = ok && h >= 0;
      // The maximum keeps the -1 of a bad digit from being converted to a huge unsigned value.
      value = value * 16 + static_cast<std::uint32_t>(std::max(h, 0));
    }
    i_ += 4;
    return ok || error("invalid escape");
  }

  // Called after the u of an escape. A code from D800 to DBFF is the first half of a pair and
  // needs a second escape from DC00 to DFFF right behind it; a second half on its own is refused.
  bool unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) return error("EOF while parsing a string");
      if (s_[i_++] != expected) return error("unexpected end of hex escape");
    }
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
    // Each half carries ten bits. D83D and DE00 give 0x3D shifted left by ten, 0xF400, plus 0x200,
    // plus 0x10000, which is 0x1F600.
    append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00));
    return true;
  }

  // After the opening quote.
  bool string_body(std::string& out) {
    // Callers reuse one buffer for several strings, so the previous text has to go.
    out.clear();
    for (;;) {
      std::size_t run = i_;
      // Plain bytes are copied a run at a time. The cast in the last test matters where char is
      // signed: the bytes of multi-byte characters would be negative and pass for control
      // characters.
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
             static_cast<unsigned char>(s_[run]) >= 0x20)
        ++run;
      out.append(s_, i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) return error("EOF while parsing a string");
      // One of three bytes stopped the run: the closing quote, a backslash, or a control
      // character, which JSON allows only in escaped form.
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (i_ >= s_.size()) return error("EOF while parsing a string");
      switch (s_[i_++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          if (!unicode_escape(out)) return false;
          break;
        default:
          return error("invalid escape");
      }
    }
  }

  // At '-' or a digit.
  bool number(Number& out, bool check_range = true) {
    // The grammar is checked by hand first, since from_chars alone would accept texts such as 01
    // that JSON forbids. The start is kept so that the finished text can be converted in one go.
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return error("EOF while parsing a value");
    const char first = s_[i_++];
    if (first == '0') {
      if (i_ < s_.size() && is_digit(s_[i_])) return peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      return error("invalid number");
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return peek_error("EOF while parsing a value");
      if (!is_digit(s_[i_])) return peek_error("invalid number");
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return error("EOF while parsing a value");
      // Steps over the byte before testing it, so the error position includes the offending
      // character.
      if (!is_digit(s_[i_++])) return error("invalid number");
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      is_float = true;
    }
    // A skipped value needs no conversion, and an oversized number in it is then no fault; out
    // stays as it was.
    if (!check_range) return true;
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    if (!is_float) {
      // The largest integer kept exact is 18446744073709551615, and the smallest is
      // -9223372036854775808. One step beyond either makes from_chars report out of range, and the
      // text is read as a double below.
      if (!negative && std::from_chars(b, e, out.u).ec == std::errc{}) {
        out.kind = Number::U64;
        return true;
      }
      if (negative && std::from_chars(b, e, out.i).ec == std::errc{}) {
        out.kind = Number::I64;
        return true;
      }
    }
    // Fractions, exponents and integers beyond 64 bits read as doubles.
    out.kind = Number::F64;
    // The grammar has been checked, so the failure left is a value out of range, for which
    // from_chars does not store a result.
    if (std::from_chars(b, e, out.f).ec != std::errc{}) out.f = parse_out_of_range({b, e});
    if (std::isinf(out.f)) return error("number out of range");
    return true;
  }

  // ---- the type of a value that is not the one wanted ------------------
  [[gnu::cold, gnu::noinline]] bool wrong_type(std::string_view expected) {
    // Reads an offending scalar to its end, so the message can quote it and the position lies
    // behind it. For true where an i64 is wanted, the text is: invalid type: boolean `true`,
    // expected i64. Arrays and objects are named without being entered. If the value is itself
    // malformed, its syntax error is reported in place of the type error.
    const int c = peek_ws();
    std::string found;
    if (c == 'n' || c == 't' || c == 'f') {
      ++i_;
      if (!ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
      found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
    } else if (c == '-' || is_digit(c)) {
      Number n;
      if (!number(n)) return false;
      found = n.found();
    } else if (c == '"') {
      ++i_;
      std::string text;
      if (!string_body(text)) return false;
      found = "string " + quote_text(text);
    } else if (c == '[') {
      found = "sequence";
    } else if (c == '{') {
      found = "map";
    } else {
      return peek_error("expected value");
    }
    return error(invalid_type(found, expected));
  }

  // Looks at the next value; false with the EOF error at the end of the text.
  bool next_value(int& c) {
    c = peek_ws();
    return c >= 0 || peek_error("EOF while parsing a value");
  }

  // ---- sequences and maps ------------------------------------------------
  bool seq_begin(std::string_view expected) {
    int c;
    // On success the bracket is consumed and one level is open, so the caller has to finish with
    // seq_end, even after a failed element.
    if (!next_value(c)) return false;
    if (c != '[') return wrong_type(expected);
    return enter();
  }

  // Moves to the next element and handles the comma in front of it. The caller starts with first
  // set to true, which lets the first element go without a comma. At the closing bracket more
  // turns false and the bracket is left for seq_end.
  bool seq_next(bool& first, bool& more) {
    int c = peek_ws();
    if (c < 0) return peek_error("EOF while parsing a list");
    if (c == ']') {
      more = false;
      return true;
    }
    if (first) {
      first = false;
    } else if (c == ',') {
      ++i_;
      c = peek_ws();
      if (c == ']') return peek_error("trailing comma");
      if (c < 0) return peek_error("EOF while parsing a value");
    } else {
      return peek_error("expected `,` or `]`");
    }
    more = true;
    return true;
  }

  // Ends an array opened by seq_begin or enter, with ok telling whether the elements were read.
  // After a failure it keeps the recorded message and at most adds a place, so the innermost
  // enclosing container is the one that decides it.
  bool seq_end(bool ok) {
    leave();
    const int c = peek_ws();
    if (!ok) {
      // A fault without a place gets the one where closing left off.
      if (!fail_->at) {
        if (c == ']')
          ++i_;
        else if (c == ',')
          ++i_, peek_ws();
        fail_->at = i_;
      }
      return false;
    }
    if (c == ']') {
      ++i_;
      return true;
    }
    // Reached when a fixed-length form has taken all its elements and the array still goes on,
    // such as a Ref with four.
    if (c == ',') {
      ++i_;
      return peek_error(peek_ws() == ']' ? "trailing comma" : "trailing characters");
    }
    return peek_error(c < 0 ? "EOF while parsing a list" : "trailing characters");
  }

  bool map_begin(std::string_view expected) {
    int c;
    if (!next_value(c)) return false;
    if (c != '{') return wrong_type(expected);
    return enter();
  }

  // Reads the next key and its colon.
  bool map_next(bool& first, bool& more, std::string& key) {
    // Keyword keys need no check between the name and the colon, so both are read in one step
    // here.
    if (!map_next_record_key(first, more, key)) return false;
    return !more || colon();
  }

  bool colon() {
    const int c = peek_ws();
    if (c == ':') {
      ++i_;
      return true;
    }
    return peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`");
  }

  bool map_end(bool ok) {
    leave();
    const int c = peek_ws();
    if (!ok) {
      // An unplaced fault is put after a closing brace if one comes next, otherwise at the next
      // non-blank byte. For a duplicate field that is normally the colon behind its name.
      if (!fail_->at) {
        if (c == '}') ++i_;
        fail_->at = i_;
      }
      return false;
    }
    if (c == '}') {
      ++i_;
      return true;
    }
    if (c == ',') return peek_error("trailing comma");
    return peek_error(c < 0 ? "EOF while parsing an object" : "trailing characters");
  }

  // Skips a value of an ignored record member, checking its syntax only.
  bool skip_value() {
    std::vector<char> stack;  // open brackets; no recursion, so no budget
    // Each round reads one value or opens one container. An opened container that is not empty
    // goes round again for its first item; a scalar or an empty container counts as complete and
    // falls through to the closing loop.
    for (;;) {
      int c;
      if (!next_value(c)) return false;
      if (c == '[' || c == '{') {
        ++i_;
        stack.push_back(static_cast<char>(c));
        c = peek_ws();
        if (stack.back() == '[' && c == ']') {
          ++i_;
          stack.pop_back();
        } else if (stack.back() == '{') {
          if (c == '}') {
            ++i_;
            stack.pop_back();
          } else if (!skip_key(c)) {
            return false;
          } else {
            // The key and colon are consumed, so the next round reads the member's value.
            continue;
          }
        } else {
          continue;
        }
      } else if (c == 'n' || c == 't' || c == 'f') {
        ++i_;
        if (!ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
      } else if (c == '-' || is_digit(c)) {
        Number unused;
        // Range checking is off, so 1e999 in an ignored member does not fail the whole text.
        if (!number(unused, false)) return false;
      } else if (c == '"') {
        ++i_;
        // The string is still decoded in full, because a bad escape is a fault even in an ignored
        // member.
        if (!string_body(scratch_)) return false;
      } else {
        return peek_error("expected value");
      }
      // After a complete value: close containers or move to the next item.
      for (;;) {
        // With no container open, the value just completed is the one the caller wanted skipped.
        if (stack.empty()) return true;
        c = peek_ws();
        const bool in_array = stack.back() == '[';
        if (c < 0) return peek_error(in_array ? "EOF while parsing a list" : "EOF while parsing an object");
        if (c == (in_array ? ']' : '}')) {
          // A closed container is itself a complete value of the one around it, so the loop
          // repeats. In [[1]] the 1 is followed by two closings before the stack is empty.
          ++i_;
          stack.pop_back();
          continue;
        }
        if (c != ',') return peek_error(in_array ? "expected `,` or `]`" : "expected `,` or `}`");
        ++i_;
        c = peek_ws();
        if (c == (in_array ? ']' : '}')) return peek_error("trailing comma");
        // In an object the next item starts with a key, which has to be read before the outer loop
        // can read its value.
        if (!in_array && !skip_key(c)) return false;
        break;
      }
    }
  }

  // Takes the byte the caller has already looked at, or -1, and leaves the position behind the
  // colon.
  bool skip_key(int c) {
    if (c < 0) return peek_error("EOF while parsing a value");
    if (c != '"') return peek_error("key must be a string");
    ++i_;
    return string_body(scratch_) && colon();
  }

  // ---- typed values ------------------------------------------------------
  bool read_i64(std::int64_t& out, std::string_view expected) {
    int c;
    if (!next_value(c)) return false;
    if (c != '-' && !is_digit(c)) return wrong_type(expected);
    Number n;
    if (!number(n)) return false;
    // A number written as 1.0 is refused although it is whole, and so is an integer too large for
    // 64 bits, since both were read as doubles.
    if (n.kind == Number::F64) return error(invalid_type(n.found(), expected));
    // A non-negative number may use all 64 unsigned bits, so the upper half of that range has to
    // be refused before the cast.
    if (n.kind == Number::U64 && n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return error(invalid_value(n.found(), expected));
    out = n.kind == Number::U64 ? static_cast<std::int64_t>(n.u) : n.i;
    return true;
  }

  bool read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    int c;
    if (!next_value(c)) return false;
    if (c != '-' && !is_digit(c)) return wrong_type(expected);
    Number n;
    if (!number(n)) return false;
    if (n.kind == Number::F64) return error(invalid_type(n.found(), expected));
    // Negative values are refused, but -0 is read as a signed zero and passes as 0. The limit is
    // inclusive: with a max of 255, 255 is accepted and 256 is not.
    if ((n.kind == Number::I64 && n.i != 0) || (n.kind == Number::U64 && n.u > max))
      return error(invalid_value(n.found(), expected));
    out = n.kind == Number::U64 ? n.u : 0;
    return true;
  }

  bool read_f64(double& out) {
    int c;
    if (!next_value(c)) return false;
    if (c == '"') {
      // Kept so that an unknown word can be read again from its quote by wrong_type, which then
      // quotes it in the message.
      const std::size_t start = i_;
      ++i_;
      std::string text;
      if (!string_body(text)) return false;
      if (text == "NaN")
        out = std::numeric_limits<double>::quiet_NaN();
      else if (text == "inf")
        out = std::numeric_limits<double>::infinity();
      else if (text == "-inf")
        out = -std::numeric_limits<double>::infinity();
      else
        return i_ = start, wrong_type("f64");
      return true;
    }
    if (c != '-' && !is_digit(c)) return wrong_type("f64");
    Number n;
    if (!number(n)) return false;
    // Integers are accepted too, so 1 reads as 1.0.
    out = n.as_double();
    return true;
  }

  bool read_string(std::string& out) {
    int c;
    if (!next_value(c)) return false;
    if (c != '"') return wrong_type("a string");
    ++i_;
    return string_body(out);
  }

  bool read_bool(bool& out) {
    int c;
    if (!next_value(c)) return false;
    if (c != 't' && c != 'f') return wrong_type("a boolean");
    ++i_;
    // The first letter decides the value, and the remaining letters are then checked against it.
    out = c == 't';
    return ident(out ? "rue" : "alse");
  }

  bool read_unit() {
    int c;
    if (!next_value(c)) return false;
    if (c != 'n') return wrong_type("unit");
    ++i_;
    return ident("ull");
  }

  // An enumeration written as its name, or as {"Name": null}.
  template <class T, class Lookup, class Unknown>
  bool read_enum(T& out, Lookup lookup, Unknown unknown) {
    int c;
    if (!next_value(c)) return false;
    // The object form opens a level inside variant_name, so the long way out below has to close
    // it, while the plain string form returns early.
    const bool object = c == '{';
    if (c != '"' && !object) return peek_error("expected value");
    std::string name;
    if (!variant_name(c, name)) return false;
    const auto value = lookup(name);
    // The explicit this is needed because the parameter named unknown hides the method.
    if (!value) return this->unknown(unknown, name);
    out = *value;
    if (!object) return true;
    if (!colon() || !read_unit()) return false;
    leave();
    return close_variant_object();
  }

  // The name of a variant written as a string (`c` its opening quote) or as
  // the one key of an object (`c` its brace, entered here).
  bool variant_name(int c, std::string& name) {
    // For an object the level stays open on return, and the caller must call leave and
    // close_variant_object after reading the value. For a string nothing is left to close.
    if (c == '{') {
      if (!enter()) return false;
      c = peek_ws();
      if (c < 0) return peek_error("EOF while parsing a value");
      if (c != '"') return peek_error(c == '}' ? "expected value" : "key must be a string");
    }
    ++i_;
    return string_body(name);
  }

  bool close_variant_object() {
    const int c = peek_ws();
    if (c == '}') {
      ++i_;
      return true;
    }
    // A variant object has exactly one key, so a comma with a second key is an error here as well.
    return error(c < 0 ? "EOF while parsing an object" : "expected value");
  }

  // ---- IR ----------------------------------------------------------------
  bool node(IR& out) {
    // A node is either {"Kind": payload} or, for the two kinds without data, the bare kind name.
    // Both "None" and {"None":null} give a None node.
    int c;
    if (!next_value(c)) return false;
    if (c != '"' && c != '{') return peek_error("expected value");
    std::string name;
    if (!variant_name(c, name)) return false;
    const auto kind = kind_from_name(name);
    if (!kind) return unknown(unknown_kind, name);
    if (c == '"') {
      if (*kind == IRKind::None) return out = ir::None{}, true;
      if (*kind == IRKind::PatternWildcard) return out = ir::PatternWildcard{}, true;
      return unit_variant_error(*kind);
    }
    // The payload reader assigns out once it has everything, and then the object that variant_name
    // opened is closed.
    if (!colon() || !payload(*kind, out)) return false;
    leave();
    return close_variant_object();
  }

  [[gnu::cold, gnu::noinline]] bool unit_variant_error(IRKind kind) {
    // The enclosing list, record or map supplies the place. A text that is nothing but "Int" has
    // none around it, so its message carries no line and column.
    return unplaced(invalid_type("unit variant", variant_form(kind)));
  }

  // Gives the wording for the error above. None and PatternWildcard do not get here, because node
  // accepts their bare names.
  static std::string variant_form(IRKind kind) {
    switch (kind) {
      case IRKind::Ref:
        return "tuple variant";
      case IRKind::Op:
      case IRKind::Call:
      case IRKind::PatternStruct:
      case IRKind::PatternEnum:
      case IRKind::Slice:
      case IRKind::Broadcast:
        return "struct variant";
      default:
        return "newtype variant";
    }
  }

  // Every kind reads in a function of its own, kept out of line: the
  // recursion through nested nodes then carries only the frames of the
  // kinds on its path, not the locals of all 26. The kinds' own table, the
  // alternatives of IR::Node in kind order, gives each kind its reader.
  bool payload(IRKind kind, IR& out) {
    // Entry k points to the reader of alternative k, so the lookup in the return below is right as
    // long as IRKind and IR::Node list the kinds in the same order.
    static constexpr auto kReaders = []<std::size_t... K>(std::index_sequence<K...>) {
      return std::array<bool (Reader::*)(IR&), sizeof...(K)>{
          &Reader::read_kind<std::variant_alternative_t<K, IR::Node>>...};
    }(std::make_index_sequence<kIRKindCount>{});
    return (this->*kReaders[static_cast<std::size_t>(kind)])(out);
  }

  template <class P>
  using Kind = std::type_identity<P>;

  template <class P>
  [[gnu::noinline]] bool read_kind(IR& out) {
    // The empty tag selects the overload. A non-template reader for the kind wins over the generic
    // template, which is how Ref and the records get their own even where the template would also
    // fit.
    return read(Kind<P>{}, out);
  }

  // A payload of one value (a number, a text, the nodes of a list...),
  // read as that value's type is; one of none (None, PatternWildcard), a
  // unit. The records have readers of their own below.
  template <class P>
    requires std::is_default_constructible_v<P>
  bool read(Kind<P>, IR& out) {
    P p;
    if constexpr (std::is_empty_v<P>) {
      if (!read_unit()) return false;
    } else {
      // This binding needs a payload with exactly one field; a kind with several does not compile
      // until it has its own reader. The field's type then picks the read_value overload, so
      // Decimal, Identifier and String share one.
      auto& [value] = p;
      if (!read_value(value)) return false;
    }
    return out = std::move(p), true;
  }

  bool read_value(std::int64_t& v) { return read_i64(v, "i64"); }
  bool read_value(double& v) { return read_f64(v); }
  bool read_value(bool& v) { return read_bool(v); }
  bool read_value(std::string& v) { return read_string(v); }
  bool read_value(std::vector<IR>& v) { return read_nodes(v); }

  bool read_value(std::vector<std::uint8_t>& bytes) {
    return read_list(bytes, [this](std::uint8_t& b) {
      std::uint64_t v;
      // The limit of 255 makes the narrowing exact, and v is used only after a successful read. A
      // 256 in the list gives: invalid value: integer `256`, expected u8.
      return read_u64(v, 255, "u8") && (b = static_cast<std::uint8_t>(v), true);
    });
  }

  bool read_value(std::vector<std::pair<IR, IR>>& pairs) {
    // Entries are first read as lists of whatever length and checked after the outer list has
    // closed. That is why a wrong length has no position of its own.
    std::vector<std::vector<IR>> entries;
    if (!read_list(entries, [this](std::vector<IR>& entry) { return read_nodes(entry); })) return false;
    pairs.reserve(entries.size());
    for (auto& entry : entries) {
      if (entry.size() != 2) return unplaced("Dict entry must be [key, value]");
      pairs.emplace_back(std::move(entry[0]), std::move(entry[1]));
    }
    return true;
  }

  bool read(Kind<ir::PatternLiteral>, IR& out) {
    // Box has no default constructor, so the child is read into a plain IR and boxed afterwards.
    // The same holds for Call, Slice and Broadcast.
    IR inner;
    if (!node(inner)) return false;
    return out = ir::PatternLiteral{Box(std::move(inner))}, true;
  }

  template <class T, class ReadOne>
  bool read_list(std::vector<T>& items, ReadOne read_one) {
    if (!seq_begin("a sequence")) return false;
    bool first = true, more = true, ok = true;
    // Stops on a fault or at the closing bracket, and ok tells seq_end which of the two it was.
    while (ok && (ok = seq_next(first, more)) && more) {
      // The element is created first and filled in place. The reference stays valid because
      // nothing else grows this vector during the read.
      items.emplace_back();
      ok = read_one(items.back());
    }
    return seq_end(ok);
  }

  bool read_nodes(std::vector<IR>& items) {
    return read_list(items, [this](IR& item) { return node(item); });
  }

  bool read(Kind<ir::Ref>, IR& out) {
    if (!seq_begin("tuple variant IR::Ref")) return false;
    ir::Ref p;
    bool first = true, more = true, ok = true;
    // All three elements are required: ["x",-1] ends at k = 2 and reports an invalid length of 2.
    // Extra elements are left for seq_end to refuse.
    for (int k = 0; ok && k < 3; ++k) {
      ok = seq_next(first, more);
      if (ok && !more)
        ok = invalid_length(static_cast<std::size_t>(k), "tuple", "Ref", 3);
      else if (ok)
        ok = k == 0 ? read_string(p.name) : read_i64(k == 1 ? p.start : p.end, "isize");
    }
    if (!seq_end(ok)) return false;
    return out = std::move(p), true;
  }

  [[gnu::noinline]] bool read_kwargs(KwArgs& kwargs) {
    if (!map_begin("a map")) return false;
    bool first = true, more = true, ok = true;
    std::string key;
    while (ok && (ok = map_next(first, more, key)) && more) {
      IR value;
      // A repeated keyword is no error, unlike a repeated record field: put replaces the earlier
      // value, so the last one wins at the first one's place. The key is copied because the loop
      // reuses its buffer.
      if ((ok = node(value))) kwargs.put(key, std::move(value));
    }
    return map_end(ok);
  }

  bool read_opt_node(std::optional<IR>& out) {
    // A node starts with a quote or a brace, so an n can only begin null, which means no child.
    // The string "None" is different: it gives a child that is a None node.
    if (peek_ws() == 'n') {
      ++i_;
      out.reset();
      return ident("ull");
    }
    out.emplace();
    return node(*out);
  }

  // A record as an object of named fields or an array of them in order.
  // `field(k)` reads field k; `present` marks the fields read.
  template <class ReadField>
  bool record(const RecordShape& shape, ReadField field) {
    int c;
    if (!next_value(c)) return false;
    const std::size_t count = shape.fields.size();
    if (c == '[') {
      if (!enter()) return false;
      bool first = true, more = true, ok = true;
      // In the array form every field must have its element, including those that the object form
      // may leave out; an absent child is written as null there.
      for (std::size_t k = 0; ok && k < count; ++k) {
        ok = seq_next(first, more);
        if (ok && !more)
          ok = invalid_length(k, "struct", shape.kind, count);
        else if (ok)
          ok = field(k);
      }
      return seq_end(ok);
    }
    if (c != '{') return record_wrong_type(shape.kind);
    if (!enter()) return false;
    // One bit for each field read, which limits a shape to 32 fields. Members may come in whatever
    // order, so the mask is needed to find both repeats and gaps.
    std::uint32_t present = 0;
    bool first = true, more = true, ok = true;
    std::string key;
    while (ok && (ok = map_next_record_key(first, more, key)) && more) {
      std::size_t k = 0;
      while (k < count && shape.fields[k] != key) ++k;
      if (k == count) {
        // An unknown member is ignored, provided its value is valid JSON.
        ok = colon() && skip_value();
      } else if (present & (1u << k)) {
        // The colon is not read, so the fault is placed behind the repeated name.
        ok = duplicate_field(key);
      } else {
        present |= 1u << k;
        ok = colon() && field(k);
      }
    }
    // The object has to close before absent fields are looked for, so a syntax error is reported
    // first and a missing field is placed behind the closing brace. With several missing, the
    // first in shape order is named.
    if (!map_end(ok)) return false;
    for (std::size_t k = 0; k < count; ++k)
      if (!(present & (1u << k)) && !(shape.optional_mask & (1u << k))) return missing_field(shape.fields[k]);
    return true;
  }

  // Like map_next, but the colon is read after the key has been judged: a
  // duplicate field stops right after its name.
  bool map_next_record_key(bool& first, bool& more, std::string& key) {
    int c = peek_ws();
    // The brace stays unread for map_end, as a closing bracket does in seq_next.
    if (c == '}') {
      more = false;
      return true;
    }
    if (c < 0) return peek_error("EOF while parsing an object");
    if (first) {
      first = false;
    } else if (c == ',') {
      ++i_;
      c = peek_ws();
    } else {
      return peek_error("expected `,` or `}`");
    }
    // This can only follow a comma, since a brace without one was handled at the top.
    if (c == '}') return peek_error("trailing comma");
    if (c < 0) return peek_error("EOF while parsing a value");
    if (c != '"') return peek_error("key must be a string");
    ++i_;
    more = true;
    return string_body(key);
  }

  bool read_opcode(IROpCode& op) { return read_enum(op, opcode_from_name, unknown_opcode); }

  bool read(Kind<ir::Op>, IR& out) {
    ir::Op p;
    // The case numbers are indexes into kOpShape. No field of an Op is optional, so after success
    // each of them has been read.
    const bool ok = record(kOpShape, [&](std::size_t k) {
      switch (k) {
        case 0:
          return read_opcode(p.opcode);
        case 1:
          return read_nodes(p.args);
        case 2:
          return read_kwargs(p.kwargs);
        case 3:
          return read_bool(p.tail);
        case 4:
          return read_u64(p.start_byte, UINT64_MAX, "usize");
        default:
          return read_u64(p.end_byte, UINT64_MAX, "usize");
      }
    });
    if (!ok) return false;
    return out = std::move(p), true;
  }

  bool read(Kind<ir::Call>, IR& out) {
    // The parts are gathered in locals and the Call is built at the end, in the field order of the
    // struct, where tail comes last.
    IR func;
    std::vector<IR> args;
    KwArgs kwargs;
    std::uint64_t start = 0, end = 0;
    bool tail = false;
    const bool ok = record(kCallShape, [&](std::size_t k) {
      switch (k) {
        case 0:
          return node(func);
        case 1:
          return read_nodes(args);
        case 2:
          return read_kwargs(kwargs);
        case 3:
          return read_u64(start, UINT64_MAX, "usize");
        case 4:
          return read_u64(end, UINT64_MAX, "usize");
        default:
          return read_bool(tail);
      }
    });
    if (!ok) return false;
    return out = ir::Call{Box(std::move(func)), std::move(args), std::move(kwargs), start, end, tail}, true;
  }

  bool read(Kind<ir::PatternStruct>, IR& out) {
    ir::PatternStruct p;
    const bool ok = record(kPatternStructShape, [&](std::size_t k) {
      switch (k) {
        case 0:
          return read_string(p.name);
        case 1:
          // A null variant and an absent one both leave the optional empty.
          if (peek_ws() == 'n') {
            ++i_;
            p.variant.reset();
            return ident("ull");
          }
          p.variant.emplace();
          return read_string(*p.variant);
        default:
          return read_list(p.fields, [this](std::string& f) { return read_string(f); });
      }
    });
    if (!ok) return false;
    return out = std::move(p), true;
  }

  bool read(Kind<ir::PatternEnum>, IR& out) {
    ir::PatternEnum p;
    const bool ok = record(kPatternEnumShape,
                           [&](std::size_t k) { return read_string(k == 0 ? p.enum_name : p.variant_name); });
    if (!ok) return false;
    return out = std::move(p), true;
  }

  bool read(Kind<ir::Slice>, IR& out) {
    // The index follows kSliceShape: start, stop, step. Each part must be a node, so an omitted
    // bound has to be written as one, for example "None".
    IR parts[3];
    if (!record(kSliceShape, [&](std::size_t k) { return node(parts[k]); })) return false;
    return out = ir::Slice{Box(std::move(parts[0])), Box(std::move(parts[1])), Box(std::move(parts[2]))},
           true;
  }

  bool read(Kind<ir::Broadcast>, IR& out) {
    // Both start out empty, so a target or operand that is absent from the object gives the same
    // result as one written as null.
    std::optional<IR> target, operand;
    IR op;
    BroadcastType type = BroadcastType::Binary;
    const bool ok = record(kBroadcastShape, [&](std::size_t k) {
      switch (k) {
        case 0:
          return read_opt_node(target);
        case 1:
          return node(op);
        case 2:
          return read_opt_node(operand);
        default:
          return read_enum(type, broadcast_type_from_name, unknown_broadcast_type);
      }
    });
    if (!ok) return false;
    ir::Broadcast p{std::nullopt, Box(std::move(op)), std::nullopt, type};
    if (target) p.target.emplace(std::move(*target));
    if (operand) p.operand.emplace(std::move(*operand));
    return out = std::move(p), true;
  }

  std::string_view s_;
  // Offset of the next unread byte, from 0 up to the size of the text; error positions are taken
  // from it.
  std::size_t i_ = 0;
  // Arrays and objects currently open through enter; those inside skipped values are not counted.
  std::size_t open_ = 0;
  std::size_t max_open_;
  std::optional<Failure> fail_;
  // Receives the strings and keys of skipped values so that they need no new buffer; its content
  // is not used.
  std::string scratch_;
};

}  // namespace

// The reader keeps a view of the text, which is enough because the result owns its strings and the
// reader ends with this call.
std::expected<IR, std::string> decode_ir_json(std::string_view text, std::size_t max_open) {
  return Reader(text, max_open).run();
}

}  // namespace ombrel
