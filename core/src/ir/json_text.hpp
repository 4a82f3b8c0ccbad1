#pragma once
// The JSON text shared by the IR's JSON forms: string escapes, the float
// text, and the one-line and pretty layouts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

// `text` in double quotes: \" \\ \b \t \n \f \r, \u00xx for other bytes below
// 0x20; every other byte (slash, DEL, UTF-8) unchanged.
void append_json_string(std::string& out, std::string_view text);

// A finite double as the shortest digits that read back to it: positional for
// decimal exponents -5 to 15 ("0.00001", "100.0"), else exponent notation
// ("1e+16" with `plus_exponent`, "1e16" without).
void append_json_double(std::string& out, double value, bool plus_exponent = true);
std::string json_double_text(double value, bool plus_exponent = true);

// Writes one JSON value, either on one line or in the pretty layout (members
// and elements one per line, two spaces per level, ": " after keys, empty
// containers as {} and []).
class JsonOut {
 public:
  explicit JsonOut(bool pretty) : pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);

  void string(std::string_view text) {
    before_value();
    append_json_string(out_, text);
  }
  void integer(std::int64_t v) {
    before_value();
    out_ += std::to_string(v);
  }
  void unsigned_integer(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
  }
  void number(double v) {
    before_value();
    append_json_double(out_, v);
  }
  void boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
  }
  void null() {
    before_value();
    out_ += "null";
  }

  std::string take() { return std::move(out_); }

 private:
  void open(char c);
  void close(char c);
  void before_value();
  void new_line(std::size_t depth);

  bool pretty_;
  bool after_key_ = false;
  std::vector<std::size_t> counts_;  // members written so far, per open container
  std::string out_;
};

}  // namespace ombrel
