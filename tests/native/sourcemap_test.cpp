/*
 * Checks that SourceMap turns byte offsets into lines and columns and draws marked source
 * excerpts. Lines and columns count from 1, offsets from 0, and a missing line gives an empty text
 * or no offset. The snippet cases pass a start, an end and a number of context lines.
 */
#include <gtest/gtest.h>

#include "tools/src/sourcemap/source_map.hpp"

namespace ombrel {
namespace {

TEST(SourceMap, LinesAndColumns) {
  SourceMap empty("");
  EXPECT_EQ(empty.line_count(), 1u);
  EXPECT_EQ(empty.get_line(1), "");
  EXPECT_EQ(empty.byte_to_line_col(0), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
  EXPECT_EQ(empty.line_to_offset(1), 0u);
  EXPECT_EQ(empty.line_to_offset(2), std::nullopt);

  SourceMap two("a\n");
  EXPECT_EQ(two.line_count(), 2u);
  EXPECT_EQ(two.line_to_offset(2), 2u);
  EXPECT_EQ(two.get_line(0), "");
  EXPECT_EQ(two.get_line(3), "");

  SourceMap crlf("x\r\ny = 1\n\xc3\xa9 = 5\n\xff");
  EXPECT_EQ(crlf.get_line(1), "x\r");
  EXPECT_EQ(crlf.byte_to_line_col(1), std::make_pair(std::uint64_t{1}, std::uint64_t{2}));
  EXPECT_EQ(crlf.byte_to_line_col(12), std::make_pair(std::uint64_t{3}, std::uint64_t{4}));  // '=' after a 2-byte letter
  EXPECT_EQ(crlf.get_line(4), "\xef\xbf\xbd");
  EXPECT_EQ(crlf.byte_to_line_col(100), std::make_pair(std::uint64_t{4}, std::uint64_t{100 - 16 + 1}));
}

TEST(SourceMap, Snippets) {
  SourceMap m("a = 1\nb = a +\nc = 3\n");
  EXPECT_EQ(m.snippet(10, 11, 1), "  1 | a = 1\n  2 | b = a +\n    |     ^\n  3 | c = 3");
  EXPECT_EQ(m.snippet(6, 16, 0), "  2 | b = a +\n    | ^~~~~~~~");
  EXPECT_EQ(m.snippet(6, 6, 0), "  2 | b = a +\n    | ^");
  EXPECT_EQ(m.snippet(8, 2, 0), "  2 | b = a +\n    |   ^");
  EXPECT_EQ(m.snippet(0, 6, 0), "  1 | a = 1\n    | ^~~~~~");  // ends at the next line's first byte

  std::string nine;
  for (int i = 1; i <= 9; ++i) nine += "l" + std::to_string(i) + (i < 9 ? "\n" : "");
  SourceMap n(nine);
  EXPECT_EQ(n.snippet(24, 25, 2), "   7 | l7\n   8 | l8\n   9 | l9\n     | ^");
}

}  // namespace
}  // namespace ombrel
