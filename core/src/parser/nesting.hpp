#pragma once
// The bracket nesting of a source text, read without parsing it.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace ombrel {

// The deepest nesting the front end takes. Every bracket (and every "{" of a
// formatted string's interpolation) opens at least one level of the tree,
// and the lowering spends at least one level of its budget on each, so a text
// nesting deeper than this is refused before it is parsed.
inline constexpr unsigned kMaxNesting = 1000;

// Reads a text's brackets, strings and comments left to right, as the
// parser's lexer splits them, a character at a time, so that it can stop
// anywhere and go on. Strings, byte strings and comments hold no brackets;
// the interpolations of formatted strings do.
class BracketScanner {
 public:
  BracketScanner(std::string_view text, std::size_t from) : text_(text), at_(from), begin_(from) {}

  // Reads on up to offset `to`. Returns the offset of the first bracket
  // read that opens a level deeper than `limit`, if any (reading stops there).
  std::optional<std::size_t> read_to(std::size_t to, unsigned limit = kMaxNesting);

  // Whether nothing is open where reading stopped: no bracket, string or comment.
  bool at_top_level() const { return open_.empty(); }
  std::size_t position() const { return at_; }

 private:
  struct Open {
    enum Kind : char { Bracket, Interpolation, Spec, String, FString, Comment } kind;
    char quote = 0;
    bool triple = false;
  };
  bool starts(std::size_t i, char quote, bool triple) const;

  std::string_view text_;
  std::size_t at_, begin_;
  std::vector<Open> open_;
  unsigned depth_ = 0;  // brackets and interpolations open
};

// The offset of the first bracket of `text[begin, end)` that opens a level
// deeper than `limit`, or none.
std::optional<std::size_t> first_too_deep(std::string_view text, std::size_t begin, std::size_t end,
                                          unsigned limit = kMaxNesting);

}  // namespace ombrel
