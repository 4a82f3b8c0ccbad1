"""The trace JIT is invisible except in time: random programs of the
generator in tests/jit_diff.py, and the programs that once gave another
answer with it on, print the same with the JIT off, on at threshold 1, and
warm from the cache files of an earlier process."""
import glob
import os
import sys
import tempfile
import textwrap
import unittest
import unittest.mock
from concurrent.futures import ThreadPoolExecutor

from runner_util import run_file
import ombrel._engine as e

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import jit_diff  # noqa: E402

# Programs the generator once found giving another answer with the JIT on
# (besides 28, 41 and 241 of the range the suite runs anyway): a slot a loop
# only stores to, lost when the loop's code was entered at its last test.
FOUND_SEEDS = [396, 401, 421, 425, 444, 620, 714, 732, 919]
# A recursive function's compiled self call passing a float where it was
# entered with an integer (odd seeds run without tail calls).
FOUND_SEEDS += [5007285, 5007391, 5008723, 5009203, 5009289, 5009433, 5009691, 5009711, 5009963, 5010265, 5010301,
                5010489, 5011005, 5011339, 9001559, 9001683, 9001779, 9002537, 9002623, 9003603, 9003745, 9003795]
# A while loop's trace joined with a lap that took the other side of an
# `if` storing a local: the slot was written back unstored.
FOUND_SEEDS += [693827315219, 693827315346, 693827317123, 693827317497, 693827317902, 693827319750]


def runner(src, jit, cache, extra_env=None):
    """The program as users run it: status, standard output and error."""
    return run_file(src, jit=jit, cache=cache, extra_env=extra_env)


class GeneratedProgramsTest(unittest.TestCase):
    def test_generated_programs_agree(self):
        seeds = list(range(300)) + FOUND_SEEDS
        batches = [seeds[i::3] for i in range(3)]
        with ThreadPoolExecutor(3) as pool:
            bad = [b for found in pool.map(jit_diff.check_batch, batches) for b in found]
        self.assertEqual([], [jit_diff.describe(*b) for b in bad])


# Results that leave the small-integer range or change type in the middle of
# a compiled iteration: each must take its way back to the interpreter.
EDGES = {
    "abs": ("ov = (b) => {\n last = 0\n for i in range(300) { last = abs(b - i) }\n last\n}\n"
            "r = 0\nfor k in range(200) { r = ov(299 - 70368744177664) }\nprint(r)\n"),
    "negation": ("ov = (b) => {\n last = 0\n for i in range(300) { last = -(b - i) }\n last\n}\n"
                 "r = 0\nfor k in range(200) { r = ov(299 - 70368744177664) }\nprint(r)\n"),
    "floor division and modulo by -1": (
        "ov = (b) => {\n q = 0\n m = 1\n for i in range(300) { q = (b - i) // (-1)\n m = (b - i) % (-1) }\n [q, m]\n}\n"
        "r = 0\nfor k in range(200) { r = ov(299 - 70368744177664) }\nprint(r)\n"),
    "shifts": ("ov = (b) => {\n x = 0\n y = 0\n for i in range(60) { x = b << i\n y = (0 - b) >> i }\n [x, y]\n}\n"
               "r = 0\nfor k in range(200) { r = ov(k + 3) }\nprint(r)\n"),
    "int and round of floats": (
        "ov = (b) => {\n x = 0\n y = 0\n for i in range(300) { x = int(b * i)\n y = round(b * i) }\n [x, y]\n}\n"
        "r = 0\nfor k in range(200) { r = ov(1e13 + 0.5) }\nprint(r)\n"
        "try { print(ov(float(\"inf\"))) } except { e: Exception => { print(\"error\", e) } }\n"),
    "min and max of mixed kinds": (
        "ov = (b) => {\n x = 0\n y = 0\n for i in range(300) { x = min(i, b)\n y = max(b, i - 290) }\n [x, y]\n}\n"
        "r = 0\nfor k in range(200) { r = ov(5.5) }\nprint(r, ov(3), ov(True))\n"),
    "big products": ("ov = (b) => {\n p = 1\n for i in range(70) { p = p * b }\n p\n}\n"
                     "r = 0\nfor k in range(50) { r = ov(3) }\nprint(r, ov(-70368744177664))\n"),
}


class OverflowAndTypeChangeTest(unittest.TestCase):
    def test_each_edge_gives_the_interpreters_answer(self):
        with tempfile.TemporaryDirectory() as cache:
            for name, src in EDGES.items():
                with self.subTest(name):
                    off = runner(src, False, cache)
                    self.assertEqual(off[0], 0, off)
                    self.assertEqual(runner(src, True, cache), off)
                    self.assertEqual(runner(src, True, cache), off)  # warm, from the files just written

    def test_self_calls_whose_arguments_change_kind(self):
        src = ("r = (n, acc) => { if n <= 0 { acc } else { r(n - 1, acc + -0.0) } }\n"
               "g = (n, x) => { if n <= 0 { x } else { g(n - 1, x > 0) } }\n"
               "h = (n, acc) => { if n <= 0 { acc } else { 1 + h(n - 1, acc * 2 + 0.5) } }\n"
               "print(r(58, -1), r(3, 2.5), r(5, 1), g(3, 5), g(0, 5), h(4, 1))\n")
        for tco in (False, True):
            with self.subTest(tco=tco):
                off, on, _ = off_and_on(src, tco=tco)
                self.assertEqual(on, off)
                self.assertEqual(off, "-1.0 2.5 1.0 True 5 27.5\n")

    def test_the_reported_abs_program(self):
        with tempfile.TemporaryDirectory() as cache:
            self.assertEqual(runner(EDGES["abs"], True, cache), (0, "70368744177664\n", ""))


LOOP = textwrap.dedent("""
    f = (n) => {
      s = 0
      for i in range(n) { s = s + i * 7 }
      s
    }
    print(f(1000))
""")


def pipeline_run(src, path, threshold=1):
    import contextlib
    import io
    out = io.StringIO()
    p = e.Pipeline()
    p.set_jit_threshold(threshold)
    p.set_jit_enabled(True)
    p.set_source_path(path)
    with contextlib.redirect_stdout(out):
        p.execute(src)
    return out.getvalue()


def off_and_on(src, tco=False):
    """What the program prints with the JIT off and at threshold 1, and the
    trace files the second run left."""
    import contextlib
    import io
    outs = []
    with tempfile.TemporaryDirectory() as cache, unittest.mock.patch.dict(os.environ, {"XDG_CACHE_HOME": cache}):
        for jit in (False, True):
            out = io.StringIO()
            p = e.Pipeline()
            p.set_tco_enabled(tco)
            p.set_jit_threshold(1)
            p.set_jit_enabled(jit)
            with contextlib.redirect_stdout(out):
                p.execute(src)
            outs.append(out.getvalue())
        files = glob.glob(os.path.join(cache, "ombrel", "jit_v103_*"))
    return outs[0], outs[1], len(files)


class LoopsThatCompileTest(unittest.TestCase):
    # Each loop records and compiles at threshold 1 (a trace file appears)
    # and prints what the interpreter prints.
    COMPILED = {
        "break and continue": "for i in range(n) {\n if i % 3 == 0 { continue }\n if i > 500 { break }\n s = s + i }",
        "a store, then a guard that fails": "for i in range(n) {\n s = s + 1\n if i > 150 { s = s + 100 } }",
        "int to float after some laps": "for i in range(n) {\n if i == 50 { s = s + 0.5 } else { s = s + 1 } }",
        "int to float, if without else": "for i in range(n) {\n if i == 50 { s = s + 0.5 }\n s = s + 1 }",
        "float modulo": "for i in range(n) { s = s + (i * 0.1) % 0.7 }",
    }

    def test_loops_compile_and_agree(self):
        for name, body in self.COMPILED.items():
            with self.subTest(name):
                src = f"f = (n) => {{\n s = 0\n t = 1\n {body}\n s\n}}\nprint(f(1000), f(3), f(0))\n"
                off, on, files = off_and_on(src)
                self.assertEqual(on, off)
                self.assertEqual(files, 1, on)

    def test_floor_division_and_a_stored_none_stay_interpreted(self):
        for body in ("s = s + (i * 1.5) // 0.3", "s = s + 1\n t = None"):
            with self.subTest(body):
                off, on, files = off_and_on(f"f = (n) => {{\n s = 0.0\n t = 1\n for i in range(n) {{ {body} }}\n"
                                            " [s, t]\n}\nprint(f(300), f(0))\n")
                self.assertEqual((on, files), (off, 0))

    def test_a_self_tail_call_runs_as_a_compiled_loop(self):
        import time
        defs = ("sumto = (n, acc) => { if n == 0 { acc } else { sumto(n - 1, acc + n) } }\n"
                "big = (n, acc) => { if n == 0 { acc } else { big(n - 1, acc * 3 + n) } }\n"
                "fl = (n, acc) => { if n == 0 { acc } else { fl(n - 1, acc + 0.5) } }\n")
        # Past the small integers, floats, mixed kinds: the interpreter's answers.
        off, on, _ = off_and_on(defs + "print(sumto(30000, 0), sumto(20000000, 70368744177000), big(200, 1) % 1000007,"
                                       " fl(1000, 0.25), sumto(5, 2.5), sumto(0, 1))\n", tco=True)
        self.assertEqual(on, off)
        times = []
        for jit in (False, True):
            p = e.Pipeline()
            p.set_tco_enabled(True)
            p.set_jit_enabled(jit)
            t = time.process_time()
            self.assertEqual(p.execute(defs + "sumto(3000000, 0)"), 4500001500000)
            times.append(time.process_time() - t)
        self.assertLess(times[1], times[0] * 0.6, times)


class DamagedTraceFileTest(unittest.TestCase):
    def test_every_one_byte_mutant_of_a_trace_file_gives_the_right_sum(self):
        with tempfile.TemporaryDirectory() as cache, unittest.mock.patch.dict(os.environ, {"XDG_CACHE_HOME": cache}):
            path = os.path.join(cache, "loop.omb")
            want = pipeline_run(LOOP, path)
            self.assertEqual(want, f"{sum(i * 7 for i in range(1000))}\n")
            [trace_file] = glob.glob(os.path.join(cache, "ombrel", "jit_v103_*"))
            with open(trace_file, "rb") as f:
                good = f.read()
            for i in range(len(good)):
                for change in (1, 0x80):
                    bad = bytearray(good)
                    bad[i] ^= change
                    with open(trace_file, "wb") as f:
                        f.write(bad)
                    for image in glob.glob(os.path.join(cache, "ombrel", "jit_nv*")):
                        os.remove(image)
                    self.assertEqual(pipeline_run(LOOP, path, threshold=100), want, (i, change))

    def test_a_sound_file_warm_starts_and_a_damaged_one_does_not(self):
        src = LOOP.replace("print(f(1000))", "f(1000)")

        def compiled_loops(threshold):
            vm = e.VM()
            vm.enable_jit_with_threshold(threshold)
            self.assertEqual(vm.compile_and_run(e.TreeSitterParser().parse(src, 1)), sum(i * 7 for i in range(1000)))
            return vm.get_jit_stats()["compiled_loops"]

        with tempfile.TemporaryDirectory() as cache, unittest.mock.patch.dict(os.environ, {"XDG_CACHE_HOME": cache}):
            self.assertEqual(compiled_loops(1), 1)
            self.assertEqual(compiled_loops(10 ** 6), 1)  # from the file alone
            [trace_file] = glob.glob(os.path.join(cache, "ombrel", "jit_v103_*"))
            with open(trace_file, "rb") as f:
                data = bytearray(f.read())
            data[-12] ^= 1
            with open(trace_file, "wb") as f:
                f.write(data)
            self.assertEqual(compiled_loops(10 ** 6), 0)

    def test_a_trace_file_names_the_build_that_wrote_it(self):
        with tempfile.TemporaryDirectory() as cache, unittest.mock.patch.dict(os.environ, {"XDG_CACHE_HOME": cache}):
            path = os.path.join(cache, "loop.omb")
            pipeline_run(LOOP, path)
            [trace_file] = glob.glob(os.path.join(cache, "ombrel", "jit_v103_*"))
            with open(trace_file, "rb") as f:
                data = f.read()
            # The version text follows the format number: the cache's version
            # and this build's hash.
            self.assertRegex(data[:32], rb"0\.1\.1\+[0-9a-f]{16}")


if __name__ == "__main__":
    unittest.main()
