"""lint_code and its three classes: Severity, Diagnostic and LintConfig."""
import glob
import os
import unittest

from ombrel import _engine as E
from test_ir_json import run_on_thread

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class SeverityTest(unittest.TestCase):
    def test_members(self):
        for member, number, name in [(E.Severity.Error, 0, "ERROR"), (E.Severity.Warning, 1, "WARNING"),
                                     (E.Severity.Info, 2, "INFO"), (E.Severity.Hint, 3, "HINT")]:
            with self.subTest(name):
                self.assertEqual(member.name, name)
                self.assertEqual(repr(member), f"Severity.{name}")
                self.assertEqual(int(member), number)
                self.assertEqual(member, number)
                self.assertTrue(member == member)

    def test_comparisons(self):
        self.assertEqual(E.Severity.Info, 2)
        self.assertEqual(E.Severity.Warning, True)
        self.assertNotEqual(E.Severity.Info, 2.0)
        self.assertNotEqual(E.Severity.Info, "2")
        self.assertNotEqual(E.Severity.Info, E.Severity.Hint)
        self.assertTrue(E.Severity.Info != 3)
        with self.assertRaises(TypeError):
            E.Severity.Error < E.Severity.Hint
        with self.assertRaises(TypeError):
            E.Severity.Error >= 0

    def test_hash(self):
        self.assertEqual(hash(E.Severity.Hint), hash(E.Severity.Hint))
        self.assertNotEqual(hash(E.Severity.Hint), hash(3))
        self.assertEqual(len({E.Severity.Error, E.Severity.Warning, E.Severity.Info, E.Severity.Hint}), 4)

    def test_no_constructor(self):
        with self.assertRaises(TypeError):
            E.Severity()
        with self.assertRaises(TypeError):
            E.Diagnostic()


class LintConfigTest(unittest.TestCase):
    DEFAULT = ("LintConfig(syntax=true, style=true, semantic=true, ir=false, names=false, max_nesting=5, "
               "max_complexity=10, max_length=30, max_params=6)")

    def test_defaults_and_arguments(self):
        self.assertEqual(repr(E.LintConfig()), self.DEFAULT)
        c = E.LintConfig(False, True, False, True, True, 1, 2, 3, max_parameters=0)
        self.assertEqual(repr(c), "LintConfig(syntax=false, style=true, semantic=false, ir=true, names=true, "
                                  "max_nesting=1, max_complexity=2, max_length=3, max_params=0)")
        self.assertEqual((c.check_ir, c.max_function_length), (True, 3))

    def test_argument_and_property_errors(self):
        with self.assertRaises(TypeError) as cm:
            E.LintConfig(check_ir=1)
        self.assertIn("check_ir", " ".join(getattr(cm.exception, "__notes__", [])))
        with self.assertRaises(TypeError):
            E.LintConfig(max_parameters="3")
        with self.assertRaises(OverflowError):
            E.LintConfig(max_parameters=-1)
        with self.assertRaises(OverflowError):
            E.LintConfig(max_parameters=2 ** 64)
        c = E.LintConfig()
        with self.assertRaises(TypeError):
            c.check_style = 0
        with self.assertRaises(OverflowError):
            c.max_nesting_depth = -1
        with self.assertRaises(AttributeError):
            del c.check_style
        c.max_nesting_depth = 2 ** 64 - 1
        self.assertEqual(c.max_nesting_depth, 2 ** 64 - 1)

    def test_lint_code_copies_the_settings(self):
        c = E.LintConfig(check_style=False)
        before = E.lint_code("f = (a, b) => { a }\n", c)
        c.check_semantic = False
        self.assertEqual([d.code for d in before], ["W201"])
        self.assertEqual(E.lint_code("f = (a, b) => { a }\n", c), [])


class DiagnosticTest(unittest.TestCase):
    def test_fields_and_texts(self):
        w100, d = E.lint_code("x = 1  \n")
        self.assertEqual((w100.code, w100.column, w100.suggestion), ("W100", 1, "x = 1"))
        self.assertEqual((d.code, d.message, d.line, d.column), ("W101", "Trailing whitespace", 1, 6))
        self.assertEqual((d.end_line, d.end_column), (None, None))
        self.assertEqual((d.source_line, d.suggestion, d.has_suggestion), ("x = 1  ", "x = 1", True))
        self.assertEqual(repr(d), "Diagnostic(W101, 1:6)")
        self.assertEqual(str(d), "1:6: warning [W101]: Trailing whitespace")
        self.assertEqual(d.severity, E.Severity.Warning)
        self.assertIsNot(d.severity, E.Severity.Warning)
        with self.assertRaises(AttributeError):
            d.line = 3

    def test_error_text(self):
        [d] = E.lint_code("y = )\n")
        self.assertEqual(d.code, "E100")
        self.assertTrue(str(d).startswith("1:5: error [E100]: "))
        self.assertFalse(d.has_suggestion)


class LintCodeTest(unittest.TestCase):
    def test_arguments(self):
        with self.assertRaises(TypeError):
            E.lint_code(b"x = 1\n")
        with self.assertRaises(TypeError):
            E.lint_code("x = 1\n", config=3)
        self.assertEqual(E.lint_code("x = 1\n", None), E.lint_code("x = 1\n"))
        self.assertEqual(E.lint_code(source="x = 1\n"), [])

    def test_findings_sorted_with_noqa(self):
        src = "f = (a, b) => { a }  \ng = (c) => { 1 }  # noqa: W201 \n"
        found = [(d.code, d.line, d.column) for d in E.lint_code(src)]
        self.assertEqual(found, [("W100", 1, 1), ("W201", 1, 9), ("W101", 1, 20), ("W100", 2, 1), ("W101", 2, 31)])

    def test_semantic_findings(self):
        [d] = E.lint_code("v = 1\nmatch v { 1 => { 2 } }\n")
        self.assertEqual((d.code, d.line, d.column, d.end_line, d.end_column), ("I103", 2, 1, 2, 23))
        self.assertEqual(d.severity, E.Severity.Hint)
        self.assertEqual(str(d), f"2:1-2:23: hint [I103]: {d.message}")
        # Without the semantic checks the analyzer is not asked either.
        self.assertEqual(E.lint_code("v = 1\nmatch v { 1 => { 2 } }\n", E.LintConfig(check_semantic=False)), [])

    def test_every_program_of_the_repository(self):
        files = [f for pattern in ("examples/**/*.omb", "bench/**/*.omb", "tests/**/*.omb")
                 for f in glob.glob(os.path.join(ROOT, pattern), recursive=True)]
        self.assertTrue(files)
        config = E.LintConfig(check_ir=True, check_names=True)
        for path in files:
            with self.subTest(path), open(path, encoding="utf-8", errors="replace") as f:
                found = E.lint_code(f.read(), config)
                self.assertTrue(all(d.line >= 0 and d.column >= 1 for d in found))

    def test_no_scope_warnings_on_correct_programs(self):
        programs = [
            # Names read only by the indexes or slices of assignment targets.
            "grid = [[0]]\nfor (r, c) in [(0, 0)] { grid[r][c] = 1 }\nprint(grid)\n",
            "put = (d, k) => { d[k] = 1; d }\nprint(put({}, 2))\n",
            "cut = (xs, i) => { xs[i:] = [0]; xs }\nprint(cut([1, 2], 1))\n",
            "set_b = (o, k, v) => { o.items[k].b = v; o }\nprint(set_b)\n",
            "f = (o, n) => { o.at(n).x = 1; o }\nprint(f)\n",
            # Words that are keywords in one place only.
            "run = (code, pc) => { (op, arg) = code[pc]; [op, arg] }\nprint(run([(1, 2)], 0))\n",
            "abs = (x) => { x }\nprint(abs(1))\n",
        ]
        for path in sorted(glob.glob(os.path.join(ROOT, "examples", "*.omb"))):
            with open(path, encoding="utf-8") as f:
                programs.append(f.read())
        for source in programs:
            with self.subTest(source[:60]):
                self.assertEqual([str(d) for d in E.lint_code(source) if d.code.startswith("W2")], [])

    def test_style_findings_name_the_lines_a_difference_touches(self):
        source = ("struct S {\n    @static of(n) => { n }\n    m(self) => { 1 }\n}\n"
                  "x = 1\n\n\n\ny = x\nz=y\nprint(z)\n")
        found = [(d.code, d.line, d.suggestion) for d in E.lint_code(source) if d.code in ("W100", "W102")]
        self.assertEqual(found, [
            ("W100", 2, "    @static\n    of(n) => { n }"),
            ("W100", 7, None), ("W100", 8, None),
            ("W100", 10, "z = y"),
            ("W102", 11, None),
        ])

    def test_deep_nesting_on_a_small_thread_stack(self):
        blocks = "c = 1\n" + "if c {\n" * 990 + "x = 1\n" + "}\n" * 990
        brackets = "x = " + "(" * 990 + "1" + ")" * 990 + "\n"
        config = E.LintConfig(check_ir=True, check_names=True)
        found = {}

        def run():
            found["blocks"] = E.lint_code(blocks, config)
            found["brackets"] = E.lint_code(brackets, config)

        run_on_thread(run, 512 * 1024)
        self.assertIn("I200", {d.code for d in found["blocks"]})
        self.assertEqual(found["brackets"], [])
        # Deeper than the front end takes: refused where the limit is passed.
        [d] = E.lint_code("x = " + "(" * 10000 + "1" + ")" * 10000 + "\n", config)
        self.assertEqual(str(d), "1:1005: error [E100]: Nesting too deep at line 1, column 1005")


if __name__ == "__main__":
    unittest.main()
