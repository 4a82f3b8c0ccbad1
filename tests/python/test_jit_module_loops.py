"""Loops written at module level, as scripts are, compile with their inner
loops inside as a function's do: module variables live in the frame's slots
there, each loop body's first names leave the module at the body's end, and
what compiled code stored reaches the module when it gives back. A module
variable changed by a called function, by Python or by a pass that binds a
block's name from outside is read as the interpreter reads it."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

from runner_util import run_file
import ombrel._engine as engine

TRACED = textwrap.dedent("""
    import sys
    import ombrel._engine as e
    vm = e.VM()
    if sys.argv[2] == "on":
        vm.enable_jit_with_threshold(2)
        vm.set_trace(True)
    print(repr(vm.compile_and_run(e.TreeSitterParser().parse(sys.argv[1], 1))))
""")

ESCAPE = """
count = 0
total = 0.0
y = 0
while y < 40 {
    ci = 2.0 * y / 40 - 1.0
    x = 0
    while x < 40 {
        cr = 2.0 * x / 40 - 1.5
        zr = 0.0
        zi = 0.0
        it = 0
        while it < 50 and zr * zr + zi * zi <= 4.0 {
            t = zr * zr - zi * zi + cr
            zi = 2.0 * zr * zi + ci
            zr = t
            it = it + 1
        }
        if it == 50 { count = count + 1 }
        total = total + zr + it
        x = x + 1
    }
    y = y + 1
}
[count, total]
"""

# A function the outer loop calls rebinds the bound the inner loops read.
REBOUND_BY_CALLEE = """
limit = 5
total = 0
grow = () => { limit = limit + 1 }
k = 0
while k < 30 {
    i = 0
    while i < 40 {
        j = 0
        while j < limit {
            total = total + j * k
            j = j + 1
        }
        i = i + 1
    }
    if k % 4 == 3 { grow() }
    k = k + 1
}
[total, limit]
"""


def traced(src, jit, cache):
    p = subprocess.run([sys.executable, "-c", TRACED, src, "on" if jit else "off"], capture_output=True, text=True,
                       timeout=120, env=dict(os.environ, XDG_CACHE_HOME=cache))
    assert p.returncode == 0, p.stderr[-3000:]
    return p.stdout, [l for l in p.stderr.splitlines() if l.startswith("[JIT]")]


def entries(lines, kind="while loop"):
    return sum(f"Executed compiled trace for {kind}" in l for l in lines)


class NestedAtModuleLevelTest(unittest.TestCase):
    def test_outer_loops_hold_their_inner_loops(self):
        # Each: a program, and at most how many compiled entries it makes
        # (entered per lap of the loop around, not per inner loop run).
        cases = {
            "escape time": (ESCAPE, 100),
            "rebound by a callee": (REBOUND_BY_CALLEE, 200),
            # A range loop around a while loop, the while loop's body names
            # first bound in its block.
            "range around while": ("""
s = 0
for i in range(300) {
    j = 0
    while j < 12 {
        t = j * i
        s = (s + t) % 100003
        j = j + 1
    }
}
s""", 400),
        }
        for name, (src, most) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as cache:
                want, _ = traced(src, False, cache)
                got, lines = traced(src, True, cache)
                self.assertEqual(got, want)
                self.assertTrue(any("compiled!" in l or "compiled successfully" in l for l in lines), lines[:20])
                self.assertLess(entries(lines) + entries(lines, "loop at"), most, lines[-20:])


def run_pipeline(src, jit, **names):
    """The value of `src` run at module level with the JIT on (threshold 2) or
    off, the program's globals given `names`, each called with the globals'
    view when it is a function of one argument named `view`."""
    p = engine.Pipeline()
    p.set_jit_threshold(2)
    p.set_jit_enabled(jit)
    view = p.globals()
    for k, v in names.items():
        p.set_global(k, (lambda f: lambda: f(view))(v))
    try:
        return p.execute(textwrap.dedent(src))
    finally:
        for k in names:
            p.set_global(k, None)


class ModuleVariablesChangedFromOutsideTest(unittest.TestCase):
    # Three loops deep, the two inner ones compiled together; Python changes
    # a module variable between two passes of the outermost.
    NEST = """
        step = 1
        total = 0
        mid = 0
        k = 0
        while k < 30 {
            i = 0
            while i < 40 {
                j = 0
                while j < 5 {
                    t = j + step + i % 2
                    total = total + t
                    j = j + 1
                }
                i = i + 1
            }
            if k == 10 { change() }
            if k == 12 { mid = seen() }
            k = k + 1
        }
        [total, step, mid]
    """

    def test_python_rebinds_a_module_variable_mid_loop(self):
        changes = {
            "same kind": lambda view: view.__setitem__("step", 7),
            "to a float": lambda view: view.__setitem__("step", 0.5),
            "a block's name bound from outside": lambda view: view.__setitem__("t", 100),
        }
        for name, change in changes.items():
            with self.subTest(name):
                got = [run_pipeline(self.NEST, jit, change=change, seen=lambda view: dict(view.items()).get("t"))
                       for jit in (False, True)]
                self.assertEqual(got[1], got[0])
        # The interpreter's answer, so that both cannot be wrong alike.
        self.assertEqual(run_pipeline(self.NEST, True, change=changes["same kind"], seen=lambda view: "t" in view),
                         [30 * 40 * 10 + 11 * 40 * 5 + 19 * 40 * 35 + 30 * 20 * 5, 7, False])
        # Bound from outside, the block's name stays in the module while the
        # loops around it run, with what the block stored last.
        self.assertEqual(got[0][2], 4 + 1 + 39 % 2)

    def test_block_names_leave_the_module_after_compiled_passes(self):
        src = """
            seen = []
            total = 0
            k = 0
            while k < 12 {
                i = 0
                while i < 30 {
                    j = 0
                    while j < 4 {
                        t = j * 2
                        total = total + t
                        j = j + 1
                    }
                    i = i + 1
                }
                seen = seen + [look()]
                k = k + 1
            }
            [total, seen[0], seen[11], look()]
        """
        look = lambda view: sorted(n for n in ("t", "j", "i", "k") if n in view)  # noqa: E731
        got = [run_pipeline(src, jit, look=look) for jit in (False, True)]
        self.assertEqual(got[1], got[0])
        # `i` is the outermost body's own name: it leaves with the last pass.
        self.assertEqual(got[0], [12 * 30 * 12, ["i", "k"], ["i", "k"], ["k"]])


class CopyBacksTest(unittest.TestCase):
    # A call-free inner loop copies its variables into the module's at the end
    # of each lap, several in a row at once: a number, a string, a struct
    # handle and a name the inner body binds first, read after the inner loop
    # by a function, by Python and by a function once that name left.
    COPIES = """
        struct P { v = 0 }
        total = 0
        tag = "x"
        p = P(0)
        seen = []
        peek = () => { [total, tag, p.v, q.v] }
        for k in range(3) {
            i = 0
            q = p
            while i < 3 {
                total = total + i
                tag = tag + "y"
                q = p
                w = i * 2
                i = i + 1
            }
            seen.append([peek(), look(), i])
            if k == 1 { p = P(-1) }
        }
        [total, tag, seen]
    """

    def test_copies_seen_from_a_function_and_from_python(self):
        look = lambda view: [view["total"], view["tag"], "w" in view, view["q"].v]  # noqa: E731
        got = [run_pipeline(self.COPIES, jit, look=look) for jit in (False, True)]
        self.assertEqual(got[1], got[0])
        self.assertEqual(got[0], [9, "x" + "y" * 9, [[[3, "xyyy", 0, 0], [3, "xyyy", False, 0], 3],
                                                    [[6, "x" + "y" * 6, 0, 0], [6, "x" + "y" * 6, False, 0], 3],
                                                    [[9, "x" + "y" * 9, -1, -1], [9, "x" + "y" * 9, False, -1], 3]]])

    def test_a_copied_name_gone_after_its_loop(self):
        src = ("peek = () => { w }\ntotal = 0\nfor k in range(3) {\n    i = 0\n    while i < 3 {\n"
               "        w = i * 2\n        total = total + w\n        i = i + 1\n    }\n    print([total, i])\n"
               "    print(peek())\n}\n")
        want = (1, "[6, 3]\n", "main.omb: NameError: name 'w' is not defined\n  1 | peek = () => { w }\n"
                "    |                ^\n")
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(src, jit=jit), want)


class RunnerTest(unittest.TestCase):
    def test_module_level_loops_jit_on_and_off(self):
        programs = {
            "escape time": ESCAPE.replace("[count, total]", "print([count, total])"),
            "rebound by a callee": REBOUND_BY_CALLEE.replace("[total, limit]", "print([total, limit])"),
            # A block's name read after its loop: the same error, JIT or not.
            "block name after its loop": ESCAPE.replace("[count, total]", "print(count)\nprint(t)"),
        }
        for name, src in programs.items():
            with self.subTest(name):
                outs = [run_file(src, jit=jit) for jit in (False, True)]
                self.assertEqual(outs[1], outs[0])
                if name == "block name after its loop":
                    self.assertNotEqual(outs[0][0], 0)
                    self.assertIn("t", outs[0][2])
                else:
                    self.assertEqual(outs[0][0], 0, outs[0][2])


if __name__ == "__main__":
    unittest.main()
