/*
 * Checks that to_lower applies full Unicode mappings: one character may become two, a final sigma
 * gets its own form, and invalid bytes become U+FFFD.
 */
#include <gtest/gtest.h>

#include "core/src/support/unicode_case.hpp"

namespace ombrel::unicode {
namespace {

TEST(UnicodeCase, FullLowerCaseMapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"DARK", "dark"}, Case{"", ""}, Case{"ÉTÉ", "été"}, Case{"İ", "i\xcc\x87"},
                 Case{"ΣΑΣ", "σας"}, Case{"Straẞe", "straße"}, Case{"\xff" "A", "\xef\xbf\xbd" "a"}})
    EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ombrel::unicode
