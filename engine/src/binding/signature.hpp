// Text signatures read at compile time: a callable is declared by the text
// Python shows for it ("get(key, default=None)"), and its name, parameter
// names and required count come from that one text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ombrel::py {

// A string literal as a template argument.
template <std::size_t N>
struct Text {
  char chars[N] = {};
  consteval Text(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

inline constexpr std::size_t MAX_PARAMS = 16;

// "name(a, b=1, /, c=None, *args, d=None, **kwargs)": `$self` and `$type`
// are skipped; the names before `/` are positional-only, those after
// `*args` keyword-only (each with its default); parameters without a
// default come first.
struct ParsedSig {
  std::string_view name;
  std::string_view params;  // the text between the parentheses
  std::array<std::string_view, MAX_PARAMS> names{};
  std::uint8_t count = 0;
  std::uint8_t required = 0;
  std::uint8_t positional_only = 0;
  std::uint8_t keyword_only = 0;  // the last names, after *args: given by keyword only
  bool varargs = false;
  bool varkw = false;
  // Whether the text names a self or type parameter of its own ($self).
  bool bound = false;
  // Whether the callable's name is an identifier (not so a program's form
  // such as "~~").
  bool identifier = false;
  constexpr bool takes_arguments() const { return count || varargs || varkw; }
};

namespace detail {
consteval std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}
consteval bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return !(s[0] >= '0' && s[0] <= '9');
}
// A malformed signature stops the build here: the call is not a constant
// expression, and the compiler's message shows `why`.
inline void bad_signature(const char* why) { (void)why; }
}  // namespace detail

// The signature line of a text (its first line, when it is a docstring).
consteval ParsedSig parse_signature(std::string_view text) {
  using namespace detail;
  if (auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  ParsedSig p;
  auto open = text.find('(');
  if (open == std::string_view::npos || text.back() != ')') bad_signature("a signature is name(params)");
  p.name = text.substr(0, open);
  if (p.name.empty()) bad_signature("a signature starts with its name");
  p.identifier = is_name(p.name);
  p.params = text.substr(open + 1, text.size() - open - 2);
  bool seen_default = false;
  std::string_view rest = p.params;
  while (!trim(rest).empty()) {
    // Split at the next comma outside brackets and quotes.
    std::size_t end = 0;
    int depth = 0;
    char quote = 0;
    for (; end < rest.size(); ++end) {
      char c = rest[end];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    std::string_view item = trim(rest.substr(0, end));
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
    if (item == "$self" || item == "$type" || item == "$module") {
      if (p.count || p.varargs) bad_signature("$self comes first");
      p.bound = true;
    } else if (item == "/") {
      p.positional_only = p.count;
    } else if (item.starts_with("**")) {
      if (!is_name(item.substr(2))) bad_signature("bad **name");
      p.varkw = true;
    } else if (item.starts_with("*")) {
      if (!is_name(item.substr(1))) bad_signature("a bare * is not supported: name the extra arguments");
      if (p.varkw) bad_signature("*args comes before **kwargs");
      p.varargs = true;
    } else {
      if (p.varkw) bad_signature("**kwargs comes last");
      auto eq = item.find('=');
      if (p.varargs && eq == std::string_view::npos) bad_signature("a keyword-only parameter has a default");
      if (p.varargs) ++p.keyword_only;
      std::string_view name = trim(item.substr(0, eq));
      if (!is_name(name)) bad_signature("bad parameter name");
      if (p.count == MAX_PARAMS) bad_signature("too many parameters");
      for (std::size_t i = 0; i < p.count; ++i)
        if (p.names[i] == name) bad_signature("parameter named twice");
      if (eq == std::string_view::npos) {
        if (seen_default) bad_signature("a required parameter follows a default");
        ++p.required;
      } else {
        seen_default = true;
      }
      p.names[p.count++] = name;
    }
  }
  return p;
}

// The parse of a text kept as a constant of the program: the names it hands
// out point into the text, which lives as long.
template <Text T>
inline constexpr ParsedSig parsed = parse_signature(T.view());

}  // namespace ombrel::py
