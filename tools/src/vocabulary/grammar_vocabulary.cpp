/*
 * Derives the language's keywords, operators and block-opening keywords from the grammar's JSON,
 * and classifies single characters. build_grammar_vocabulary walks the "rules" twice: once to sort
 * each literal token by its spelling, once to find sequences that lead from a keyword to a block.
 * grammar_vocabulary does this once per process and hands out the same result afterwards. The
 * character tests answer ASCII by range and leave the rest to a UTF-8 locale.
 */
#include "tools/src/vocabulary/grammar_vocabulary.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/src/parser/grammar.hpp"
#include "core/src/support/unicode_space.hpp"

namespace ombrel {
namespace {

// The C.UTF-8 locale classifies by the Unicode properties; a locale object
// keeps the process's global locale untouched.
locale_t utf8_locale() {
  // Tried in order, once per process. When no name can be opened the handle is null, and the
  // callers then answer false for every non-ASCII character.
  static const locale_t utf8 = [] {
    for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8"})
      if (locale_t loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return loc;
    return static_cast<locale_t>(0);
  }();
  return utf8;
}

using Json = nlohmann::json;

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // `len` is set by the decoding in the body before the loop header adds it to `i`.
  for (std::size_t i = 0, len = 0; i < s.size(); ++n, i += len) decode_utf8_at(s, i, len);
  return n;
}

bool is_alphabetic_char(char32_t cp) {
  // Setting bit 0x20 maps 'A' to 'a', so one range test covers both cases; '@' and '[' become '`'
  // and '{', which lie just outside it.
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  locale_t loc = utf8_locale();
  return loc != static_cast<locale_t>(0) && iswalpha_l(static_cast<wint_t>(cp), loc);
}

// An empty text passes, as no character fails it. The length test in is_keyword_text keeps it from
// being a keyword, and is_operator_text rejects it as a word.
bool is_alphabetic_word(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len)
    if (!is_alphabetic_char(decode_utf8_at(s, i, len))) return false;
  return true;
}

bool is_keyword_text(std::string_view s) { return is_alphabetic_word(s) && char_count(s) >= 2; }

// The token text of a STRING node, or null.
const std::string* token_text(const Json& node) {
  if (!node.is_object()) return nullptr;
  auto type = node.find("type");
  if (type == node.end() || !type->is_string() || type->get_ref<const std::string&>() != "STRING")
    return nullptr;
  auto value = node.find("value");
  if (value == node.end() || !value->is_string()) return nullptr;
  return &value->get_ref<const std::string&>();
}

bool has_type(const Json& node, std::string_view type) {
  auto t = node.find("type");
  return t != node.end() && t->is_string() && t->get_ref<const std::string&>() == type;
}

// "->" passes, while "and" is a word and "(" is punctuation. The limit of three counts characters,
// not bytes.
bool is_operator_text(std::string_view s) {
  return !is_alphabetic_word(s) && !is_punctuation_token(s) && char_count(s) <= 3 &&
         s.find('\\') == std::string_view::npos && s.find('?') == std::string_view::npos;
}

void collect_tokens(const Json& node, GrammarVocabulary& v) {
  if (node.is_array()) {
    for (const Json& child : node) collect_tokens(child, v);
    return;
  }
  if (!node.is_object()) return;
  if (const std::string* text = token_text(node)) {
    if (is_keyword_text(*text)) v.keywords.insert(*text);
    if (!text->empty() && is_operator_text(*text)) v.operators.insert(*text);
    // A STRING node is a leaf; all other objects are searched through every value they hold, and
    // plain values return at once above.
    return;
  }
  for (const Json& child : node) collect_tokens(child, v);
}

// True when one of the sequence's members is (a field holding) the `block`
// symbol or the "{" token.
bool opens_block(const Json& members) {
  for (const Json& member : members) {
    const Json* m = &member;
    while (m->is_object() && has_type(*m, "FIELD") && m->contains("content")) m = &*m->find("content");
    // Only direct members count, once their FIELD wrappers are peeled off; a block buried in a
    // nested choice or sequence is not looked for.
    if (!m->is_object()) continue;
    if (has_type(*m, "SYMBOL")) {
      auto name = m->find("name");
      if (name != m->end() && name->is_string() && name->get_ref<const std::string&>() == "block")
        return true;
    }
    if (const std::string* text = token_text(*m); text && *text == "{") return true;
  }
  return false;
}

void collect_block_keywords(const Json& node, GrammarVocabulary& v) {
  if (node.is_array()) {
    for (const Json& child : node) collect_block_keywords(child, v);
    return;
  }
  if (!node.is_object()) return;
  const Json* seq = &node;
  bool usable = true;
  if (has_type(node, "PREC") || has_type(node, "PREC_LEFT") || has_type(node, "PREC_RIGHT") ||
      has_type(node, "PREC_DYNAMIC")) {
    auto content = node.find("content");
    usable = content != node.end() && content->is_object();
    // One precedence wrapper is looked through here. With several nested, the recursion below
    // reaches the inner ones in turn.
    if (usable) seq = &*content;
  }
  if (usable && has_type(*seq, "SEQ")) {
    auto members = seq->find("members");
    if (members != seq->end() && members->is_array() && !members->empty()) {
      const std::string* lead = token_text(members->front());
      // A sequence of "while", a condition and the symbol `block` adds "while". A sequence whose
      // first member is not itself a literal token adds nothing.
      if (lead && is_keyword_text(*lead) && opens_block(*members)) v.block_keywords.insert(*lead);
    }
  }
  // The descent goes on after a match too, since a sequence may hold further ones.
  for (const Json& child : node) collect_block_keywords(child, v);
}

}  // namespace

// Matches whole tokens only. These stay out of the operators, so a line ending in ")" or ":" does
// not count as continued; the comma is tested separately by ends_with_continuation.
bool is_punctuation_token(std::string_view text) {
  static constexpr std::array<std::string_view, 16> kPunctuation{
      "\"", "#", "'", "(", ")", ",", ".", ":", ";", "[", "]", "_", "{", "}", "'''", "\"\"\""};
  for (std::string_view p : kPunctuation)
    if (p == text) return true;
  return false;
}

GrammarVocabulary build_grammar_vocabulary(std::string_view grammar_json) {
  GrammarVocabulary v;
  // Strict parse: one value, nothing but JSON whitespace after it.
  const Json doc = Json::parse(grammar_json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed JSON yields a value that is not an object, so it gives an empty
  // vocabulary, as does a grammar without "rules".
  if (!doc.is_object()) return v;
  auto rules = doc.find("rules");
  if (rules == doc.end()) return v;
  collect_tokens(*rules, v);
  collect_block_keywords(*rules, v);
  return v;
}

const GrammarVocabulary& grammar_vocabulary() {
  // A function-local static is the once-cell: later callers wait for the first build.
  static const GrammarVocabulary vocabulary = build_grammar_vocabulary(GRAMMAR_JSON);
  return vocabulary;
}

// Digits count here, unlike in is_alphabetic_char.
bool is_letter_or_number(char32_t cp) {
  if (cp < 0x80) return ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z') || (cp >= '0' && cp <= '9');
  locale_t loc = utf8_locale();
  return loc != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), loc);
}

bool is_uppercase_letter(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  locale_t loc = utf8_locale();
  return loc != static_cast<locale_t>(0) && iswupper_l(static_cast<wint_t>(cp), loc);
}

}  // namespace ombrel
