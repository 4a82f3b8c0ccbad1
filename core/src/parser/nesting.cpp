#include "core/src/parser/nesting.hpp"

#include <vector>

namespace ombrel {

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// What is open at a point of the text, innermost last.
struct Open {
  enum Kind : char { Bracket, FString, Interpolation } kind;
  char quote = 0;     // FString: its quote character
  bool triple = false;  // FString: three quote characters
};

}  // namespace

std::optional<std::size_t> first_too_deep(std::string_view s, std::size_t begin, std::size_t end, unsigned limit) {
  if (end > s.size()) end = s.size();
  std::vector<Open> open;
  unsigned depth = 0;
  auto starts = [&](std::size_t i, char q, bool triple) {
    return triple ? i + 2 < end && s[i] == q && s[i + 1] == q && s[i + 2] == q : s[i] == q;
  };
  std::size_t i = begin;
  while (i < end) {
    const char c = s[i];
    if (!open.empty() && open.back().kind == Open::FString) {
      // The text of a formatted string: "{" opens an interpolation; "}" and
      // everything else is text.
      const Open f = open.back();
      if (c == '\\') {
        i += 2;
      } else if (starts(i, f.quote, f.triple)) {
        open.pop_back();
        i += f.triple ? 3 : 1;
      } else if (c == '{') {
        open.push_back({Open::Interpolation});
        if (++depth > limit) return i;
        ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '#') {
      while (i < end && s[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      const bool triple = starts(i, c, true);
      const bool formatted = i > begin && (s[i - 1] == 'f' || s[i - 1] == 'F') && (i - 1 == begin || !is_word_char(s[i - 2]));
      if (formatted) {
        open.push_back({Open::FString, c, triple});
        i += triple ? 3 : 1;
        continue;
      }
      // A plain or byte string holds nothing that nests.
      for (i += triple ? 3 : 1; i < end;) {
        if (s[i] == '\\') {
          i += 2;
        } else if (starts(i, c, triple)) {
          i += triple ? 3 : 1;
          break;
        } else {
          ++i;
        }
      }
      continue;
    }
    if (c == ':' && !open.empty() && open.back().kind == Open::Interpolation) {
      // A format specification runs to the interpolation's "}".
      while (i < end && s[i] != '}') ++i;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      open.push_back({Open::Bracket});
      if (++depth > limit) return i;
    } else if ((c == ')' || c == ']' || c == '}') && !open.empty()) {
      // A stray closer inside an interpolation ends it only when it is "}".
      if (open.back().kind == Open::Bracket || c == '}') {
        open.pop_back();
        --depth;
      }
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace ombrel
