/*
 * Pins down the text side of the debugger and the interactive prompt: typed lines are parsed into
 * commands, and pauses, variables and backtraces are turned into the exact strings shown to the
 * user. The prompt helpers then decide whether input is unfinished and join lines that belong
 * together. The functions are called directly with strings and small arrays, so no running program
 * is needed.
 */
#include <gtest/gtest.h>

#include "tools/src/debugger/commands.hpp"
#include "tools/src/debugger/texts.hpp"
#include "tools/src/repl/repl_helpers.hpp"

namespace ombrel {
namespace {

using K = DebugCommandKind;

TEST(DebugCommands, ParseTable) {
  struct Case {
    std::string_view input;
    ParsedDebugCommand want;
  };
  // A blank line means repeat. Line numbers must fit 32 unsigned bits, so 4294967295 passes and
  // 4294967296 does not. A bad argument to b returns the whole trimmed input as unknown, whereas
  // an unknown word returns just that word, as "foo bar" gives "foo". Extra words after c or next
  // are ignored, but after b 12 they make the command unknown.
  const Case cases[] = {
      {"", {K::Repeat, 0, ""}},
      {" \t\u3000 ", {K::Repeat, 0, ""}},
      {"C", {K::Continue, 0, ""}},
      {"CONTINUE", {K::Continue, 0, ""}},
      {"c now", {K::Continue, 0, ""}},
      {"Step", {K::StepInto, 0, ""}},
      {"next 5", {K::StepOver, 0, ""}},
      {"out", {K::StepOut, 0, ""}},
      {"BT", {K::Backtrace, 0, ""}},
      {"b 12", {K::Break, 12, ""}},
      {"break\t12", {K::Break, 12, ""}},
      {"b\u00a012", {K::Break, 12, ""}},  // a no-break space separates too
      {"b +12", {K::Break, 12, ""}},
      {"b 007", {K::Break, 7, ""}},
      {"b 4294967295", {K::Break, 4294967295u, ""}},
      {"b -1", {K::Unknown, 0, "b -1"}},
      {"b 12x", {K::Unknown, 0, "b 12x"}},
      {"b 12 13", {K::Unknown, 0, "b 12 13"}},
      {"b 4294967296", {K::Unknown, 0, "b 4294967296"}},
      {"b +", {K::Unknown, 0, "b +"}},
      {"  b  ", {K::Unknown, 0, "b"}},
      {"rb 3", {K::RemoveBreak, 3, ""}},
      {"rb", {K::Unknown, 0, "rb"}},
      {"removebreak 3", {K::Unknown, 0, "removebreak"}},
      {"p", {K::Unknown, 0, "p"}},
      {"print    x + 1  ", {K::Print, 0, "x + 1"}},
      {"foo bar", {K::Unknown, 0, "foo"}},
      {"Foo", {K::Unknown, 0, "Foo"}},
      {"b12", {K::Unknown, 0, "b12"}},
      {"r", {K::Unknown, 0, "r"}},
      {"\u00c9", {K::Unknown, 0, "\u00c9"}},  // only ASCII letters are lowered
      {"v", {K::Vars, 0, ""}},
      {"l", {K::List, 0, ""}},
      {"repl", {K::Repl, 0, ""}},
      {"quit", {K::Quit, 0, ""}},
      {"h", {K::Help, 0, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_debug_command(c.input), c.want) << c.input;
}

TEST(DebugCommands, Repr) {
  EXPECT_EQ(debug_command_repr(parse_debug_command("b 7")), "ParsedDebugCommand(Break, 7)");
  EXPECT_EQ(debug_command_repr(parse_debug_command("rb 0")), "ParsedDebugCommand(RemoveBreak, 0)");
  EXPECT_EQ(debug_command_repr(parse_debug_command("v")), "ParsedDebugCommand(Vars)");
  EXPECT_EQ(debug_command_repr(parse_debug_command("p \"a\\b\"\tc")),
            "ParsedDebugCommand(Print, \"\\\"a\\\\b\\\"\\tc\")");
  EXPECT_EQ(debug_command_repr(parse_debug_command("x\x01")), "ParsedDebugCommand(Unknown, \"x\\u{1}\")");
}

TEST(DebuggerTexts, Forms) {
  EXPECT_EQ(debug_pause_text(3, 5, ""), "\nStopped at line 3, col 5");
  // Both CRLF and LF end a line, and the final newline adds no empty line. A lone CR, in the next
  // check, is ordinary text.
  EXPECT_EQ(debug_pause_text(1, 2, "a\r\nb\n"), "\nStopped at line 1, col 2\n  a\n  b");
  EXPECT_EQ(debug_pause_text(1, 2, " x \r y"), "\nStopped at line 1, col 2\n   x \r y");
  std::pair<std::string, std::string> one[] = {{"x", "1"}};
  EXPECT_EQ(debug_vars_text(one), "  x = 1");
  EXPECT_EQ(debug_vars_text({}), "  (no local variables)");
  std::pair<std::string, std::uint64_t> frames[] = {{"inner", 7}, {"outer", 2}};
  EXPECT_EQ(debug_backtrace_text(frames), "  #0 inner at line 7\n  #1 outer at line 2");
  EXPECT_EQ(debug_backtrace_text({}), "  (at top level)");
  // An empty file name drops the "in ..." part of that frame's line.
  BacktraceFrame in_files[] = {{"inner", 3, "m.omb"}, {"outer", 2, ""}};
  EXPECT_EQ(debug_file_backtrace_text(in_files), "  #0 inner at line 3 in m.omb\n  #1 outer at line 2");
  EXPECT_EQ(debug_unknown_command_text("foo"), "Unknown command: foo. Type 'h' for help.");
  EXPECT_EQ(debug_header_text(), "Ombrel Debugger\nType 'h' for help.");
  std::string help = debug_help_text();
  auto lines = snippet_lines(help);
  // An ASSERT, because index 15 is read next and would be out of range in a shorter list.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[15], "");
  EXPECT_EQ(lines[0], "Commands:");
  EXPECT_EQ(help.back(), '.');
}

TEST(ReplHelpers, SlashCommands) {
  using R = ReplCommand;
  EXPECT_EQ(parse_repl_command("/"), R{});
  EXPECT_EQ(parse_repl_command(""), R{});
  // The slash must be the very first character; a leading blank gives the empty command.
  EXPECT_EQ(parse_repl_command(" /x"), R{});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(parse_repl_command("/exit   "), (R{"exit", std::nullopt}));
  EXPECT_EQ(parse_repl_command("/ word"), (R{"word", std::nullopt}));
  // The name keeps its case, and the argument loses its outer blanks but keeps the double blank
  // inside.
  EXPECT_EQ(parse_repl_command("/Load  a  b "), (R{"Load", "a  b"}));
  EXPECT_EQ(parse_repl_command("/x\u3000y"), (R{"x", "y"}));
}

TEST(ReplHelpers, ExitMessages) {
  EXPECT_EQ(repl_exit_message("ok", 0), "state resolved.");
  EXPECT_EQ(repl_exit_message("OK", 41), "state resolved.");
  // A status that is not a known word still gets a message.
  EXPECT_EQ(repl_exit_message("nonsense", 40), "program exhausted.");
  EXPECT_EQ(repl_exit_message("abort", 39 + 3), "aborted.");
  EXPECT_EQ(repl_exit_message("weird", 999'999'999), "the computation noticed you watching.");
}

TEST(ReplHelpers, Continuation) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // Brackets are counted even inside a string, so x = "{" asks for more input. Surplus closers do
  // not, and blanks at the end do not hide a trailing operator or comma.
  const Case cases[] = {
      {"", false},          {"f(", true},         {"x = \"{\"", true},  {"x =", true},
      {"f = (a) =>", true}, {"a, ", true},        {"if x {} else", true}, {"try", true},
      {"pragma", false},    {"x = 1", false},     {")]}", false},       {"x +\u3000", true},
  };
  for (const Case& c : cases) EXPECT_EQ(should_continue_multiline(c.text), c.want) << c.text;
  EXPECT_TRUE(ends_with_continuation("a ** \t"));
  EXPECT_FALSE(ends_with_continuation("a"));
}

TEST(ReplHelpers, Preprocess) {
  struct Case {
    std::string_view code;
    std::string_view want;
  };
  // A line ending in an operator or comma takes up the next one with a single space between them.
  // A line starting with a dot and a name, "(" or "[" is attached without a space, but .5 and ..y
  // stay apart, and a leading .a has nothing to attach to.
  const Case cases[] = {
      {"x = 1 +", "x = 1 +"},
      {"x = 1 +  \n    2", "x = 1 + 2"},
      {"f(a,\n  b,\n  c)\ny", "f(a, b, c)\ny"},
      {"a = [1,\n\nb]", "a = [1, \nb]"},  // a blank line closes the group
      {"s\n  .upper()\n  ._x\n  .(1)\n  .[0]", "s.upper()._x.(1).[0]"},
      {"x\n.5\n..y", "x\n.5\n..y"},
      {".a", ".a"},
      {"a\r\n.b", "a.b"},
      // Comments and strings decide nothing and are never merged.
      {"# a, b,\nx = 1", "# a, b,\nx = 1"},
      {"y = 2 # total +\nz", "y = 2 # total +\nz"},
      {"s = \"a,\nb\"", "s = \"a,\nb\""},
      {"s = \"\"\"x +\n   .y\"\"\"", "s = \"\"\"x +\n   .y\"\"\""},
      {"s = 'it''s' +\n 1", "s = 'it''s' + 1"},
      {"s = \"a\\\" +\"\nb", "s = \"a\\\" +\"\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(preprocess_multiline(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace ombrel
