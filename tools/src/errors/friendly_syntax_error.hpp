#pragma once
// One readable sentence about the first syntax error of a parse tree.
#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/parser/grammar.hpp"

namespace ombrel {

// A word that users bring from other languages, and the language's own word
// for it ("fn" stands for the lambda form, "=" for plain binding).
struct SyntaxHint {
  std::string_view word_met;
  std::string_view language_word;
};

// The hint for a word met in an ERROR node, from the habits table only.
std::optional<std::string> syntax_hint(std::string_view word);

// The message for the first ERROR or MISSING node at or below `node` in
// pre-order, or nothing when there is none. `source` is the text the tree was
// parsed from; `spot`, when known, the token at which the parse failed,
// which the message then names rather than where the parser's recovery
// began.
std::optional<std::string> friendly_syntax_error(TSNode node, std::string_view source,
                                                 std::optional<ErrorSpot> spot = std::nullopt);

// The same for a parse's tree, with the spot the parse located.
std::optional<std::string> friendly_syntax_error(const Parsed& parsed, std::string_view source);

// The same message with the place it describes.
struct SyntaxProblem {
  std::string message;
  // The message with a token that spans lines cut to its first line, as it
  // reads beside a snippet of that line.
  std::string one_line;
  std::uint32_t start_byte = 0;  // where the message places the problem
};
std::optional<SyntaxProblem> first_syntax_problem(TSNode node, std::string_view source,
                                                  std::optional<ErrorSpot> spot = std::nullopt);
std::optional<SyntaxProblem> first_syntax_problem(const Parsed& parsed, std::string_view source);

}  // namespace ombrel
