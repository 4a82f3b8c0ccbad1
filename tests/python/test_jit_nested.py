"""A loop inside a hot loop runs inside the outer loop's machine code: the
outer trace takes the inner loop's back edge and its exits as branches, so
the outer loop is entered once per lap of the loop around it, not once per
inner loop. Results are the interpreter's; the trace is kept in the cache
files and a later process enters it from there."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

from runner_util import run_file

RUN = textwrap.dedent("""
    import sys
    import ombrel._engine as e
    vm = e.VM()
    if sys.argv[2] == "on":
        vm.enable_jit_with_threshold(int(sys.argv[3]) if len(sys.argv) > 3 else 2)
        vm.set_trace(True)
    print(repr(vm.compile_and_run(e.TreeSitterParser().parse(sys.argv[1], 1))))
""")

ESCAPE = """
work = (n) => {
    count = 0
    total = 0.0
    y = 0
    while y < n {
        ci = 2.0 * y / n - 1.0
        x = 0
        while x < n {
            cr = 2.0 * x / n - 1.5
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
}
work(40)
"""

# Each: a program, and whether its middle loop compiles with the inner one
# inside (None: only that it agrees).
PROGRAMS = {
    "escape time": (ESCAPE, True),
    "module level": (textwrap.dedent(ESCAPE).replace("work = (n) => {", "n = 40").replace("work(40)", "")
                     .replace("    [count, total]\n}", "[count, total]"), True),
    # Left by its test, by `break`, and by `or` either way.
    "break and or": ("""
f = (n) => {
    s = 0
    i = 0
    while i < n {
        j = 0
        while j < 30 or s % 7 == 3 {
            j = j + 1
            if j * i > 200 { break }
            s = s + j % 3
        }
        s = s + j
        i = i + 1
    }
    s
}
f(400)""", True),
    # An inner loop turning an integer into a float after some laps: the
    # outer lap leaves at that point, and the interpreter finishes it.
    "kind changes inside": ("""
f = (n) => {
    a = 0
    i = 0
    while i < n {
        k = 0
        while k < 20 {
            if i == 150 and k == 7 { a = a + 0.5 }
            a = a + k
            k = k + 1
        }
        i = i + 1
    }
    a
}
f(300)""", None),
    # An endless-looking inner loop that runs long: compiled code gives
    # control back every so often, and the outer lap still completes.
    "long inner loop": ("""
f = (n) => {
    s = 0
    i = 0
    while i < n {
        j = 0
        while j < 70000 { j = j + 1 }
        s = s + j
        i = i + 1
    }
    s
}
f(6)""", None),
}


def run(src, jit, cache, threshold=2):
    p = subprocess.run([sys.executable, "-c", RUN, textwrap.dedent(src), "on" if jit else "off", str(threshold)],
                       capture_output=True, text=True, timeout=120, env=dict(os.environ, XDG_CACHE_HOME=cache))
    assert p.returncode == 0, p.stderr[-3000:]
    return p.stdout, [l for l in p.stderr.splitlines() if l.startswith("[JIT]")]


def entries(lines):
    return sum("Executed compiled trace for while loop" in l for l in lines)


class NestedLoopsTest(unittest.TestCase):
    def test_outer_loops_hold_their_inner_loops_and_agree(self):
        for name, (src, nested) in PROGRAMS.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as cache:
                want, _ = run(src, False, cache)
                got, lines = run(src, True, cache)
                self.assertEqual(got, want)
                if nested is None:
                    continue
                # Entered per lap of the loop around (40 or 1), not per
                # inner loop run (1,600 or 400).
                self.assertLess(entries(lines), 100, lines[-20:])

    def test_a_later_process_enters_the_nested_trace_from_the_cache(self):
        with tempfile.TemporaryDirectory() as cache:
            want, _ = run(ESCAPE, False, cache)
            cold, _ = run(ESCAPE, True, cache)
            warm, lines = run(ESCAPE, True, cache)
        self.assertEqual(cold, want)
        self.assertEqual(warm, want)
        loaded = [l for l in lines if "loaded from cache" in l or "compiled from cache" in l]
        self.assertGreaterEqual(len(loaded), 1, lines[:20])
        # Nothing compiled again: the middle loop comes from the cache with the inner one inside it (and the
        # outermost with both, when it was compiled).
        self.assertFalse([l for l in lines if "compiled!" in l or "extended" in l], lines[:20])
        self.assertLess(entries(lines), 100, lines[-20:])


class InnerLoopFirstTest(unittest.TestCase):
    def test_a_short_inner_loop_waits_for_the_loop_around_it(self):
        # An escape-time loop of a few laps per point (header 42) compiles
        # only inside the loop around it (23); the outermost, whose laps
        # are spent in that loop's code, stays interpreted; an inner loop
        # that runs long each time its outer loop goes round compiles on its
        # own.
        cases = [(ESCAPE.replace("work(40)", "work(150)"), {"23"}),
                 (PROGRAMS["long inner loop"][0], {"13"}),
                 (PROGRAMS["break and or"][0], {"6"})]
        for src, loops in cases:
            with self.subTest(src[:60]), tempfile.TemporaryDirectory() as cache:
                want, _ = run(src, False, cache)
                got, lines = run(src, True, cache, threshold=100)
                self.assertEqual(got, want)
                entered = {l.split(" at ")[-1] for l in lines if "Executed compiled trace for while loop" in l}
                self.assertEqual(entered, loops, lines[:20])


# Each lap of the outer loop (header 6) runs 300 laps of the middle one (13)
# in compiled code, which is nearly all of the lap's work.
LONG_MIDDLE = """
f = (n) => {
    acc = 0
    y = 0
    while y < n {
        x = 0
        while x < 300 {
            acc = acc + x % 7 + x % 5 + x % 3 + x % 11 + x % 13
            x = x + 1
        }
        y = y + 1
    }
    acc
}
f(9000)"""


class LongInnerLoopTest(unittest.TestCase):
    def test_the_loop_around_a_long_compiled_loop_waits_then_records_a_lap_or_two_of_it(self):
        # Compiling the outer loop would save only its own few instructions
        # a lap: it waits as many laps as a compile costs, then its
        # recording takes a lap or two of the middle loop and the paths the
        # others find, runs the rest unrecorded, and compiles.
        with tempfile.TemporaryDirectory() as cache:
            want, _ = run(LONG_MIDDLE, False, cache)
            got, lines = run(LONG_MIDDLE, True, cache, threshold=100)
        self.assertEqual(got, want)
        recorded = [int(l.split(": ")[1].split()[0]) for l in lines if "While loop trace recorded" in l]
        self.assertEqual(len(recorded), 2, lines[:30])
        self.assertLess(recorded[1], 1000, lines[:30])
        started = lines.index("[JIT] Started tracing while loop at offset 6")
        middle_first = [l for l in lines[:started] if l.endswith("while loop at 13")]
        self.assertGreater(len(middle_first), 8000)
        self.assertIn("[JIT] Executed compiled trace for while loop at 6", lines[started:])

    def test_a_run_shorter_than_the_wait_never_compiles_the_outer_loop(self):
        src = LONG_MIDDLE.replace("f(9000)", "f(2000)")
        with tempfile.TemporaryDirectory() as cache:
            want, _ = run(src, False, cache)
            got, lines = run(src, True, cache, threshold=100)
        self.assertEqual(got, want)
        self.assertNotIn("[JIT] Started tracing while loop at offset 6", lines)


# A middle loop long enough that the loop around it is never recorded: each
# lap of the outer loop arrives at it anew, and enters its compiled code
# from there.
ARRIVALS = {
    # Its first store holds a string at arrival; one lap takes a path the
    # trace has not seen, where the local changes kind.
    "stored first": """
f = (n, m) => {
    acc = 0.0
    t = "none"
    y = 0
    while y < n {
        x = 0
        while x < m {
            t = x * 0.25
            if x == 123 and y == 7 { t = "odd" }
            acc = acc + x
            x = x + 1
        }
        y = y + 1
    }
    [acc, t]
}
f(30, 400)""",
    # Some arrivals run no lap at all.
    "empty runs": """
f = (n) => {
    acc = 0
    y = 0
    while y < n {
        x = 0
        lim = if y % 3 == 0 { 0 } else { 500 }
        while x < lim {
            acc = acc + x * y
            x = x + 1
        }
        y = y + 1
    }
    acc
}
f(30)""",
}


class ArrivalTest(unittest.TestCase):
    def test_a_compiled_loop_is_entered_on_arrival_and_agrees(self):
        programs = dict(ARRIVALS)
        programs["module level"] = textwrap.dedent(ARRIVALS["empty runs"]).replace("f = (n) => {", "n = 30") \
            .replace("f(30)", "").replace("    acc\n}", "acc")
        for name, src in programs.items():
            for threshold in (2, 100):
                with self.subTest(name, threshold=threshold), tempfile.TemporaryDirectory() as cache:
                    want, _ = run(src, False, cache)
                    got, _ = run(src, True, cache, threshold=threshold)
                    self.assertEqual(got, want)

    def test_the_first_lap_is_not_interpreted_once_the_loop_has_code(self):
        # 300 arrivals at a middle loop of 300 laps: interpreting the first
        # lap of each (and the inner loop in it) would be some 98,000
        # instructions; entering at once leaves about 26,000, and recording
        # the middle loop as soon as the inner one is hot about 14,500.
        src = textwrap.dedent(ESCAPE.replace("work(40)", "work(300)"))
        with tempfile.TemporaryDirectory() as cache:
            p = subprocess.run([sys.executable, "-c", RUN, src, "on", "100"], capture_output=True, text=True,
                               timeout=120, env=dict(os.environ, XDG_CACHE_HOME=cache))
            want, _ = run(src, False, cache)
        self.assertEqual(p.stdout, want)
        interpreted = sum(l.startswith("[TRACE]") for l in p.stderr.splitlines())
        self.assertLess(interpreted, 20_000)


class RunnerTest(unittest.TestCase):
    def test_jit_on_and_off_give_the_same_output(self):
        src = textwrap.dedent(ESCAPE).replace("work(40)", "print(work(40))\nprint(work(int(\"x\")))")
        outs = [run_file(src, jit=jit) for jit in (False, True)]
        self.assertNotEqual(outs[0][0], 0)
        self.assertIn("[", outs[0][1])
        self.assertEqual(outs[1], outs[0])


if __name__ == "__main__":
    unittest.main()
