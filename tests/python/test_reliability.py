"""Long runs and long chains: releases without native recursion, memory that
stays flat however much work is done. Each case runs in a child process so a
crash is a failure, not the end of the suite. `./dev test --soak` runs the
same cases at their full sizes (OMBREL_SOAK=1)."""
import glob
import os
import subprocess
import sys
import textwrap
import unittest

SOAK = os.environ.get("OMBREL_SOAK") == "1"
# The address sanitizer keeps freed memory resident for a while to catch late
# uses, so resident sizes say nothing about growth under it.
RESIDENT_SIZES_MEAN_NOTHING = unittest.skipIf("libasan" in os.environ.get("LD_PRELOAD", ""),
                                              "the sanitizer's quarantine keeps freed memory resident")


def size(ci, soak):
    return soak if SOAK else ci


def run_child(code, timeout=600, env=None):
    """Runs `code` in a fresh interpreter with the package; returns the process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)


# Each program ends by dropping the head of a chain N long, where every link
# holds the previous one through a different kind of engine object.
CHAINS = {
    "ND declarations": "f = (n, recur) => { n }\ni = 0\nwhile i < COUNT { f = ~~(f); i = i + 1 }",
    "closures": "g = 0\ni = 0\nwhile i < COUNT { g = ((h) => { () => { h } })(g); i = i + 1 }",
    "defaults": "g = 0\ni = 0\nwhile i < COUNT { g = ((h) => { (x = h) => { x } })(g); i = i + 1 }",
    "struct instances": "struct Node { next = None }\ng = None\ni = 0\nwhile i < COUNT { g = Node(g); i = i + 1 }",
    "bound methods": "struct Node { next = None\n get(self) => { self.next } }\ng = None\ni = 0\n"
                     "while i < COUNT { g = Node(g).get; i = i + 1 }",
}


class ChainReleaseTests(unittest.TestCase):
    def test_long_chains_release_without_recursion(self):
        n = size(100_000, 1_000_000)
        for kind, program in CHAINS.items():
            with self.subTest(kind):
                source = program.replace("COUNT", str(n)) + "\ng = 0\nf = 0\nprint('released')\n"
                proc = run_child(f"""
                    from ombrel._engine import Pipeline
                    Pipeline().execute({source!r})
                """)
                self.assertEqual((proc.returncode, proc.stdout.strip()), (0, "released"), proc.stderr[-2000:])

    def test_long_chain_of_code_objects(self):
        # Code objects holding code objects as constants, built through Python.
        proc = run_child(f"""
            import sys
            sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
            from vm_asm import asm
            c = asm("LoadConst 0\\nReturn", consts=(1,))
            for _ in range({size(100_000, 1_000_000)}):
                c = asm("LoadConst 0\\nReturn", consts=(c,))
            del c
            print("released")
        """)
        self.assertEqual((proc.returncode, proc.stdout.strip()), (0, "released"), proc.stderr[-2000:])


def growth_mb(program, small, large):
    """Runs `program` (COUNT replaced) at the small size, then at the large one on a
    fresh pipeline in the same child; returns how far the peak resident size rose."""
    proc = run_child(f"""
        import resource
        from ombrel._engine import Pipeline
        def run(n):
            Pipeline().execute({program!r}.replace("COUNT", str(n)))
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        before = run({small})
        print((run({large}) - before) / 1024)
    """)
    if proc.returncode != 0:
        raise AssertionError(proc.stderr[-2000:])
    return float(proc.stdout.split()[-1])


# Programs whose memory must not depend on how many iterations they run.
FLAT = {
    "caught exceptions at module level": "i = 0\nwhile i < COUNT {\n"
        " try { x = 1 / 0 } except { e: ZeroDivisionError => { y = i } }\n i = i + 1\n}",
    "caught exceptions in a function": "h = () => { i = 0\n while i < COUNT {\n"
        " try { x = 1 / 0 } except { _ => { y = i } }\n i = i + 1 } }\nh()",
    "closures made by a tail-calling function": "f = (n) => { g = () => { n }\n"
        " if n == 0 { 0 } else { f(n - 1) } }\nf(COUNT)",
    "a closure made and called on each call": "h = (n) => { g = () => { n }\n g() }\n"
        "i = 0\nwhile i < COUNT { h(i)\n i = i + 1 }",
    # Each holds the other's count through its scope.
    "local functions that call each other": "h = (n) => { a = (x) => { if x == 0 { 0 } else { b(x - 1) } }\n"
        " b = (x) => { a(x) }\n a(3) }\ni = 0\nwhile i < COUNT { h(i)\n i = i + 1 }",
    "an enum defined on each turn": "i = 0\nwhile i < COUNT { enum L { A; B }\n i = i + 1 }",
    "a struct with a method defined on each turn": "i = 0\nwhile i < COUNT { struct P { x = 0\n"
        " get(self) => { self.x } }\n i = P(i).get() + 1 }",
}


class FlatMemoryTests(unittest.TestCase):
    def check(self, programs, small, large):
        for name, program in programs.items():
            with self.subTest(name):
                self.assertLess(growth_mb(program, small, large), 4)

    @RESIDENT_SIZES_MEAN_NOTHING
    def test_memory_does_not_grow_with_iterations(self):
        self.check(FLAT, 10_000, size(200_000, 2_000_000))


# Makes 3,000 function values, enough for the function table to look for
# groups held only by each other while the functions under test live on.
CHURN = "c = 0\nwhile c < 3000 { t = ((k) => { () => { k } })(c)\n c = c + 1 }\n"

# Functions freed when nothing counts them any more must still run wherever
# something does hold them.
HELD = {
    "named function after its maker returned": ("mk = () => { fact = (n) => { if n <= 1 { 1 } else { n * fact(n - 1) } }\n"
                                                " fact }\nf = mk()\n" + CHURN + "print(f(5))", "120"),
    "nested function reaching its maker by name": ("outer = () => { g = (n) => { if n == 0 { () => { 0 } }"
                                                   " else { () => { g(n - 1)() + 1 } } }\n g(3) }\nh = outer()\n"
                                                   + CHURN + "print(h())", "3"),
    "local functions that call each other": ("mk = () => { ev = (n) => { if n == 0 { True } else { od(n - 1) } }\n"
                                             " od = (n) => { if n == 0 { False } else { ev(n - 1) } }\n ev }\n"
                                             "e = mk()\n" + CHURN + "print(e(10), e(7))", "True False"),
    "closures in a list": ("fs = []\ni = 0\nwhile i < 3 { fs.append(((k) => { () => { k * 10 } })(i))\n i = i + 1 }\n"
                           + CHURN + "print(fs[0](), fs[2]())", "0 20"),
    "closure in a struct field": ("struct Box { f = None }\nb = Box(((k) => { () => { k } })(7))\n" + CHURN
                                  + "h = b.f\nprint(h())", "7"),
    # A function's call of itself takes no count: what happens between the
    # load and the call must neither free it nor give back a count it took.
    "recursion whose arguments raise and are caught": (
        "f = (n) => { if n == 0 { 0 } else { try { f(n - 1 + 1 / 0) } except { e: ZeroDivisionError => {"
        " f(n - 1) + 1 } } } }\ni = 0\nwhile i < 500 { f(20)\n i = i + 1 }\ng = f\nf = 0\n" + CHURN
        + "print(g(30))", "30"),
    "recursion that rebinds its own name in its arguments": (
        "mk = () => { f = (n) => { if n == 0 { 0 } else { f((() => { f = (m) => { 100 }\n n - 1 })()) + 1 } }\n f }\n"
        + CHURN + "print(mk()(3), mk()(1))", "102 1"),
    # The declaration in the globals holds its lambda, whose scope holds them.
    "ND declaration kept in the globals": ("fib = ~~(n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n"
                                           + CHURN + "print(fib(25))", "75025"),
    "closures made in a function's loop": ("run = () => { acc = 0\n i = 0\n while i < 3000 { g = () => { i }\n"
                                           " acc = acc + g()\n i = i + 1 }\n acc }\nprint(run())", "4498500"),
    # A struct type replaced by a newer definition stays while anything
    # holds it: an instance, its object, or a call of its operator methods.
    "instance of a replaced struct type": ("mk = (k) => { struct P { x = 0\n get(self) => { self.x + k } }\n P(1) }\n"
                                           "a = mk(10)\ni = 0\nwhile i < 100 { t = mk(i)\n i = i + 1 }\n"
                                           "print(a.get(), a.x)", "11 1"),
    "replaced struct type kept in a variable": ("struct P { x = 0\n init(self) => { self.x = self.x + 1 } }\nOld = P\n"
                                                "i = 0\nwhile i < 100 { struct P { y = 5 }\n i = i + 1 }\n"
                                                "print(Old(4).x, P().y)", "5 5"),
    "operators of replaced struct types": ("mk = (k) => { struct V { v = 0\n op_add(self, o) => { self.v + o + k } }\n"
                                           " V(1) }\ns = 0\ni = 0\nwhile i < 200 { s = s + (mk(i) + 0)\n i = i + 1 }\n"
                                           "print(s)", "20100"),
}


class HeldFunctionTests(unittest.TestCase):
    def test_functions_held_anywhere_still_run(self):
        import contextlib
        import io
        from ombrel._engine import Pipeline
        for name, (program, want) in HELD.items():
            with self.subTest(name):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    Pipeline().execute(program)
                self.assertEqual(out.getvalue().strip(), want)

    def test_struct_types_outlive_their_pipeline(self):
        import gc
        from ombrel._engine import Pipeline
        p = Pipeline()
        inst = p.execute("base = 10\nstruct P { x = 0\n get(self) => { self.x + base } }\nP(5)")
        method, cls = p.execute("P(7).get"), p.execute("P")
        del p
        gc.collect()
        Pipeline().execute("x = 1")
        self.assertEqual((inst.get(), method(), cls(1).get()), (15, 17, 11))

    def test_functions_outlive_their_pipeline(self):
        from ombrel._engine import Pipeline
        p = Pipeline()
        fact = p.execute("fact = (n) => { if n <= 1 { 1 } else { n * fact(n - 1) } }\nfact")
        local = p.execute("mk = () => { g = (n) => { if n <= 1 { 1 } else { n * g(n - 1) } }\n g }\nmk()")
        other = Pipeline()
        other.execute("x = 1")
        self.assertEqual((fact(5), local(5)), (120, 120))
        del p, other
        self.assertEqual((fact(6), local(6)), (720, 720))


class MemoryErrorTextTests(unittest.TestCase):
    def test_memory_error_says_what_ran_out(self):
        proc = run_child("""
            from ombrel._engine import Pipeline
            Pipeline().execute("try { x = [0] * 100000000000 } except { e: MemoryError => { print('caught:', e) } }")
            try:
                Pipeline().execute("x = [0] * 100000000000")
            except RuntimeError as e:
                print(str(e).splitlines()[0])
        """)
        self.assertEqual(proc.stdout.splitlines(), ["caught: out of memory", "MemoryError: out of memory"],
                         proc.stderr[-2000:])


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAMS = {os.path.basename(p): open(p, encoding="utf-8").read()
            for p in sorted(glob.glob(os.path.join(ROOT, "examples", "*.omb")))}
PROGRAMS["struct with a method"] = "struct P { x = 0\n get(self) => { self.x } }\nprint(P(1).get())\n"

def growth_per_program(mode, names, runs):
    """Runs each program `runs` times in a child of its own (each run on a fresh
    pipeline, or all on one) and gives, per program, how many KB the resident size
    rose over the second half of the runs, or the error that stopped it."""
    out = {}
    for name in names:
        proc = run_child(f"""
            import contextlib, io, os
            from ombrel._engine import Pipeline
            def resident_kb():
                with open("/proc/self/statm") as f:
                    return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
            shared = Pipeline()
            def run():
                with contextlib.redirect_stdout(io.StringIO()):
                    (shared if {mode == "reused"} else Pipeline()).execute({PROGRAMS[name]!r})
            try:
                for _ in range({runs // 2}): run()
                before = resident_kb()
                for _ in range({runs // 2}): run()
                print(resident_kb() - before)
            except Exception as e:
                print(repr(e)[:300].replace(chr(10), " "))
        """, timeout=3600)
        if proc.returncode != 0:
            raise AssertionError(proc.stderr[-2000:])
        last = proc.stdout.splitlines()[-1]
        out[name] = int(last) if last.lstrip("-").isdigit() else last
    return out


# Struct types defined again on the same pipeline: a call or `super()` must
# never reach a type of an earlier run whose object's address came back.
RERUN = {
    "super after a redefinition": "struct A { d(self) => { 'A' } }\n"
        "struct B extends(A) { d(self) => { 'B' + super().d() } }\nprint(B().d())\n",
    "super beside another struct": "struct A { d(self) => { 'A' } }\n"
        "struct B extends(A) { d(self) => { 'B' + super().d() } }\nstruct V { x = 0 }\nprint(B().d(), V(2).x)\n",
    "structs_and_traits.omb": PROGRAMS["structs_and_traits.omb"],
}


class RerunTests(unittest.TestCase):
    def test_a_program_run_again_on_one_pipeline_answers_the_same(self):
        import contextlib
        import io
        from ombrel._engine import Pipeline
        for name, program in RERUN.items():
            with self.subTest(name):
                pipeline, outputs = Pipeline(), []
                for _ in range(3):
                    out = io.StringIO()
                    with contextlib.redirect_stdout(out):
                        pipeline.execute(program)
                    outputs.append(out.getvalue())
                self.assertEqual(outputs, [outputs[0]] * 3)


@RESIDENT_SIZES_MEAN_NOTHING
class RepeatedRunTests(unittest.TestCase):
    RUNS = size(400, 10_000)
    # Ten KB per run in the short run, 400 bytes in the long one; below that,
    # the allocator's steps of a MB or two are all resident sizes show.
    BOUND_KB = 2048

    def check(self, mode, names):
        for name, grew in growth_per_program(mode, names, self.RUNS).items():
            with self.subTest(mode=mode, program=name):
                self.assertIsInstance(grew, int, grew)
                self.assertLessEqual(grew, self.BOUND_KB)

    def test_programs_stay_flat(self):
        for mode in ("fresh", "reused"):
            self.check(mode, list(PROGRAMS))


def peak_mb(tool, source_code):
    """The rise of the peak resident size over one call of the engine's `tool` on the
    text `source_code` builds, in a child process; with the text's size in MB."""
    proc = run_child(f"""
        import resource, sys
        sys.path.insert(0, {os.path.join(ROOT, "bench")!r})
        from parse_bench import generate
        from ombrel import _engine
        text = {source_code}
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        _engine.{tool}(text)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024, len(text.encode()) / 1e6)
    """)
    if proc.returncode != 0:
        raise AssertionError(proc.stderr[-2000:])
    peak, mb = proc.stdout.split()[-2:]
    return float(peak), float(mb)


class SourceToolsMemoryTests(unittest.TestCase):
    """The formatter and the linter hold a small multiple of the source, never its
    whole syntax tree, and nesting costs them linear memory."""

    @RESIDENT_SIZES_MEAN_NOTHING
    def test_peak_per_mb_of_ordinary_source(self):
        size_bytes = size(1, 4) << 20
        for tool in ("format_code", "lint_code"):
            with self.subTest(tool):
                peak, mb = peak_mb(tool, f"generate({size_bytes})[0]")
                self.assertLess(peak / mb, 50)

    @RESIDENT_SIZES_MEAN_NOTHING
    def test_nesting_costs_linear_memory(self):
        depth = 990  # the deepest the front end takes
        nested = f'"x = 0\\n" + "if x == 0 {{\\n" * {depth} + "x = 1\\n" + "}}\\n" * {depth}'
        for tool in ("format_code", "lint_code"):
            with self.subTest(tool):
                peak, _ = peak_mb(tool, nested)
                # The syntax tree alone takes about 3.5 KB a level.
                self.assertLess(peak * 1024 / depth, 8)


if __name__ == "__main__":
    unittest.main()


class RunEndReleaseTests(unittest.TestCase):
    """What a finished run, debug session or pipeline built is gone once nothing holds it: cycles through engine
    objects are either visible to Python's collector or taken apart when the run ends."""
    RUNS = size(1_000, 10_000)

    def child(self, body):
        proc = run_child(textwrap.dedent(f"""
            import gc, os, weakref
            import ombrel._engine as e
            import _ombrel_values as v
            RUNS = {self.RUNS}
            def live_slots():
                gc.collect()
                return v.table_stats(e.__file__)[1]
            def resident_kb():
                gc.collect()
                with open("/proc/self/statm") as f:
                    return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
        """) + textwrap.dedent(body), timeout=1800)
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        return proc.stdout.split()

    def test_vm_runs_with_fresh_contexts(self):
        out = self.child("""
            class Context:
                def __init__(self):
                    self.globals = {}
            refs = []
            for _ in range(RUNS):
                vm, ctx = e.VM(), Context()
                vm.set_context(ctx)
                vm.compile_and_run(e.TreeSitterParser().parse("f = (a) => { a + 1 }\\nf(1)", 1))
                refs.append(weakref.ref(ctx))
                del vm, ctx
            gc.collect()
            print(sum(r() is not None for r in refs))
        """)
        self.assertEqual(out, ["0"])

    def test_pipelines_with_named_lambdas_over_their_function_scope(self):
        shapes = ["outer = () => { a = (x) => { x * 2 }\n b = (x) => { a(x) + 1 }\n b(3) }\nouter()",
                  "make = () => { a = (x) => { x * 2 }\n b = (x) => { a(x) + 1 }\n b }\ng = make()\ng(3)"]
        out = self.child(f"""
            for src in {shapes!r}:
                e.Pipeline().execute(src)
                base = live_slots()
                for _ in range(RUNS):
                    e.Pipeline().execute(src)
                print(live_slots() - base)
        """)
        self.assertEqual(out, ["0", "0"])

    @RESIDENT_SIZES_MEAN_NOTHING
    def test_debug_sessions(self):
        # Run to the end, and dropped while paused, each kind in a process of its own. The first half of the
        # runs fills what the process keeps for any number of runs; over the second half nothing may grow:
        # neither Python's objects nor the native heap.
        body = textwrap.dedent("""
            import ctypes, gc, sys
            from ombrel import Ombrel
            from ombrel._engine import DebugSession
            class Heap(ctypes.Structure):
                _fields_ = [(name, ctypes.c_size_t) for name in
                            "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]
            libc = ctypes.CDLL("libc.so.6")
            libc.mallinfo2.restype = Heap
            def in_use():
                # A cycle let go by another one goes at the next collection.
                while gc.collect():
                    pass
                heap = libc.mallinfo2()
                return sys.getallocatedblocks(), heap.uordblks + heap.hblkhd
            # The broadcast makes the run's registry.
            SOURCE = "f = (a) => {\\n  b = a + 1\\n  return b\\n}\\nx = f(2)\\nys = [x].[* 10]\\nx * 10\\n"
            RUNS, PAUSED = int(sys.argv[1]), sys.argv[2] == "paused"
            def one():
                s = DebugSession(SOURCE)
                if PAUSED:
                    s.add_breakpoint(2)
                s.start(Ombrel())
                assert s.wait_for_event(10)[0] == ("paused" if PAUSED else "finished")
            for _ in range(RUNS // 2):
                one()
            blocks, heap = in_use()
            for _ in range(RUNS // 2):
                one()
            now = in_use()
            print((now[0] - blocks) / (RUNS // 2), (now[1] - heap) / (RUNS // 2))
        """)
        runs = size(8_000, 16_000)
        children = {kind: subprocess.Popen([sys.executable, "-c", body, str(runs), kind], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True) for kind in ("finished", "paused")}
        for kind, child in children.items():
            out, err = child.communicate(timeout=1800)
            with self.subTest(kind=kind):
                self.assertEqual(child.returncode, 0, err[-2000:])
                blocks, heap_bytes = map(float, out.split())
                # Per session: a leak shows as whole objects and kilobytes (a kept registry was 36 blocks and
                # some 6 KB); a map or table that has not yet reached its size shows as a fraction, some
                # hundred blocks in all on a loaded machine, which the runs must spread well under the bound.
                self.assertLess(blocks, 0.05, out)
                self.assertLess(heap_bytes, 16, out)

    def test_registries_and_tree_walking_runs(self):
        # A registry puts helpers bound to its context into the context's globals; a function a program
        # defines holds the registry and sits in the context's scope. Both cycles go at a collection.
        out = self.child("""
            import sys
            sys.path.insert(0, HERE)
            from ombrel_driver import Driver
            class Context(e.ContextBase):
                pass
            for program in (None, "f = (a) => { a + 1 }\\ng = () => { f }\\ng()(1)"):
                refs = []
                for _ in range(RUNS):
                    ctx = Context()
                    if program is None:
                        e.Registry(ctx)
                    else:
                        Driver(ctx).run(program)
                    refs.append(weakref.ref(ctx))
                    del ctx
                gc.collect()
                print(sum(r() is not None for r in refs))
            def plain():
                e.Registry(e.ContextBase())
            for _ in range(RUNS // 2):
                plain()
            gc.collect()
            before = sys.getallocatedblocks()
            for _ in range(RUNS // 2):
                plain()
            gc.collect()
            print(round((sys.getallocatedblocks() - before) / (RUNS // 2)))
        """.replace("HERE", repr(os.path.dirname(os.path.abspath(__file__)))))
        self.assertEqual(out, ["0", "0", "0"])

    def test_struct_proxies_in_cycles(self):
        # A proxy outliving its VM holds its fields' values, itself among them (a proxy stored from Python in
        # its own instance is one once the VM has gone).
        out = self.child("""
            import sys
            NODE = "struct N { v = 0; next = None }\\nk = N(1)\\n"
            def self_linked():
                e.Pipeline().execute(NODE + "k.next = k\\nk")
            def through_a_list():
                e.Pipeline().execute(NODE + "k.next = [k]\\nk")
            def own_field():
                p = e.Pipeline()
                s = p.execute(NODE + "k")
                s.next = s
            for shape in (self_linked, through_a_list, own_field):
                for _ in range(RUNS // 2):
                    shape()
                gc.collect()
                before = sys.getallocatedblocks()
                for _ in range(RUNS // 2):
                    shape()
                gc.collect()
                print(shape.__name__, round((sys.getallocatedblocks() - before) / (RUNS // 2)))
        """)
        self.assertEqual(out, ["self_linked", "0", "through_a_list", "0", "own_field", "0"])


# Samples of what a child process holds, taken after a collection at twelve
# points over the second half of its runs; the growth per run is the median
# of the eleven intervals' growths. A leak grows in every interval; a pool
# thread's first item (its thread state, once per thread, as late as a loaded
# machine first wakes it) or a table's collection is a step in one, and a
# single sample at each end would read an allocator's step as growth.
GROWTH = textwrap.dedent("""
    import ctypes, gc, os, statistics, sys
    class Heap(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = Heap
    def sample():
        while gc.collect():
            pass
        heap = libc.mallinfo2()
        with open("/proc/self/statm") as f:
            resident = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        return resident / 1024, (heap.uordblks + heap.hblkhd) / 1024
    def per_run(ys, step):
        return statistics.median(b - a for a, b in zip(ys, ys[1:])) / step
    def growth_per_run(one, runs):
        for _ in range(runs // 2):
            one()
        step = runs // 22
        resident, heap = [], []
        for w in range(12):
            for _ in range(step if w else 0):
                one()
            r, h = sample()
            resident.append(r)
            heap.append(h)
        print(round(per_run(resident, step), 4), round(per_run(heap, step), 4))
""")
# glibc's per-thread cache of freed blocks counts as in use and fills over a
# thousand runs: without it, the heap figure is what the runs hold.
GROWTH_ENV = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.tcache_count=0")


# What one run of each flatness case does, as the child process's setup
# (`one()` makes one run). The benchmarks of faults measure the same runs.
THREAD_RUNS = """
    import threading
    from ombrel._engine import Pipeline
    SOURCE = "struct P { x = 0\\n get(self) => { self.x } }\\nP(1)"
    def one():
        t = threading.Thread(target=lambda: Pipeline().execute(SOURCE))
        t.start()
        t.join()
"""
NAMED_FUNCTION_RUNS = """
    import _ombrel_values as values
    import ombrel._engine as e
    SOURCE = "mk = () => { h = (xs) => { len(xs) }; a = h([1]); [a, h] }\\nr = mk()\\nr[1]([1, 2])"
    def one():
        e.Pipeline().execute(SOURCE)
"""


def debug_session_runs(kind):
    """A debug session run to its end ("finished") or dropped at a breakpoint ("paused")."""
    return f"""
    from ombrel import Ombrel
    from ombrel._engine import DebugSession
    SOURCE = "f = (a) => {{\\n  b = a + 1\\n  return b\\n}}\\nx = f(2)\\nys = [x].[* 10]\\nx * 10\\n"
    def one():
        s = DebugSession(SOURCE)
        if {kind == "paused"}:
            s.add_breakpoint(2)
        s.start(Ombrel())
        assert s.wait_for_event(10)[0] == {kind!r}
"""


# Programs sixteen threads run at once, each with its answer: struct
# instances crossing threads, ND thread mode, exceptions, the JIT, imports in
# items. A struct instance answers through its method.
STRESS_PROGRAMS = [
    ("struct P { x = 0\n get(self) => { self.x } }\nP(1)", 1),
    ('pragma("nd_mode", ND.thread)\nstruct Q { v = 0 }\n'
     'sum(range(20).[~> (i) => { Q(i) }].[~> (q) => { q.v }])', 190),
    ('f = (x) => { if x % 3 == 0 { raise ValueError("three") } else { x } }\nt = 0\n'
     'for i in range(30) { try { t = t + f(i) } except { e: ValueError => { t = t - 1 } } }\nt', 290),
    ('pragma("jit", True)\nt = 0\nfor i in range(3000) { t = t + i * 2 }\nt', 8997000),
    ('pragma("nd_mode", ND.thread)\n[4, 9].[~> (x) => { import("math").sqrt(x) }]', [2.0, 3.0]),
    ("mk = () => { h = (xs) => { len(xs) }; a = h([1]); [a, h] }\nr = mk()\nr[1]([1, 2])", 2),
]


@RESIDENT_SIZES_MEAN_NOTHING
class FlatAcrossThreadsAndSessionsTests(unittest.TestCase):
    """What a run on a short-lived thread, a debug session (run to its end or
    dropped while paused) and a function returned past its maker leave
    behind: nothing, in KB per run over the second half of the runs, and no
    message about objects released on the wrong thread."""
    RUNS = size(1_000, 10_000)
    # Resident sizes move in allocator steps: a run of a thousand reads a
    # step as a kilobyte a run; ten thousand runs show the goal's tenth.
    RESIDENT_KB = 0.1 if SOAK else 1.5
    HEAP_KB = 0.1

    def growth(self, setup, runs=RUNS):
        proc = run_child(GROWTH + textwrap.dedent(setup) + f"\ngrowth_per_run(one, {runs})\n", timeout=3600,
                         env=GROWTH_ENV)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        resident, heap = map(float, proc.stdout.split()[-2:])
        self.assertLess(resident, self.RESIDENT_KB)
        self.assertLess(heap, self.HEAP_KB)

    def test_pipelines_on_short_lived_threads(self):
        self.growth(THREAD_RUNS)

    def test_debug_sessions(self):
        # A session fills tables whose final size a loaded machine reaches
        # later: the slope needs more sessions than a thread's run to settle.
        for kind in ("finished", "paused"):
            with self.subTest(kind):
                self.growth(debug_session_runs(kind), runs=size(3_000, 10_000))

    def test_named_functions_returned_past_their_maker(self):
        # Counted in the object table as well: a slot a run keeps is a leak
        # however small.
        self.growth(textwrap.dedent(NAMED_FUNCTION_RUNS) + textwrap.dedent("""
            for _ in range(10):
                one()
            gc.collect()
            slots = values.table_stats(e.__file__)[1]
            for _ in range(500):
                one()
            gc.collect()
            assert values.table_stats(e.__file__)[1] == slots, values.table_stats(e.__file__)[1] - slots
        """))

    def test_thread_mode_over_struct_items_on_one_pipeline(self):
        # Each item converts its struct back to a handle on a pool thread: a
        # handle taken as a copy there left the original's count behind, 9 KB
        # a run on a pipeline that lives on.
        self.growth("""
            from ombrel._engine import Pipeline
            p = Pipeline()
            SOURCE = ('pragma("nd_mode", ND.thread)\\nstruct Q { v = 0 }\\n'
                      'sum(range(20).[(i) => { Q(i) }].[~> (q) => { q.v }])')
            def one():
                assert p.execute(SOURCE) == 190
        """)

    def test_the_load_benchmark_stays_flat(self):
        # bench/thread_load_memory.py, shortened: sixteen threads on one core,
        # mixed programs, every answer right and nothing on standard error.
        # Ten seconds read allocator steps as growth; the two-minute run
        # (OMBREL_SOAK=1) holds the goal.
        sys.path.insert(0, os.path.join(ROOT, "bench"))
        from thread_load_memory import measure
        result, stderr = measure(size(10, 120))
        self.assertIsNotNone(result, stderr)
        self.assertEqual(stderr, "")
        runs, _, _, _, growth, wrong, first = result
        self.assertEqual((wrong, first), (0, "[]"))
        self.assertLess(growth, size(0.5, 0.05), f"MB per 1,000 runs over {runs} runs")

    def test_sixteen_threads_running_programs(self):
        # Struct instances crossing threads, ND thread mode, exceptions, the
        # JIT, imports in items: resident size flat once warm, every answer
        # right. Busy processes on every core keep the threads preempted
        # mid-operation, as on a loaded machine: a thread made per operation
        # grew the process by tens of megabytes only then.
        seconds = size(10, 120)
        proc = run_child(f"""
            import os, subprocess, sys, threading, time
            from ombrel._engine import Pipeline
            # Each ends on its own too, should this process die first.
            spin = "import time\\nend = time.monotonic() + {seconds + 30}\\nwhile time.monotonic() < end: pass"
            busy = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(os.cpu_count() or 2)]
            PROGRAMS = {STRESS_PROGRAMS!r}
            stop = time.monotonic() + {seconds}
            wrong = []
            def worker(k):
                i = k
                while time.monotonic() < stop:
                    source, want = PROGRAMS[i % len(PROGRAMS)]
                    got = Pipeline().execute(source)
                    if (got.get() if hasattr(got, "get") else got) != want:
                        wrong.append((source, got))
                    i += 1
            def resident_mb():
                with open("/proc/self/statm") as f:
                    return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20
            threads = [threading.Thread(target=worker, args=(k,)) for k in range(16)]
            for t in threads:
                t.start()
            time.sleep({seconds} * 0.4)
            warm = resident_mb()
            for t in threads:
                t.join()
            for b in busy:
                b.kill()
                b.wait()
            print(wrong[:3], round(resident_mb() - warm, 1))
        """, timeout=3600)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        wrong, grew = proc.stdout.rsplit(" ", 1)
        self.assertEqual(wrong, "[]")
        self.assertLess(float(grew), 8)
