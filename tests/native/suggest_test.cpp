#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tools/src/suggest/suggest.hpp"

namespace ombrel {
namespace {

struct DistanceCase {
  std::string_view a, b;
  std::size_t distance;
};

TEST(EditDistance, Table) {
  const DistanceCase cases[] = {
      {"", "abc", 3},
      {"abc", "", 3},
      {"abc", "abc", 0},
      {"abcd", "acbd", 1},
      {"ab", "ba", 1},
      {"ca", "abc", 3},
      {"lenght", "length", 1},
      {"kitten", "sitting", 3},
      // A change inside a two-byte character: one byte or both.
      {"\xc3\xa9", "\xc3\xa8", 1},
      {"\xc3\xa9", "\xc4\x80", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(EditDistance, LongNamesUseLittleMemory) {
  // A full table of these two would need 800 MB; the rolling rows need 240 KB.
  const std::string a(10000, 'a');
  std::string b = a;
  b[5000] = 'b';
  b.push_back('c');
  EXPECT_EQ(edit_distance(a, b), 2u);
}

struct SuggestCase {
  std::string_view name;
  std::vector<std::string_view> candidates;
  std::size_t max_results;
  std::vector<std::string> expected;
};

TEST(SuggestNames, Table) {
  const SuggestCase cases[] = {
      {"lenght", {"length", "len", "_length"}, 1, {"length"}},
      {"lenght", {"length", "len", "_length"}, 5, {"length"}},
      {"x", {"y"}, 1, {}},
      {"ba", {"baz", "bar"}, 2, {"bar", "baz"}},
      {"foo", {"fob", "foo", "fo"}, 3, {"foo", "fo", "fob"}},
      {"", {"a", "b"}, 3, {}},
      {"abc", {"", "_abc", "abd"}, 3, {"abd"}},
      {"abcde", {"abxye", "abxyz"}, 3, {"abxye"}},  // 2 edits of 5 at the threshold, 3 below
      {"whle", {"while", "with", "if"}, 1, {"while"}},
      {"abc", {"abd"}, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(suggest_names(c.name, c.candidates, c.max_results, 0.6), c.expected) << c.name;
  }
}

TEST(SuggestNames, EqualScoresKeepInputOrderForEqualTexts) {
  const std::vector<std::string> cands{"abd", "abe", "abd"};
  EXPECT_EQ(suggest_names("abc", cands, 3, 0.6), (std::vector<std::string>{"abd", "abd", "abe"}));
}

TEST(SuggestNames, LengthFilterGivesSameAnswers) {
  // Candidates far longer than the name are ruled out without a table, and
  // those kept are the same as with the full computation at every threshold.
  const std::string huge(200000, 'q');
  const std::vector<std::string_view> cands{huge, "qq", "qqq", "abc"};
  EXPECT_EQ(suggest_names("qqq", cands, 5, 0.6), (std::vector<std::string>{"qqq", "qq"}));
  EXPECT_EQ(suggest_names("qqq", cands, 5, 0.0), (std::vector<std::string>{"qqq", "qq", huge, "abc"}));
}

TEST(FormatSuggestions, Texts) {
  EXPECT_EQ(format_suggestions(std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(format_suggestions(std::vector<std::string>{"a"}), "Did you mean 'a'?");
  EXPECT_EQ(format_suggestions(std::vector<std::string>{"a", "b", "c"}),
            "Did you mean one of: 'a', 'b', 'c'?");
}

}  // namespace
}  // namespace ombrel
