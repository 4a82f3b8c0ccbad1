"""The fused forms' one table: every row stands for a written sequence, and every executable copy the
compiler's programs produce fuses only where its rows allow, leaving the stack as the written code does."""
import glob
import os
import re
import unittest

import _ombrel_compilers as cc
from stack_verifier import code_objects

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class FusedTable(unittest.TestCase):
    def test_rows(self):
        rows = cc.fused_table()
        self.assertEqual(rows[0][:2], ("End", 0))
        written_top = max(number for number, _ in cc.opcode_table())
        taken = set()
        for name, number, width, written, net in rows[1:]:
            with self.subTest(name):
                self.assertTrue(written, "a fused form names the sequence it stands for")
                self.assertGreater(number, written_top)
                numbers = set(range(number, number + width))
                self.assertFalse(numbers & taken, "each number belongs to one form")
                taken |= numbers
                self.assertLess(max(numbers), 256)
                for step in written.split():
                    self.assertRegex(step, r"^(\.\.\.|args|[A-Z][A-Za-z]+(\|[A-Z][A-Za-z]+)*)$")


class ExecutableCopies(unittest.TestCase):
    PROGRAMS = sorted(glob.glob(os.path.join(ROOT, "bench", "programs", "*.omb")) +
                      glob.glob(os.path.join(ROOT, "examples", "*.omb")))

    # Small shapes that the bench programs and examples may not hold.
    SHAPES = {
        "lent pair": 'd = {}\nk = "a"\nd[k] = 1\nprint(d)',
        "len of a local": "f = (xs) => { len(xs) }\nprint(f([1, 2]))",
        "const pop and copy": "f = () => { a = 1\n b = a\n 5\n b }\nprint(f())",
        "match arm": "f = (v) => { match v { 1 => { 10 }\n x => { x } } }\nprint(f(3))",
        "store fused": "f = (a, b) => { c = a * b\n c = c / b\n c }\nprint(f(3.0, 2.0))",
        "and chain": "f = (n) => { i = 0\n while i < n and i * 2.5 <= 9 { i = i + 1 }\n i }\nprint(f(9))",
        "tests that branch": "f = (a, b) => { if a >= b { 1 }\n if a != b { 2 }\n 3 }\nprint(f(2, 1))",
        "membership": 'f = (d, k) => { if "a" in d { 1 }\n k not in d }\nprint(f({"a": 1}, "b"))',
        "word against a literal": 'f = (k) => { while k != "aaa" { k = k + "a" }\n k }\nprint(f(""))',
        "while true": "f = (n) => { i = 0\n while True { i = i + 1\n if i > n { break } }\n i }\nprint(f(3))",
        "isinstance stored or tested": "f = (v) => { t = isinstance(v, int)\n if isinstance(v, str) { 1 }\n t }\nprint(f(2))",
        "item swap": "f = (h, i, j) => { t = h[i]\n h[i] = h[j]\n h[j] = t }\nh = [1, 2]\nf(h, 0, 1)\nprint(h)",
    }

    # Forms no compiled program holds, and what writes them instead.
    NOT_FROM_PROGRAMS = {
        "PushNil": "the executable copy, for a load past a hand-built code's constants or locals",
    }

    def test_every_copy_checks_and_names_its_fused_forms(self):
        names = {row[0] for row in cc.fused_table()}
        seen = set()
        sources = []
        for path in self.PROGRAMS:
            with open(path, encoding="utf-8") as fh:
                sources.append((os.path.basename(path), fh.read()))
        sources += list(self.SHAPES.items())
        for label, source in sources:
            try:
                top = cc.compile_step(source)
            except (SyntaxError, RuntimeError):
                continue  # a program the bare compiler cannot take alone
            for code in code_objects(top):
                listing, problem = cc.executable(code)
                with self.subTest(program=label, code=code.name):
                    self.assertEqual(problem, "")
                    lines = listing.splitlines()
                    self.assertEqual(len(lines), len(code.bytecode) + 1)
                    self.assertRegex(lines[-1], r"^\s*\d+: End 0$")
                for line in lines:
                    name = re.match(r"\s*\d+: (\w+)", line).group(1)
                    if name in names:
                        seen.add(name)
        # Every form is reached by some program, so a recogniser that stopped
        # matching, or a row no pass writes, shows here.
        for name in sorted(names - set(self.NOT_FROM_PROGRAMS)):
            with self.subTest(form=name):
                self.assertIn(name, seen)
        self.assertLessEqual(set(self.NOT_FROM_PROGRAMS), names)


if __name__ == "__main__":
    unittest.main()
