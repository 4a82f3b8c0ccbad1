// The document model and the printer: fits, groups, fills, verbatim texts,
// line marks.

#include <gtest/gtest.h>

#include "tools/src/pretty/align.hpp"
#include "tools/src/pretty/doc.hpp"

namespace ombrel::pretty {
namespace {

TEST(PrettyDoc, GroupDecidedOnItsOwnContent) {
  Doc d;
  // A group that fits exactly is flat; what follows it may overflow.
  DocId g = d.group(d.concat(d.text("aaaa"), d.concat(d.line(), d.text("b"))));
  DocId root = d.concat(g, d.text("bbbb"));
  // The group itself is "aaaa b", 6 bytes, so at width 6 it stays flat although the line ends up
  // 10 wide; at width 5 its line becomes a break.
  EXPECT_EQ(layout(d, root, 6).text, "aaaa bbbbb");
  EXPECT_EQ(layout(d, root, 5).text, "aaaa\nbbbbb");
}

TEST(PrettyDoc, HardLineBreaksEveryEnclosingGroup) {
  Doc d;
  // The hard line sits under a line mark, a nest and two groups, and still breaks both groups at
  // width 100. The nest applies to the hard line alone, hence the empty third line and the two
  // trailing blanks.
  DocId inner = d.group(d.concat(d.text("a"), d.concat(d.line(), d.nest(2, d.line_mark(d.hard_line(), 3)))));
  DocId outer = d.group(d.concat(d.text("x"), d.concat(d.line(), inner)));
  EXPECT_EQ(layout(d, outer, 100).text, "x\na\n\n  ");
  // A HardLine in the broken branch of an IfBreak does not count.
  Doc e;
  // The flat form comes first and the broken form second: "a, " shows the group printed flat, with
  // the comma and a blank for the line.
  DocId g = e.group(e.concat(e.text("a"), e.concat(e.if_break(e.text(","), e.hard_line()), e.line())));
  EXPECT_EQ(layout(e, g, 100).text, "a, ");
}

TEST(PrettyDoc, FitsMeasuresBytesAndVerbatimLastLine) {
  Doc d;
  // One accented letter takes two bytes in UTF-8, and the width counts both.
  EXPECT_EQ(fits(d, d.text("\xc3\xa9"), 1).fits, false);
  EXPECT_EQ(fits(d, d.text("\xc3\xa9"), 2).width, 2u);
  DocId v = d.verbatim("x\nyy");
  // The width so far is replaced by the last line's, not added to.
  Fit f = fits(d, d.concat(d.text("a"), v), 2);
  EXPECT_TRUE(f.fits);
  EXPECT_EQ(f.width, 2u);
  // The text ahead of the verbatim's line break is held to the width too: "abc" is already 3
  // bytes, over 2.
  EXPECT_FALSE(fits(d, d.concat(d.text("abc"), v), 2).fits);
  // The line break inside the verbatim text neither breaks the group nor takes the nest's 4
  // blanks.
  DocId root = d.group(d.concat(d.text("{"), d.concat(d.line(), v)));
  EXPECT_EQ(layout(d, d.nest(4, root), 10).text, "{ x\nyy");
}

TEST(PrettyDoc, NestNeverBelowZero) {
  Doc d;
  // The indentation would be 2 - 5 = -3 and is held at 0.
  DocId root = d.nest(2, d.concat(d.text("a"), d.nest(-5, d.concat(d.hard_line(), d.text("b")))));
  EXPECT_EQ(layout(d, root, 80).text, "a\nb");
}

TEST(PrettyDoc, LineMarks) {
  Doc d;
  DocId marked = d.line_mark(d.concat(d.text("b"), d.concat(d.hard_line(), d.text("c"))), 7);
  DocId root = d.concat(d.concat(d.text("a"), marked), d.concat(d.hard_line(), d.text("d")));
  Layout out = layout(d, root, 80);
  EXPECT_EQ(out.text, "ab\nc\nd");
  EXPECT_EQ(out.line_marks, (std::vector<std::uint64_t>{0, 7, 7}));
}

TEST(PrettyDoc, ChoiceFillsLines) {
  Doc d;
  std::vector<DocId> parts;
  for (const char* s : {"aa", "bb", "cc", "dd"}) parts.push_back(d.text(s));
  DocId fill = d.separated_choice(parts, d.text(", "), d.hard_line());
  EXPECT_EQ(layout(d, fill, 80).text, "aa, bb, cc, dd");
  EXPECT_EQ(layout(d, fill, 4).text, "aa,\nbb,\ncc,\ndd");
  EXPECT_EQ(layout(d, fill, 7).text, "aa, bb,\ncc, dd");
  // "aa, bb, cc" is exactly 10 bytes, so "cc" stays on the line; the comma after it goes one past
  // the width.
  EXPECT_EQ(layout(d, fill, 10).text, "aa, bb, cc,\ndd");
  // Five parts nest as Choice(c0, s0, Choice(c1, s1, c2)); one part prints broken.
  Doc e;
  DocId p[5] = {e.text("a"), e.text(","), e.text("b"), e.text(","), e.text("c")};
  DocId c = e.choice_of(p);
  EXPECT_EQ(e[c].nparts, 3);
  EXPECT_EQ(e[e[c].c].kind, DocKind::Choice);
  EXPECT_EQ(e[e[e[c].c].c].kind, DocKind::Text);
  DocId single[1] = {e.concat(e.text("x"), e.line())};
  EXPECT_EQ(layout(e, e.choice_of(single), 80).text, "x\n");
}

TEST(PrettyAlign, ArrowAndCommentSearch) {
  struct Case {
    const char* line;
    std::optional<std::size_t> arrow, comment;
  };
  // The numbers are byte offsets. Parentheses, brackets, strings and comments hide an arrow,
  // braces do not; a `#` in a string starts no comment, and an escaped quote does not end the
  // string.
  const Case cases[] = {
      {"1 => x", 2, std::nullopt},
      {"f((a) => b)", std::nullopt, std::nullopt},
      {"[x => y] => z", 9, std::nullopt},
      {"\"=>\" => 1  # c", 5, 11},
      {"a # => b", std::nullopt, 2},
      {"'#' # c", std::nullopt, 4},
      {"\"a\\\"#\" # c", std::nullopt, 7},
      {"{ => }", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_arrow(c.line), c.arrow) << c.line;
    EXPECT_EQ(find_comment(c.line), c.comment) << c.line;
  }
}

}  // namespace
}  // namespace ombrel::pretty
