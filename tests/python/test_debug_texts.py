"""The debugger's command parser, texts and source map, and the REPL helpers, as Python sees them."""
import unittest

from ombrel import _engine as e
from ombrel._engine import DebugCommand, ParsedDebugCommand, SourceMap


class DebugCommandTest(unittest.TestCase):
    def test_parse_table(self):
        cases = [
            ("", DebugCommand.Repeat, 0, ""),
            ("  ", DebugCommand.Repeat, 0, ""),
            ("CONTINUE", DebugCommand.Continue, 0, ""),
            ("Step", DebugCommand.StepInto, 0, ""),
            ("next 5", DebugCommand.StepOver, 0, ""),
            ("o", DebugCommand.StepOut, 0, ""),
            ("break\t12", DebugCommand.Break, 12, ""),
            ("b +007", DebugCommand.Break, 7, ""),
            ("b 4294967296", DebugCommand.Unknown, 0, "b 4294967296"),
            ("rb 3", DebugCommand.RemoveBreak, 3, ""),
            ("print    x + 1  ", DebugCommand.Print, 0, "x + 1"),
            ("p", DebugCommand.Unknown, 0, "p"),
            ("Foo bar", DebugCommand.Unknown, 0, "Foo"),
            ("BT", DebugCommand.Backtrace, 0, ""),
            ("\u3000h\u2003", DebugCommand.Help, 0, ""),
        ]
        for text, kind, arg_int, arg_str in cases:
            with self.subTest(text=text):
                c = e.parse_debug_command(text)
                self.assertIs(c.kind, kind)
                self.assertEqual((c.arg_int, c.arg_str), (arg_int, arg_str))

    def test_reprs(self):
        self.assertEqual(repr(e.parse_debug_command("b 7")), "ParsedDebugCommand(Break, 7)")
        self.assertEqual(repr(e.parse_debug_command("v")), "ParsedDebugCommand(Vars)")
        self.assertEqual(repr(e.parse_debug_command('p "x"\n')), 'ParsedDebugCommand(Print, "\\"x\\"")')
        self.assertEqual(repr(DebugCommand.RemoveBreak), "DebugCommand.RemoveBreak")

    def test_members_are_shared_and_compare_by_value(self):
        self.assertIs(e.parse_debug_command("p x").kind, DebugCommand.Print)
        self.assertEqual(DebugCommand.Print, 6)
        self.assertEqual(DebugCommand.Continue, False)
        self.assertNotEqual(DebugCommand.Print, DebugCommand.Vars)
        self.assertNotEqual(DebugCommand.Print, "Print")
        self.assertEqual(int(DebugCommand.Unknown), 14)
        self.assertEqual(len({DebugCommand.Quit, DebugCommand.Quit}), 1)
        with self.assertRaises(TypeError):
            DebugCommand.Print < DebugCommand.Vars
        with self.assertRaises(TypeError):
            DebugCommand()
        with self.assertRaises(TypeError):
            ParsedDebugCommand()

    def test_attributes_are_read_only(self):
        c = e.parse_debug_command("b 3")
        for name in ("kind", "arg_int", "arg_str"):
            with self.subTest(name=name), self.assertRaises(AttributeError):
                setattr(c, name, 1)

    def test_argument_errors(self):
        with self.assertRaises(TypeError):
            e.parse_debug_command(b"c")
        with self.assertRaises(TypeError):
            e.parse_debug_command(input=None)
        self.assertIs(e.parse_debug_command(input="q").kind, DebugCommand.Quit)


class DebuggerTextTest(unittest.TestCase):
    def test_texts(self):
        self.assertEqual(e.format_debug_pause(3, 5, ""), "\nStopped at line 3, col 5")
        self.assertEqual(e.format_debug_pause(1, 1, "a\r\nb\n"), "\nStopped at line 1, col 1\n  a\n  b")
        self.assertEqual(e.format_debug_vars([("x", "1")]), "  x = 1")
        self.assertEqual(e.format_debug_vars(()), "  (no local variables)")
        self.assertEqual(e.format_debug_backtrace([("inner", 7), ("outer", 2)]),
                         "  #0 inner at line 7\n  #1 outer at line 2")
        self.assertEqual(e.format_debug_backtrace([]), "  (at top level)")
        self.assertEqual(e.format_debug_unknown_command("foo"), "Unknown command: foo. Type 'h' for help.")
        self.assertEqual(e.format_debug_header(), "Ombrel Debugger\nType 'h' for help.")
        help_lines = e.format_debug_help().split("\n")
        self.assertEqual((len(help_lines), help_lines[15], help_lines[-1][-1]), (18, "", "."))

    def test_argument_errors(self):
        cases = [
            (lambda: e.format_debug_pause(-1, 1, ""), OverflowError, "out of range integral type conversion attempted"),
            (lambda: e.format_debug_pause(2**32, 1, ""), OverflowError, "out of range integral type conversion attempted"),
            (lambda: e.format_debug_pause(1, 1.5, ""), TypeError, None),
            (lambda: e.format_debug_pause(1, 1, None), TypeError, None),
            (lambda: e.format_debug_vars("xy"), TypeError,
             "format_debug_vars() argument 'vars' must be Sequence other than str, not str"),
            (lambda: e.format_debug_vars(5), TypeError, None),
            (lambda: e.format_debug_vars([("x",)]), ValueError, "expected tuple of length 2, but got tuple of length 1"),
            (lambda: e.format_debug_vars([["x", "1"]]), TypeError, None),
            (lambda: e.format_debug_vars([("x", 1)]), TypeError, None),
            (lambda: e.format_debug_backtrace("f"), TypeError,
             "format_debug_backtrace() argument 'frames' must be Sequence other than str, not str"),
            (lambda: e.format_debug_backtrace([("f", -1)]), OverflowError, None),
            (lambda: e.format_debug_unknown_command(3), TypeError, None),
        ]
        for i, (call, kind, text) in enumerate(cases):
            with self.subTest(case=i), self.assertRaises(kind) as cm:
                call()
            if text is not None:
                self.assertEqual(str(cm.exception), text)


class SourceMapTest(unittest.TestCase):
    def test_lookups(self):
        m = SourceMap(b"a = 1\nb = a +\nc = 3\n")
        self.assertEqual(m.line_count(), 4)
        self.assertEqual(m.byte_to_line_col(10), (2, 5))
        self.assertEqual(m.get_snippet(10, 11, 1), "  1 | a = 1\n  2 | b = a +\n    |     ^\n  3 | c = 3")
        self.assertEqual(m.get_snippet(6, 16), "  2 | b = a +\n    | ^~~~~~~~")
        self.assertEqual((m.line_to_offset(2), m.line_to_offset(0), m.line_to_offset(5)), (6, None, None))
        self.assertEqual((m.get_line(0), m.get_line(2), m.get_line(99)), ("", "b = a +", ""))
        self.assertEqual(m.byte_to_line_col(2**64 - 1), (4, 2**64 - 20))
        empty = SourceMap(b"")
        self.assertEqual((empty.line_count(), empty.byte_to_line_col(0), empty.line_to_offset(2)), (1, (1, 1), None))

    def test_sources_names_and_repr(self):
        self.assertEqual(repr(SourceMap(b"abc")), 'SourceMap("<input>", 3 bytes)')
        self.assertEqual(repr(SourceMap(bytearray(b"\xff"), 'a"\n')), 'SourceMap("a\\"\\n", 1 bytes)')
        m = SourceMap([104, 105], filename="f.omb")
        self.assertEqual((m.source, m.filename, m.get_line(1)), (b"hi", "f.omb", "hi"))
        for bad in ("text", [256], [-1], None):
            with self.subTest(source=bad), self.assertRaises((TypeError, OverflowError)):
                SourceMap(bad)
        with self.assertRaises(OverflowError):
            m.get_line(-1)
        with self.assertRaises(TypeError):
            m.get_line("1")

    def test_huge_counts_do_not_wrap(self):
        m = SourceMap(b"a\nb")
        self.assertEqual(m.get_snippet(0, 0, 2**64 - 1).count("\n"), 2)
        with self.assertRaises(MemoryError):
            m.get_snippet(2**64 - 1, 0)

    def test_docstrings(self):
        self.assertEqual(SourceMap.byte_to_line_col.__doc__, "Convert byte offset to (line, column) - 1-indexed.")
        self.assertEqual(SourceMap.get_snippet.__text_signature__, "($self, start_byte, end_byte, context_lines=0)")
        self.assertEqual(SourceMap.line_count.__doc__, "Total number of lines.")


class ReplHelperTest(unittest.TestCase):
    def test_parse_repl_command(self):
        cases = [("/", (None, None)), (" /x", (None, None)), ("x", (None, None)), ("/exit  ", ("exit", None)),
                 ("/ word", ("word", None)), ("/load  a  b ", ("load", "a  b"))]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(e.parse_repl_command(text), want)

    def test_exit_messages(self):
        # Which line comes depends on the clock; the tables are checked natively.
        for reason in ("ok", "OK", "abort", "weird", "anything"):
            with self.subTest(reason=reason):
                self.assertTrue(e.repl_exit_message(reason).endswith("."))
        with self.assertRaises(TypeError):
            e.repl_exit_message(None)

    def test_multiline(self):
        for text, want in [("", False), ("f(", True), ('s = "{"', True), ("x =>", True), ("a,", True),
                           ("else", True), ("pragma", False), (")", False)]:
            with self.subTest(text=text):
                self.assertIs(e.should_continue_multiline(text), want)
        self.assertEqual(e.preprocess_multiline("x = 1 +  \n   2"), "x = 1 + 2")
        self.assertEqual(e.preprocess_multiline("# a, b,\nx = 1"), "# a, b,\nx = 1")
        self.assertEqual(e.preprocess_multiline('s = "a,\nb"'), 's = "a,\nb"')
        with self.assertRaises(TypeError):
            e.preprocess_multiline(None)
        self.assertIn("Detects unclosed delimiters", e.should_continue_multiline.__doc__)


if __name__ == "__main__":
    unittest.main()
