/*
 * Checks which words and symbols are picked out of a grammar as keywords, operators and block
 * openers. grammar_vocabulary() hands out one shared result for the language's own grammar; its
 * contents and its single address are pinned first. build_grammar_vocabulary() takes JSON text, so
 * small made-up grammars can then try the selection rules and malformed input. Both yield three
 * string sets, which joined() turns into one line for comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/src/parser/grammar.hpp"
#include "tools/src/vocabulary/grammar_vocabulary.hpp"

namespace ombrel {
namespace {

// A std::set iterates in byte order, so expected texts must be written that way, with capitals
// before small letters. An empty set gives an empty string.
std::string joined(const std::set<std::string>& s) {
  std::string out;
  for (const auto& w : s) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(GrammarVocabulary, SetsOfTheLanguageGrammar) {
  const GrammarVocabulary& v = grammar_vocabulary();
  EXPECT_EQ(joined(v.keywords),
            "False None True abs and break continue dict elif else enum except extends finally "
            "for if implements in is list match not op or pragma raise return set struct trait "
            "try tuple union while with");
  EXPECT_EQ(joined(v.operators), "! != % & * ** + - .[ / // < << <= = == => > >= >> @ ^ | ~ ~> ~[] ~~");
  EXPECT_EQ(joined(v.block_keywords),
            "elif else enum except finally for if match struct trait try union while with");
  EXPECT_FALSE(v.operators.contains("??"));
  EXPECT_FALSE(v.operators.contains("\\"));
  EXPECT_FALSE(v.keywords.contains("_"));
  EXPECT_FALSE(v.operators.contains("_"));
  EXPECT_FALSE(v.block_keywords.contains("pragma"));
}

TEST(GrammarVocabulary, BuiltOnceForConcurrentCallers) {
  std::vector<const GrammarVocabulary*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes to its own element. The vector has its full size beforehand, so the
  // captured references stay valid.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &grammar_vocabulary(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, &grammar_vocabulary());
  EXPECT_EQ(grammar_vocabulary().keywords.size(), 35u);
}

TEST(GrammarVocabulary, SmallDescriptions) {
  struct Case {
    const char* json;
    const char* keywords;
    const char* operators;
    const char* block_keywords;
  };
  // In the first row, x is followed by a block but is too short to be a keyword, so it appears in
  // neither list. In the second, the four-character symbol and the triple quote are left out, and
  // the escaped accented word is decoded to UTF-8 and kept as a keyword.
  const Case cases[] = {
      // A keyword that opens a sequence only under a precedence wrapper; a
      // FIELD around the block; "{" as the opener.
      {R"({"rules":{"a":{"type":"PREC_LEFT","value":1,"content":{"type":"SEQ","members":[
             {"type":"STRING","value":"loop"},{"type":"FIELD","name":"b","content":{"type":"SYMBOL","name":"block"}}]}},
           "b":{"type":"SEQ","members":[{"type":"STRING","value":"obj"},{"type":"STRING","value":"{"}]},
           "c":{"type":"SEQ","members":[{"type":"STRING","value":"x"},{"type":"SYMBOL","name":"block"}]}}})",
       "loop obj", "", "loop obj"},
      // One-character words, punctuation, "??", backslash, long symbols.
      {R"({"rules":{"r":{"type":"CHOICE","members":[{"type":"STRING","value":"x"},{"type":"STRING","value":"_"},
           {"type":"STRING","value":"??"},{"type":"STRING","value":"\\"},{"type":"STRING","value":"<<=="},
           {"type":"STRING","value":".["},{"type":"STRING","value":"'''"},{"type":"STRING","value":""},
           {"type":"STRING","value":"\u00e9t\u00e9"},{"type":"STRING","value":"->"}]}}})",
       "\xc3\xa9t\xc3\xa9", "-> .[", ""},
      // Trailing text after the value, a non-object, no "rules".
      {R"({"rules":{"r":{"type":"STRING","value":"while"}}} x)", "", "", ""},
      {R"([1,2])", "", "", ""},
      {R"({"name":"x"})", "", "", ""},
      {R"({"rules":{"r":{"type":"STRING","value":"while"}}} )", "while", "", ""},
  };
  for (const auto& c : cases) {
    // Unusable input shows up as three empty sets. A trailing blank is accepted, but trailing text
    // discards the whole description, so the same rule yields "while" in one row and nothing in
    // the other.
    const GrammarVocabulary v = build_grammar_vocabulary(c.json);
    EXPECT_EQ(joined(v.keywords), c.keywords) << c.json;
    EXPECT_EQ(joined(v.operators), c.operators) << c.json;
    EXPECT_EQ(joined(v.block_keywords), c.block_keywords) << c.json;
  }
}

}  // namespace
}  // namespace ombrel
