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
            # A function that only computes is pure: its body takes the call's place.
            ("sq = (x) => { x * x }\nf = () => { t = 0\n for i in range(300) { t = t + sq(i) }\n t }\nf()", 8955050),
        ]
        for src, want in cases:
            with self.subTest(src):
                vm = e.VM()
                vm.enable_jit_with_threshold(2)
                self.assertEqual(vm.compile_and_run(e.TreeSitterParser().parse(src, 1)), want)
                self.assertEqual(vm.get_jit_stats()["compiled_loops"], 1)

    def test_code_generator_loads_with_the_first_trace(self):
        # Loading LLVM (linked into the code generator's library) is most of what loading the engine would cost; a
        # program that compiles nothing never pays it.
        probe = textwrap.dedent("""
            import ombrel._engine as e
            def llvm():
                return any("libombrel_codegen" in line or "libLLVM" in line for line in open("/proc/self/maps"))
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

    def test_warm_start_runs_stored_machine_code_without_the_code_generator(self):
        probe = textwrap.dedent("""
            import ombrel._engine as e
            vm = e.VM()
            vm.enable_jit_with_threshold(2)
            src = "f = (n) => { s = 0.5\\n for i in range(n) { s = s + i * 1.5 % 7.25 }\\n s }\\nf(300)"
            # float % calls libm: the image binds it by index
            r = vm.compile_and_run(e.TreeSitterParser().parse(src, 1))
            loaded = any("libombrel_codegen" in line for line in open("/proc/self/maps"))
            print(r, loaded, vm.get_jit_stats()["compiled_loops"])
        """)
        with tempfile.TemporaryDirectory() as cache:
            outs = [subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120,
                                   env=dict(os.environ, XDG_CACHE_HOME=cache)) for _ in range(2)]
        self.assertEqual([o.stdout.split() for o in outs], [["1046.75", "True", "1"], ["1046.75", "False", "1"]],
                         [o.stderr for o in outs])

    def test_warm_start_runs_a_stored_function_body_without_the_code_generator(self):
        # A recursion with one self call (a chain: nothing memoised) through
        # the function's handle; a tree of calls memoises with this
        # process's own keys, so its code is compiled again each process.
        probe = textwrap.dedent("""
            import sys
            import ombrel._engine as e
            vm = e.VM()
            vm.enable_jit_with_threshold(3)
            r = vm.compile_and_run(e.TreeSitterParser().parse(sys.argv[1], 1))
            print(r, any("libombrel_codegen" in line for line in open("/proc/self/maps")))
        """)
        cases = {
            "chain": ("down = (n) => { if n == 0 { return 0.5 }\n 1.5 + down(n - 1) }\n[down(300), down(40)]",
                      "[450.5, 60.5]", ["True", "False"]),
            "tree": ("fib = (n) => { if n < 2 { return n }\n fib(n - 1) + fib(n - 2) }\nfib(18)", "2584",
                     ["True", "True"]),
        }
        for name, (src, want, loaded) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as cache:
                outs = [subprocess.run([sys.executable, "-c", probe, src], capture_output=True, text=True,
                                       timeout=120, env=dict(os.environ, XDG_CACHE_HOME=cache)) for _ in range(2)]
                self.assertEqual([o.stdout.strip().rsplit(" ", 1) for o in outs],
                                 [[want, loaded[0]], [want, loaded[1]]], [o.stderr for o in outs])

    def test_a_hot_function_with_nothing_stored_waits_for_a_run_long_enough_to_pay(self):
        # At the default threshold a body with no stored image is compiled
        # only once the run has gone on a while: a short run never loads the
        # code generator, a long one compiles and stores the image, which a
        # later short run of the same code maps without it.
        probe = textwrap.dedent("""
            import sys
            import ombrel._engine as e
            vm = e.VM()
            if sys.argv[2] == "jit":
                vm.enable_jit()
            r = vm.compile_and_run(e.TreeSitterParser().parse(sys.argv[1], 1))
            print(r, any("libombrel_codegen" in line for line in open("/proc/self/maps")))
        """)
        src = ("down = (n) => { if n == 0 { return 0 }\n 1 + down(n - 1) }\n"
               "run = (k) => { t = 0\n for r in range(k) { t = t + down(300) }\n t }\nrun(ROUNDS)")
        with tempfile.TemporaryDirectory() as cache:
            def run(rounds, mode="jit"):
                o = subprocess.run([sys.executable, "-c", probe, src.replace("ROUNDS", str(rounds)), mode], capture_output=True,
                                   text=True, timeout=120, env=dict(os.environ, XDG_CACHE_HOME=cache))
                return o.stdout.split() or [o.stderr]
            self.assertEqual(run(20), ["6000", "False"])
            self.assertEqual(run(20), ["6000", "False"])
            self.assertEqual(run(2000, "off"), ["600000", "False"])
            self.assertEqual(run(2000), ["600000", "True"])
            self.assertEqual(run(20), ["6000", "False"])

    def _assert_ctrl_c_ends(self, p, source):
        """A simulated Ctrl-C half a second in ends `source`, compiled at once."""
        import _thread
        import threading
        p.set_jit_threshold(1)
        p.set_jit_enabled(True)
        timer = threading.Timer(0.5, _thread.interrupt_main)
        timer.start()
        try:
            with self.assertRaises(BaseException) as caught:
                p.execute(source)
        finally:
            timer.cancel()
        ex = caught.exception
        self.assertTrue(isinstance(ex, KeyboardInterrupt) or "KeyboardInterrupt" in str(ex), repr(ex))

    def test_interrupt_ends_a_compiled_endless_loop(self):
        self._assert_ctrl_c_ends(e.Pipeline(),
                                 "f = () => { s = 0\n for i in range(1, 2**45) { s = (s + i) % 1000 }\n s }\nf()")

    def test_interrupt_ends_a_compiled_endless_tail_recursion(self):
        p = e.Pipeline()
        self._assert_ctrl_c_ends(p, "spin = (n, k) => { spin(n + 1, k) }\nspin(0, 1)")
        # The pipeline goes on: the compiled body still gives right results.
        self.assertEqual(p.execute("c = (n, a) => { if n == 0 { a } else { c(n - 1, a + n) } }\nc(100000, 0)"),
                         5000050000)


# Loops in assembly, summing i for i below 10 into local 1 (`t`). `cb` runs
# once, at i = 1: it runs the same code on a second VM, whose compiled loop
# lands in the shared cache between the first VM's first arrival and the
# loop getting hot there.
LOOP_SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {here!r})
    from vm_asm import E, asm
    body, trace = {body!r}, {trace}
    calls = []
    def cb():
        calls.append(1)
        if len(calls) == 1:
            inner = E.VM()
            inner.enable_jit_with_threshold(3)
            inner.execute(code)
    code = asm(body, consts=(0, 10, 1, cb, True, 2), varnames=("i", "t", "stop", "s"))
    vm = E.VM()
    vm.enable_jit_with_threshold(3)
    vm.set_trace(trace)
    print(repr(vm.execute(code)))
""")

WHILE_CALLING_CB = """
    LoadConst 0
    StoreLocal 0
    LoadConst 0
    StoreLocal 1
top:
    LoadLocal 0
    LoadConst 1
    Lt
    JumpIfFalse @done
    LoadLocal 0
    LoadConst 2
    Eq
    JumpIfFalse @body
    LoadConst 3
    Call 0
    PopTop
body:
    LoadLocal 1
    LoadLocal 0
    Add
    StoreLocal 1
    LoadLocal 0
    LoadConst 2
    Add
    StoreLocal 0
    Jump @top
done:
    LoadLocal 1
    Return
"""


def range_loop(body, step=True):
    """A range loop over local 0 up to local 2, with its test at 6; without
    `step` the body counts i itself and branches back to the test."""
    if not step:
        body += "\nLoadLocal 0\nLoadConst 2\nAdd\nStoreLocal 0\nLoadConst 4\nJumpIfTrue 6"
    else:
        body += "\nForRangeStep 0x00010006"
    lines = body.strip().splitlines()
    exit_offset = sum(not l.endswith(":") for l in lines) + 1
    return "\n".join(["LoadConst 0", "StoreLocal 0", "LoadConst 1", "StoreLocal 2", "LoadConst 0",
                      "StoreLocal 1", f"ForRangeInt 0x{(2 << 16) | exit_offset:08x}", *lines,
                      "LoadLocal 1", "Return"])


ADD_I = "LoadLocal 1\nLoadLocal 0\nAdd\nStoreLocal 1"
CALL_CB_AT_1 = "LoadLocal 0\nLoadConst 2\nEq\nJumpIfFalse @body\nLoadConst 3\nCall 0\nPopTop\nbody:\n" + ADD_I
# Loading a local that holds no number keeps a trace interpreted.
LOAD_NON_NUMBER = "LoadConst 3\nStoreLocal 3\nLoadLocal 3\nPopTop\n" + ADD_I


class NamesFromPythonTest(unittest.TestCase):
    """Compiled code keeps what it holds of the values a program's names give
    alive while it can use them, however the names reach the VM: a context's
    globals (a new handle at each load), the pipeline's globals, a closure
    scope or a closure that captured them; and it still checks, at each
    entry, that a name gives what it gave."""

    def setUp(self):
        self.cache = tempfile.TemporaryDirectory()
        self.env = unittest.mock.patch.dict(os.environ, {"XDG_CACHE_HOME": self.cache.name})
        self.env.start()

    def tearDown(self):
        self.env.stop()
        self.cache.cleanup()

    class Triple:
        def __call__(self, x):
            return x * 3

    NAMES = {"pyf": (lambda x: x * 2), "pyk": 7, "pyo": Triple()}
    PROGRAMS = {
        "function_calls_py": ("h = (n) => { pyf(n) + pyf(1) }\nr = []\nfor i in range(6) { r.append(h(i)) }\nr",
                              [2, 4, 6, 8, 10, 12]),
        "function_calls_object": ("h = (n) => { pyo(n) }\n[h(1), h(2), h(3), h(4)]", [3, 6, 9, 12]),
        "range_loop_calls_py": ("s = 0\nfor i in range(20) { s = s + pyf(i) }\ns", 380),
        "while_loop_reads_py": ("s = 0\ni = 0\nwhile i < 20 { s = s + pyk + pyf(i)\n i = i + 1 }\ns", 520),
        "recursion_reads_py": ("f = (n) => { if n < 1 { pyk } else { f(n - 1) + 1 } }\n[f(3), f(4), f(5), f(6)]",
                               [10, 11, 12, 13]),
        "pure_callee_beside_py": ("sq = (x) => { x * x }\nh = (n) => { sq(n) + pyk }\n"
                                  "r = []\nfor i in range(6) { r.append(h(i)) }\nr", [7, 8, 11, 16, 23, 32]),
        "name_rebound_after_compiling": ("h = (n) => { pyf(n) }\na = [h(1), h(2), h(3)]\n"
                                         "pyf = (x) => { x + 100 }\n[a, h(1), h(2), h(3)]", [[2, 4, 6], 101, 102, 103]),
    }

    def context_globals(self, src, threshold):
        p = e.Pipeline()
        p.prepare(src)
        vm = e.VM()
        context = e.ContextBase()
        context.globals = dict(self.NAMES)
        vm.set_context(context)
        if threshold:
            vm.enable_jit_with_threshold(threshold)
        return vm.execute(e.Compiler().compile(p.prepared_ir_to_op()))

    def closure_scope(self, src, threshold):
        p = e.Pipeline()
        p.prepare(src)
        vm = e.VM()
        if threshold:
            vm.enable_jit_with_threshold(threshold)
        return vm.execute(e.Compiler().compile(p.prepared_ir_to_op()), closure_scope=e.ClosureScope(dict(self.NAMES)))

    def pipeline_set_global(self, src, threshold):
        p = e.Pipeline()
        for name, value in self.NAMES.items():
            p.set_global(name, value)
        p.set_jit_enabled(bool(threshold))
        if threshold:
            p.set_jit_threshold(threshold)
        return p.execute(src)

    def captured_by_a_closure(self, src, threshold):
        p = e.Pipeline()
        p.inject_globals({"given_" + name: value for name, value in self.NAMES.items()})
        p.set_jit_enabled(bool(threshold))
        if threshold:
            p.set_jit_threshold(threshold)
        body = "\n ".join(src.split("\n"))
        return p.execute(f"make = (pyf, pyk, pyo) => {{\n {body}\n}}\nmake(given_pyf, given_pyk, given_pyo)")

    def test_every_way_at_thresholds_one_and_two(self):
        for way in (self.context_globals, self.closure_scope, self.pipeline_set_global, self.captured_by_a_closure):
            for name, (src, expected) in self.PROGRAMS.items():
                for threshold in (None, 1, 2):
                    with self.subTest(way=way.__name__, program=name, threshold=threshold):
                        self.assertEqual(way(src, threshold), expected)


class LoopLinesTest(unittest.TestCase):
    def run_loop(self, body, trace=True):
        src = LOOP_SCRIPT.format(here=HERE, body=body, trace=trace)
        with tempfile.TemporaryDirectory() as cache:
            proc = subprocess.run([sys.executable, "-c", src], capture_output=True, text=True, timeout=60,
                                  env=dict(os.environ, XDG_CACHE_HOME=cache))
        self.assertEqual(proc.stdout.strip(), "45", proc.stderr)
        return [l for l in proc.stderr.splitlines() if l.startswith("[JIT]")]

    def test_loops_hot_after_another_vm_compiled_them_come_from_the_cache(self):
        cases = [
            (WHILE_CALLING_CB, "[JIT] While loop at offset 4 compiled from cache"),
            (range_loop(CALL_CB_AT_1), "[JIT] ForRange loop at 6 compiled from cache"),
        ]
        for body, line in cases:
            with self.subTest(line):
                lines = self.run_loop(body)
                self.assertIn(line, lines)
                self.assertFalse([l for l in lines if any(w in l for w in ("Warm-start", "Started", "Hot loop"))],
                                 lines)
                self.assertTrue(any(l.startswith("[JIT] Executed compiled trace") for l in lines), lines)

    def test_a_range_loop_closed_at_its_test_lists_its_trace(self):
        lines = self.run_loop(range_loop(ADD_I, step=False))
        start = lines.index("[JIT] Trace recorded: 25 ops, 1 iterations, int_only=true")
        ops = lines[start + 1:start + 26]
        self.assertEqual(ops[:3], ["[JIT]   op[0]: GuardInt(0)", "[JIT]   op[1]: GuardInt(2)",
                                   "[JIT]   op[2]: LoadLocal(0)"])
        # The branch back to the test: a jump past it for the truth it did not have.
        self.assertEqual(ops[18], "[JIT]   op[18]: JumpIfFalse(17)")
        self.assertEqual(ops[-1], "[JIT]   op[24]: LoopBack")
        self.assertEqual(lines[start + 26], "[JIT] Trace compiled!")

    def test_a_range_loop_with_a_fallback_closed_at_its_test_is_refused(self):
        lines = self.run_loop(range_loop(LOAD_NON_NUMBER, step=False))
        recorded = [l for l in lines if l.startswith("[JIT] Trace recorded:")]
        self.assertEqual(len(recorded), 1, lines)
        self.assertTrue(recorded[0].endswith(", int_only=false"), recorded)
        self.assertTrue(any(l.startswith("[JIT]   op[") and "Fallback(LoadLocal" in l for l in lines), lines)
        self.assertIn("[JIT] Trace has fallbacks, not compilable", lines)
        self.assertFalse([l for l in lines if "compiled" in l.lower() and "not compilable" not in l], lines)

    def test_a_range_loop_closed_at_its_step_lists_no_operations(self):
        lines = self.run_loop(range_loop(LOAD_NON_NUMBER))
        self.assertFalse([l for l in lines if "op[" in l or "fallbacks" in l], lines)
        self.assertEqual(self.run_loop(range_loop(ADD_I, step=False), trace=False), [])


if __name__ == "__main__":
    unittest.main()


TRACED = textwrap.dedent("""
    import sys
    import ombrel._engine as e
    vm = e.VM()
    vm.enable_jit_with_threshold(int(sys.argv[2]))
    vm.set_trace(True)
    print(repr(vm.compile_and_run(e.TreeSitterParser().parse(sys.argv[1], 1))))
""")


class NamedFunctionTest(unittest.TestCase):
    def run_traced(self, src, threshold=3):
        with tempfile.TemporaryDirectory() as cache:
            proc = subprocess.run([sys.executable, "-c", TRACED, src, str(threshold)], capture_output=True, text=True,
                                  timeout=60, env=dict(os.environ, XDG_CACHE_HOME=cache))
        return proc.stdout.strip(), [l for l in proc.stderr.splitlines() if l.startswith("[JIT]")]

    def test_recursive_functions_called_by_name_run_compiled(self):
        fib = "fib = (n) => { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }\n"
        out, lines = self.run_traced(fib + "[fib(20), fib(30), fib(2)]")
        self.assertEqual(out, "[6765, 832040, 1]")
        self.assertTrue(any(l.startswith("[JIT] Function compiled successfully: fn_") and "/body" in l for l in lines),
                        lines)
        # fib(30) and fib(2) from the top, beside calls inside the interpreted part of fib(20).
        self.assertGreaterEqual(sum(l.startswith("[JIT] Called compiled function: fn_") for l in lines), 3, lines)
        # Another function behind the name: the compiled body is not entered.
        out, lines = self.run_traced(fib + "a = fib(20)\nkeep = fib\nfib = (n) => { 0 - n }\n[a, keep(20), fib(3)]")
        self.assertEqual(out, "[6765, 6765, -3]")

    def test_a_compile_that_waited_serves_the_recursion_that_waited_for_it(self):
        # At the default threshold a function found hot waits some polls for
        # its compile, its calls uncounted meanwhile; the one outermost call
        # running all along then enters the compiled body from its own levels.
        fib = "fib = (n) => { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }\n"
        out, lines = self.run_traced(fib + "fib(27)", threshold=100)
        self.assertEqual(out, "196418")
        self.assertIn("[JIT] Function 'fib' waits for its compile", lines)
        self.assertGreater(sum(l.startswith("[JIT] Called compiled function: fn_") for l in lines), 5, lines)

    def test_a_body_ending_an_if_statement_compiles_whole(self):
        # `if ... { return ... }` as a statement leaves a nil the next
        # instruction drops: a chain of calls and a tree of them both compile.
        cases = {
            "chain": ("down = (n) => {\n if n == 0 { return 0 }\n 1 + down(n - 1)\n}\n[down(300), down(2)]",
                      "[300, 2]"),
            "tree": ("fib = (n) => {\n if n < 2 { return n }\n fib(n - 1) + fib(n - 2)\n}\n[fib(20), fib(25)]",
                     "[6765, 75025]"),
        }
        for name, (src, want) in cases.items():
            with self.subTest(name):
                out, lines = self.run_traced(src)
                self.assertEqual(out, want)
                self.assertTrue(any(l.startswith("[JIT] Function compiled successfully: fn_") for l in lines), lines)
                self.assertTrue(any(l.startswith("[JIT] Called compiled function: fn_") for l in lines), lines)

    def test_a_recursion_deeper_than_compiled_code_goes_is_given_up(self):
        # Found hot 99 calls deep in its own recursion, the function waits
        # for the next call from outside: 500 levels compile, 12,000 (past
        # the compiled code's own depth) stay on the interpreter's path. One
        # compiled at a shallow depth and then called deeper gives the call
        # back from every level, runs it interpreted and gives up.
        down = "down = (n) => {\n if n == 0 { return 0 }\n 1 + down(n - 1)\n}\n"
        cases = {
            "held, then compiled": ("[down(500), down(500), down(500)]", "[500, 500, 500]", True),
            "held, then given up": ("[down(12000), down(12000), down(300)]", "[12000, 12000, 300]", False),
            "compiled, then too deep": ("s = 0\nfor i in range(5) { s = s + down(40) }\n[s, down(12000), down(12000), down(7)]",
                                        "[200, 12000, 12000, 7]", True),
        }
        for name, (tail, want, compiles) in cases.items():
            with self.subTest(name):
                # Not the default threshold: that one also waits for a run long enough to pay for the compile.
                out, lines = self.run_traced(down + tail, threshold=99)
                self.assertEqual(out, want)
                compiled = any(l.startswith("[JIT] Function compiled successfully: fn_") for l in lines)
                self.assertEqual(compiled, compiles, lines)
                called = [l for l in lines if l.startswith("[JIT] Called compiled function: fn_")]
                if name == "held, then compiled":
                    # The second call's own runs interpreted, its inner ones compiled; then the third.
                    self.assertEqual(len(called), 2, lines)
                if name == "compiled, then too deep":
                    # Two descents past the depth (half the entries), then the plain path.
                    self.assertEqual(sum("Guard failure in compiled function" in l for l in lines), 2, lines)
                    self.assertIn("Guard failure", lines[-1])

    def test_a_loop_leaving_its_compiled_code_at_once_goes_back_to_the_interpreter(self):
        # Every other iteration takes the branch the trace did not record
        # (each side branches again, so neither is compiled in advance): each
        # entry runs one lap, then its side exit and an interpreted one.
        # A while loop's laps are told by the local it steps by a constant.
        body = "if i % {k} == {r} {{ if i > 0 {{ s = s + 3 }} }} else {{ if i >= 0 {{ s = s + 1 }} }}"
        loops = {
            "range": "w = (n) => {{ s = 0\n for i in range(n) {{ " + body + " }}\n s }}\n",
            "while": "w = (n) => {{ s = 0\n i = 0\n while i < n {{ " + body + "\n i = i + 1 }}\n s }}\n",
        }
        for kind, loop in loops.items():
            with self.subTest(kind):
                out, lines = self.run_traced(loop.format(k=2, r=1) + "[w(20000), w(50)]")
                self.assertEqual(out, "[40000, 100]")
                entries = sum("Executed compiled trace" in l for l in lines)
                if kind == "while":
                    # A while loop records the lap it left and joins it to its
                    # trace: both branches then run compiled.
                    self.assertTrue(any("trace extended" in l for l in lines), lines[-5:])
                    self.assertLess(entries, 10, lines[-5:])
                    self.assertFalse([l for l in lines if "too often" in l], lines[-5:])
                    continue
                # Given up after 64 entries (an entry that ran no lap is not reported).
                self.assertTrue(60 <= entries <= 64, (entries, lines[-5:]))
                self.assertEqual(sum("leaves its compiled code too often" in l for l in lines), 1, lines[-5:])
                # A long loop with a rare exit keeps its compiled code.
                out, lines = self.run_traced(loop.format(k=500, r=7) + "w(100000)")
                self.assertEqual(out, str(100000 + 2 * 200))
                self.assertFalse([l for l in lines if "too often" in l], lines[-5:])

    def test_a_path_first_taken_after_many_polls_is_still_joined(self):
        # The compiled loop hands back every 65,536 laps or so; the laps
        # recorded then add nothing and leave the joins for the branch that
        # turns at the 700,000th (its side branches again, so it is joined
        # only once a lap takes it).
        loop = ("w = (n) => { s = 0\n i = 0\n while i < n { if i > 700000 { if i % 2 == 0 { s = s + 2 } else"
                " { s = s + 3 } } else { s = s + 1 }\n i = i + 1 }\n s }\nw(800000)")
        out, lines = self.run_traced(loop)
        self.assertEqual(out, "949999")
        self.assertTrue(any("trace extended" in l for l in lines), lines[-5:])
        self.assertFalse([l for l in lines if "too often" in l], lines[-5:])

    def test_a_side_running_straight_to_the_back_edge_compiles_before_a_lap_takes_it(self):
        # No lap takes `hits = hits + 1` while the loop is recorded: it is
        # compiled with the first trace, so the loop never leaves its code
        # and is compiled once.
        loops = {
            "while": "w = (n) => { hits = 0\n i = 0\n while i < n { if i % 97 == 96 { hits = hits + 1 }\n i = i + 1 }\n"
                     " [hits, i] }\nw(1000)",
            "range": "w = (n) => { hits = 0\n for i in range(n) { if i % 97 == 96 { hits = hits + 1 } }\n"
                     " [hits, n] }\nw(1000)",
            "module level": "hits = 0\ni = 0\nwhile i < 1000 { if i % 97 == 96 { hits = hits + 1 }\n i = i + 1 }\n"
                            "[hits, i]",
        }
        for kind, loop in loops.items():
            with self.subTest(kind):
                out, lines = self.run_traced(loop)
                self.assertEqual(out, "[10, 1000]")
                self.assertEqual(sum("untaken branch sides" in l for l in lines), 1, lines)
                self.assertEqual(sum("compiled!" in l or "compiled successfully" in l for l in lines), 1, lines)
                self.assertFalse([l for l in lines if "extended" in l], lines)
                self.assertEqual(sum("Executed compiled trace" in l for l in lines), 1, lines)

    def test_bodies_the_jit_cannot_compile_are_left_alone(self):
        src = "f = (n) => { if n < 1 { [n] } else { f(n - 1) } }\nt = 0\nfor i in range(50) { t = t + f(i)[0] }\nt"
        out, lines = self.run_traced(src)
        self.assertEqual(out, "0")
        failed = [l for l in lines if l.startswith("[JIT] Function compilation failed: ")]
        self.assertEqual(len(failed), 1, lines)
        self.assertFalse([l for l in lines if "Called compiled function" in l], lines)

    def test_a_lap_calling_what_the_trace_cannot_take_ends_its_recording_at_the_call(self):
        # The callee (and the rest of the lap) run without the hook: no lap
        # is recorded past the call, and the loop is refused all the same.
        src = ("acc = []\npush = (x) => { acc.append(x)\n x }\ntotal = 0\ni = 0\n"
               "while i < 50 { total = total + push(i)\n i = i + 1 }\n[total, acc[49]]")
        out, lines = self.run_traced(src)
        self.assertEqual(out, "[1225, 49]")
        self.assertIn("[JIT] Trace has fallbacks, not compilable", lines)
        self.assertFalse([l for l in lines if "trace recorded" in l.lower() or "compiled" in l.lower()
                          and "not compilable" not in l], lines)
