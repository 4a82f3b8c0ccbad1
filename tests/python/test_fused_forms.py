"""The fused forms' one table: every row stands for a written sequence, and every executable copy the
compiler's programs produce fuses only where its rows allow, leaving the stack as the written code does."""
import glob
import os
import re
import unittest

import _ombrel_compilers as cc
import ombrel._engine as engine

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def code_objects(code):
    """`code` and every code object its constants hold, nested ones included."""
    found, todo = [], [code]
    while todo:
        c = todo.pop()
        found.append(c)
        todo.extend(k for k in c.constants if type(k).__name__ == "CodeObject")
    return found


class FusedTable(unittest.TestCase):
    def test_rows(self):
        rows = cc.fused_table()
        self.assertEqual(rows[0][:2], ("End", 0))
        written_top = max(engine.OPCODES.values())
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
    }

    def test_every_copy_checks_and_names_its_fused_forms(self):
        names = {row[0] for row in cc.fused_table()}
        seen = set()
        sources = [(os.path.basename(p), open(p, encoding="utf-8").read()) for p in self.PROGRAMS]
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
        # The forms the compiler's common shapes must reach; a recogniser that
        # stopped matching shows here.
        for name in ("End", "LocalConstLtJump", "ForIterStore", "LoadScopeCallee", "FieldUpdate",
                     "LoadLocalAttr", "LocalCallMethod", "MatchArmBind", "LoopBlock", "BodyBlock",
                     "LoadLocalLentPair", "BuiltinCall", "AddStore", "LocalConstAddStore", "LtJump", "LeJump", "MulLocal",
                     "RangeCopy", "LapCopy", "GuardBlock"):
            with self.subTest(form=name):
                self.assertIn(name, seen)


if __name__ == "__main__":
    unittest.main()
