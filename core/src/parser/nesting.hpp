#pragma once
// The nesting of a source text, read without parsing it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ombrel {

// The deepest nesting the front end takes. Every bracket (and every "{" of a
// formatted string's interpolation) opens at least one level of the tree,
// and so does every operator whose operand runs on to its right (a prefix
// operator, "**", the head of an "if", "elif", "while" or "match"); each
// step of a run that the lowering folds one level deeper (a binary operator
// after the one before it, a member of an access chain, a decorator or an
// assignment target) costs one more. The lowering spends at least one level
// of its budget on each, so a text nesting deeper than this is refused
// before it is parsed: its tree, deep and far larger than the text, is
// never built.
inline constexpr unsigned kMaxNesting = 1000;

// Reads a text's tokens left to right, as the parser's lexer splits them,
// so that it can stop anywhere and go on. Strings, byte strings and
// comments hold no brackets; the interpolations of formatted strings do.
class NestingScanner {
 public:
  enum class Model : std::uint8_t {
    Brackets,     // brackets alone: where statements may begin
    Expressions,  // brackets, operators and chains: how deep the tree nests
  };

  NestingScanner(std::string_view text, std::size_t from, Model model)
      : text_(text), at_(from), begin_(from), model_(model) {
    if (model_ == Model::Expressions) levels_.emplace_back();
  }

  // Reads on up to offset `to` (a token begun before it is read whole).
  // Returns the offset of the first token read that opens a level deeper
  // than `limit`, if any (reading stops there).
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

  // The precedence levels of binary operators that group from the left
  // (nesting.cpp names them).
  static constexpr unsigned kLeftLevels = 11;
  // A level of the expression model: a bracket, or an operator whose
  // operand is still being read.
  struct Level {
    char bracket = 0;  // '(', '[' or '{' (an interpolation reads as '('); 0 for an operator
    // An operator's operand ends at a binary operator binding more loosely
    // than this (0: only where its construct ends).
    unsigned char operand_from = 0;
    bool match_head = false;  // "match": its "{" holds patterns
    bool patterns = false;    // a match or except body, where "|" joins patterns
    bool with_header = false; // "with" bindings: each wraps the body once more
    bool declarations = false; // a struct or trait body, whose decorators mark methods
    // The runs read in this level, each step a level deeper in the lowering:
    std::array<std::uint32_t, kLeftLevels> chain{};  // binary operators since a looser one, by precedence
    std::uint32_t members = 0;  // members of an access chain
    std::uint32_t wraps = 0;    // decorators and assignment targets of a statement
  };

  bool starts(std::size_t i, char quote, bool triple) const;
  std::optional<std::size_t> read_code(char c, unsigned limit);
  std::size_t word_end(std::size_t from) const;
  std::size_t number_end(std::size_t from) const;

  // The expression model's steps; each gives the offset of a token that
  // nests too deep.
  unsigned depth() const { return static_cast<unsigned>(levels_.size() - 1); }
  Level& statement_level();  // the innermost bracket level (or the top)
  void close_operators();    // ends the operands open in the innermost bracket
  void end_item(bool statement);
  void operand();
  std::optional<std::size_t> open_operator(std::size_t at, unsigned operand_from, unsigned limit);
  std::optional<std::size_t> binary(std::size_t at, unsigned precedence, unsigned limit);
  std::optional<std::size_t> step(std::size_t at, std::uint32_t& run, unsigned limit);
  std::optional<std::size_t> open_bracket(std::size_t at, char bracket, unsigned limit);
  void close_bracket();
  void newline(std::size_t at);

  std::string_view text_;
  std::size_t at_, begin_;
  Model model_;
  std::vector<Open> open_;
  unsigned depth_ = 0;  // brackets and interpolations open (Model::Brackets)
  std::vector<Level> levels_;  // the top level first (Model::Expressions)
  bool after_operand_ = false;  // the last token ends an operand
  bool after_is_ = false;       // the last token is "is": a "not" belongs to it
  bool except_next_ = false;    // the next "{" opens an except body
  bool declarations_next_ = false;  // the next "{" opens a struct or trait body
  bool after_dot_ = false;          // the last token is a member's "."
  bool after_member_name_ = false;  // the last token is a member's name: "(" calls it
};

// The offset of the first token of `text[begin, end)` that opens a level
// deeper than `limit` in the expression model, or none.
std::optional<std::size_t> first_too_deep(std::string_view text, std::size_t begin, std::size_t end,
                                          unsigned limit = kMaxNesting);

}  // namespace ombrel
