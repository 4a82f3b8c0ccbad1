"""The governing rule of the trace JIT: every program gives what the
interpreter gives, with the JIT off, at thresholds 1 and 100, and warm-started
from the cache files of an earlier process; damaged cache files change
nothing."""
import glob
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
import unittest.mock

import ombrel._engine as e

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.dirname(os.path.abspath(__file__))

RUNNER = textwrap.dedent("""
    import sys
    import ombrel._engine as e
    path, jit, threshold = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
    p = e.Pipeline()
    p.set_jit_threshold(threshold)
    p.set_jit_enabled(jit)
    p.set_source_path(path)
    try:
        r = p.execute(open(path, encoding="utf-8").read())
        print("result:", repr(r))
    except BaseException as ex:
        print("error:", type(ex).__name__, ex)
    plain = (int, float, str, bool, type(None), list, tuple, dict)
    print("globals:", sorted((k, repr(v)) for k, v in p.globals().items() if isinstance(v, plain)))
""")


def programs():
    found = sorted(glob.glob(os.path.join(ROOT, "examples", "*.omb")))
    found += sorted(glob.glob(os.path.join(ROOT, "bench", "programs", "*.omb")))
    found += sorted(glob.glob(os.path.join(HERE, "jit_programs", "*.omb")))
    return found


def run(path, cache, jit, threshold):
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    proc = subprocess.run([sys.executable, "-c", RUNNER, path, "1" if jit else "0", str(threshold)],
                          capture_output=True, text=True, timeout=120, env=env, cwd=os.path.dirname(path))
    return proc.returncode, proc.stdout, proc.stderr


class GoverningRuleTest(unittest.TestCase):
    def test_every_program_runs_the_same(self):
        for path in programs():
            with self.subTest(os.path.basename(path)), tempfile.TemporaryDirectory() as cache:
                expected = run(path, cache, False, 100)
                self.assertEqual(run(path, cache, True, 1), expected)
                self.assertEqual(run(path, cache, True, 100), expected)
                self.assertEqual(run(path, cache, True, 1), expected)  # warm: from the files just written

    def test_damaged_cache_files_change_nothing(self):
        path = os.path.join(HERE, "jit_programs", "loops.omb")
        with tempfile.TemporaryDirectory() as cache:
            expected = run(path, cache, False, 100)
            self.assertEqual(run(path, cache, True, 1), expected)
            files = sorted(glob.glob(os.path.join(cache, "ombrel", "jit_*")))
            self.assertTrue(any(os.path.basename(f).startswith("jit_v103_") for f in files), files)
            self.assertTrue(any(os.path.basename(f).startswith("jit_nv103_") for f in files), files)

            def rewrite(change):
                for f in files:
                    with open(f, "rb") as fh:
                        data = fh.read()
                    with open(f, "wb") as fh:
                        fh.write(change(data))
                self.assertEqual(run(path, cache, True, 1), expected)

            rewrite(lambda d: bytes(b ^ 0x10 if i % 7 == 3 else b for i, b in enumerate(d)))  # bits flipped
            rewrite(lambda d: d[: len(d) // 2])  # truncated
            rewrite(lambda d: os.urandom(64))  # garbage

        # A cache directory that cannot be made is only a miss.
        with tempfile.NamedTemporaryFile() as not_a_dir:
            self.assertEqual(run(path, not_a_dir.name, True, 1)[1], expected[1])


class JitSwitchTest(unittest.TestCase):
    def setUp(self):
        self.cache = tempfile.TemporaryDirectory()
        self.env = unittest.mock.patch.dict(os.environ, {"XDG_CACHE_HOME": self.cache.name})
        self.env.start()

    def tearDown(self):
        self.env.stop()
        self.cache.cleanup()

    LOOP = "f = (n) => { s = 0\n for i in range(n) { s = s + i }\n s }\nf(1000)"

    def test_vm_stats(self):
        vm = e.VM()
        zeros = {"total_loops_tracked": 0, "hot_loops": 0, "tracing_loops": 0, "compiled_loops": 0,
                 "cached_traces": 0}
        self.assertEqual(vm.get_jit_stats(), zeros)
        vm.enable_jit_with_threshold(2)
        self.assertTrue(vm.is_jit_enabled())
        stats = vm.get_jit_stats()
        self.assertEqual(list(stats.items()), list(zeros.items()))
        p = e.Pipeline()
        p.set_jit_threshold(1)
        p.set_jit_enabled(True)
        p.execute(self.LOOP)
        self.assertEqual(vm.get_jit_stats()["cached_traces"], 1)  # the pipeline's loop, in the same directory
        vm.disable_jit()
        self.assertFalse(vm.is_jit_enabled())
        self.assertEqual(vm.get_jit_stats(), zeros)

    def test_pipeline_switch_acts_at_once_and_across_reset(self):
        p = e.Pipeline()
        self.assertEqual(p.execute(self.LOOP), 499500)
        p.set_jit_threshold(1)
        p.set_jit_enabled(True)
        self.assertEqual(p.execute(self.LOOP), 499500)
        p.set_jit_enabled(False)
        self.assertEqual(p.execute(self.LOOP), 499500)
        p.set_jit_enabled(True)
        p.reset()
        self.assertEqual(p.execute(self.LOOP), 499500)

    def test_module_loops_and_scope_reads_compile(self):
        cases = [
            ("s = 0\nfor i in range(300) { s = s + i }\ns", 44850),
            ("a = 0\nwhile a < 300 { a = a + 2 }\na", 300),
            ("k = 3\nf = () => { t = 0\n for i in range(300) { t = t + k }\n t }\nf()", 900),
        ]
        for src, want in cases:
            with self.subTest(src):
                vm = e.VM()
                vm.enable_jit_with_threshold(2)
                self.assertEqual(vm.compile_and_run(e.TreeSitterParser().parse(src, 1)), want)
                self.assertEqual(vm.get_jit_stats()["compiled_loops"], 1)

    def test_code_generator_loads_with_the_first_trace(self):
        # Loading LLVM is most of what loading the engine would cost; a program that compiles nothing never pays it.
        probe = textwrap.dedent("""
            import ombrel._engine as e
            def llvm():
                return any("libLLVM" in line for line in open("/proc/self/maps"))
            before = llvm()
            p = e.Pipeline()
            p.execute("s = 0\\nfor i in range(10) { s = s + i }\\ns")
            plain = llvm()
            vm = e.VM()
            vm.enable_jit_with_threshold(2)
            vm.compile_and_run(e.TreeSitterParser().parse("s = 0\\nfor i in range(300) { s = s + i }\\ns", 1))
            print(before, plain, llvm(), vm.get_jit_stats()["compiled_loops"])
        """)
        with tempfile.TemporaryDirectory() as cache:
            out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120,
                                 env=dict(os.environ, XDG_CACHE_HOME=cache))
        self.assertEqual(out.stdout.split(), ["False", "False", "True", "1"], out.stderr)

    def test_interrupt_ends_a_compiled_endless_loop(self):
        import _thread
        import threading
        p = e.Pipeline()
        p.set_jit_threshold(1)
        p.set_jit_enabled(True)
        timer = threading.Timer(0.5, _thread.interrupt_main)
        timer.start()
        try:
            with self.assertRaises(BaseException) as caught:
                p.execute("f = () => { s = 0\n for i in range(1, 2**45) { s = (s + i) % 1000 }\n s }\nf()")
        finally:
            timer.cancel()
        ex = caught.exception
        self.assertTrue(isinstance(ex, KeyboardInterrupt) or "KeyboardInterrupt" in str(ex), repr(ex))


if __name__ == "__main__":
    unittest.main()
