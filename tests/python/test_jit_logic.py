"""Loops whose tests and bodies use `and`, `or` and `not` are compiled, and
give what the interpreter gives: the same values (booleans stay booleans),
the same short-circuits, the same errors."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
import unittest.mock

from runner_util import run_file
import ombrel._engine as e

# Each a program whose one hot loop holds `and`, `or` or `not`.
COMPILED = {
    "escape time": """
        f = (n) => { zr = 0.0
            zi = 0.0
            it = 0
            while it < n and zr * zr + zi * zi <= 4.0 { t = zr * zr - zi * zi - 0.75
                zi = 2.0 * zr * zi + 0.1
                zr = t
                it = it + 1 }
            [it, zr, zi] }
        f(300)""",
    "or and not in the test": """
        f = (n) => { i = 0
            j = 0
            while i < 50 or not (j >= n) { if i < 50 { i = i + 1 } else { j = j + 1 } }
            [i, j] }
        f(300)""",
    "numbers as truth in the body": """
        f = (n) => { s = 0
            for i in range(n) { x = i * 0.25 - 20.0
                if i % 3 and not (i % 5) { s = s + 1 }
                if not x or (i % 7 and x) { s = s + 10 } }
            s }
        f(300)""",
    "booleans stored": """
        f = (n) => { a = False
            b = True
            for i in range(n) { a = i > 5 and i % 2 == 0
                b = not (i < 100) }
            [a, b] }
        f(301)""",
    "module level": """
        m = 0
        k = 0
        while m < 300 and not (k > 10000) { m = m + 1
            if m % 2 == 0 or m % 3 == 0 { k = k + 4 } }
        [m, k]""",
}


class LogicLoopsCompileTest(unittest.TestCase):
    def setUp(self):
        cache = tempfile.TemporaryDirectory()
        self.addCleanup(cache.cleanup)
        env = unittest.mock.patch.dict(os.environ, {"XDG_CACHE_HOME": cache.name})
        env.start()
        self.addCleanup(env.stop)

    def run_vm(self, src, jit):
        vm = e.VM()
        if jit:
            vm.enable_jit_with_threshold(2)
        r = repr(vm.compile_and_run(e.TreeSitterParser().parse(textwrap.dedent(src), 1)))
        return r, vm.get_jit_stats()["compiled_loops"]

    def test_loops_with_logic_compile_and_agree(self):
        for name, src in COMPILED.items():
            with self.subTest(name):
                want, _ = self.run_vm(src, False)
                got, compiled = self.run_vm(src, True)
                self.assertEqual(got, want)
                self.assertGreaterEqual(compiled, 1)


TRACED = textwrap.dedent("""
    import sys
    import ombrel._engine as e
    vm = e.VM()
    vm.enable_jit_with_threshold(100)
    vm.set_trace(True)
    print(repr(vm.compile_and_run(e.TreeSitterParser().parse(sys.argv[1], 1))))
""")

# An escape-time loop's entries are short at the edge of its image and long
# inside: 100 calls of 12 laps, 200 of 2, then 200 of 12 again.
SHORT_STRETCH = """w = (k) => { i = 0
    while i < k { i = i + 1 }
    i }
t = 0
for p in range(500) { t = t + w(if p < 100 or p >= 300 { 12 } else { 2 }) }
t"""


class ShortEntriesTest(unittest.TestCase):
    def test_a_loop_whose_entries_paid_rests_through_short_ones(self):
        with tempfile.TemporaryDirectory() as cache:
            proc = subprocess.run([sys.executable, "-c", TRACED, SHORT_STRETCH], capture_output=True, text=True,
                                  timeout=60, env=dict(os.environ, XDG_CACHE_HOME=cache))
        lines = [l for l in proc.stderr.splitlines() if l.startswith("[JIT]")]
        self.assertEqual(proc.stdout.strip(), "4000", proc.stderr[-2000:])
        self.assertFalse([l for l in lines if "too often" in l], lines[-5:])
        # Given up at the first stretch of short entries, it would stop near 190.
        entries = sum("Executed compiled trace for while loop" in l for l in lines)
        self.assertGreater(entries, 250, lines[-5:])


# Compiled at the default threshold, then a test whose right side divides
# by zero: the error is the interpreter's, text and status alike.
RAISES = """
s = 0
i = 0
while i < 1000 and 5000 % (700 - i) >= 0 {
    if i % 2 == 0 or not (i % 3) { s = s + 1 }
    i = i + 1
}
print(s)
"""


class RunnerTest(unittest.TestCase):
    def test_jit_on_and_off_give_the_same_output(self):
        outs = [run_file(RAISES, jit=jit) for jit in (False, True)]
        self.assertNotEqual(outs[0][0], 0)
        self.assertIn("ZeroDivisionError", outs[0][2])
        self.assertEqual(outs[1], outs[0])


if __name__ == "__main__":
    unittest.main()
