"""Programs give the same result (or the same error) with optimisation on and off."""
import contextlib
import io
import os
import unittest

from ombrel import _engine as engine

PROGRAMS = [
    # constant folding where the VM's arithmetic has edges
    "1 << 64", "1 << 63", "-1 << 63", "1 >> 64", "1 << -1",
    "9007199254740993 == 9007199254740992.0", "9007199254740993 > 9007199254740992.0",
    "-7 // 2", "-7 % 2", "7 % -2", "-7.5 % 2.0", "1.0 // 0.1", "(2 ** 50) // 2.0",
    "2 ** 10", "2 ** -1", "10 ** 19", "1 / 2", "-(0.0)", "1 // 0", "1.0 / 0.0",
    "9223372036854775807 + 1", "-9223372036854775807 - 1 - 1",
    '"ab" * 3', 'True and "a"', "0 or 0.0", "not not (1 == 1)", "x = 3\n(x == 3) and not (x == 3)",
    # branches taken or dropped keep their (unscoped) assignments
    "if True { y = 1 }\ny", "if False { z = 1 } else { z = 2 }\nz",
    "x = 5\nif 0 { 1 } elif True { x = 2 }\nx", "k = 0\nif 1 { if 1 { k = 7 } }\nk",
    "g = () => { if True { q = 4 }\n q }\ng()", "t = if 0 { 1 } elif 0 { 2 } else { u = 3\n u }\nt",
    "s = 0\nfor i in range(5) { if True { s = s + i } }\ns", "a = [1, 2]\nif 1 { a[0] = 9 }\na",
    # blocks, loops and matches
    "x = 1\n{ }", "f = () => { 1\n {} }\nf()", "{ d = 1 }\nd", "b = 2\n{ c = b + 1 }\nb", "if True { }",
    "w = 0\nwhile 0 { w = 1 }\nw", "match 3 { _ => { 4 } }", "m = match 5 { x if False => { 1 } _ => { 2 } }\nm",
    "match 5 { n if True => { n } }", "h = (v) => { match v { _ => { v * 2 } } }\nh(4)",
    # tail calls
    "f = (n, acc) => { if n == 0 { return acc } else { return f(n - 1, acc + n) } }\nf(10000, 0)",
]


EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples")


def run(source, optimise):
    pipeline = engine.Pipeline()
    pipeline.set_optimize_override(optimise)
    printed = io.StringIO()
    try:
        with contextlib.redirect_stdout(printed):
            value = pipeline.execute(source)
        return ("value", repr(value), printed.getvalue())
    except Exception as error:  # the same error either way
        return (type(error).__name__, str(error).splitlines()[0], printed.getvalue())


class OptimisationParityTest(unittest.TestCase):
    def test_programs(self):
        for source in PROGRAMS:
            with self.subTest(source=source):
                self.assertEqual(run(source, True), run(source, False))

    def test_examples(self):
        names = sorted(n for n in os.listdir(EXAMPLES) if n.endswith(".omb"))
        self.assertTrue(names)
        for name in names:
            with self.subTest(example=name), open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
                source = f.read()
                optimised = run(source, True)
                self.assertEqual(optimised[0], "value", optimised)
                self.assertEqual(optimised, run(source, False))


if __name__ == "__main__":
    unittest.main()
