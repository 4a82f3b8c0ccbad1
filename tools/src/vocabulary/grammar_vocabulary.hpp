#pragma once
// The words and symbols the language reserves, read from the grammar
// description so that no tool keeps a word list of its own.
#include <set>
#include <string>
#include <string_view>

namespace ombrel {

struct GrammarVocabulary {
  std::set<std::string> keywords;        // token texts that are words
  std::set<std::string> operators;       // short symbolic token texts
  std::set<std::string> block_keywords;  // keywords that open a construct with a block
};

// The process-wide vocabulary of the language grammar, built on first use.
const GrammarVocabulary& grammar_vocabulary();

// The vocabulary of a grammar description in tree-sitter's grammar.json form;
// empty sets when the text is not such a description.
GrammarVocabulary build_grammar_vocabulary(std::string_view grammar_json);

// One of the one-character delimiters and quotes (or a triple quote) that are
// neither keywords nor operators.
bool is_punctuation_token(std::string_view text);

// Whether a code point is a letter or a number in the Unicode sense, by the
// same C.UTF-8 classifier that decides which tokens are words.
bool is_letter_or_number(char32_t cp);
// Whether a code point is an uppercase letter, by the same classifier.
bool is_uppercase_letter(char32_t cp);

}  // namespace ombrel
