"""Pipeline: settings, the run road and its failures, globals and the error context."""
import contextlib
import io
import os
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

from ombrel import _engine as e

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class RoadTests(unittest.TestCase):
    def test_results(self):
        cases = [
            ("1 + 2", 3),
            ("x = 5\nx * 2", 10),
            ("", None),
            ("f = (a) => { a + 1 }\nf(41)", 42),
            ("[1, 2] + [3]", [1, 2, 3]),
            ('"a" + "b"', "ab"),
            ("2 ** 70", 2 ** 70),
        ]
        for src, value in cases:
            with self.subTest(src=src):
                self.assertEqual(e.Pipeline().execute(src), value)

    def test_pipelines_give_back_everything(self):
        # The standalone globals hold a loader that shows them back to Python,
        # and functions stored in them hold them through their scopes: a
        # pipeline that is gone must leave nothing of its runs in the table,
        # nor must a result once Python lets go of it.
        import gc
        import _ombrel_values as values
        cases = [
            ['xs = [1, 2]\ns = "a" + "b"\nstruct P { x = 0 }\nq = P(1)\nf = (a) => { a }\nf(xs)'],
            # two runs on one pipeline, the second rebinding the first's functions
            ["m = (v) => { 1 }\nf = (s, i) => { s[i] }\nm(f([1], 0))"] * 2,
            # a named lambda made and called inside a function
            ["f = () => { g = (n) => { if n == 0 { 0 } else { 1 + g(n - 1) } }\n g(5) }\nf()"],
            # a struct's bound method kept in a global
            ["struct S { x = 0\n m(self) => { self.x } }\nm = S(2).m\nm()"],
            # a function made after an `except` binding captures it
            ['try { raise ValueError("a") } except { e: ValueError => { 1 } }\nf = () => { e }\nf()'],
            # a closure over an instance, called from an operator method
            ["struct P { x = 0 }\nhook = None\nstruct W { v = 0\n op_add(self, o) => { hook()\n 1 } }\n"
             "f = () => { a = P(1)\n hook = () => { a = P(7) }\n a.x = W() + 1\n a.x }\n[f(), f()]"],
            # results that hold the program's struct types and functions
            ["struct A { a = 0\n init(self) => { self.a = 1 } }\n[A(1)]"],
            ["struct A { a = 0\n m(self) => { self.a } }\nA"],
        ]

        def run(sources):
            pipeline = e.Pipeline()
            for src in sources:
                result = pipeline.execute(src)
            return result

        for sources in cases:
            with self.subTest(sources[0]):
                run(sources)
                gc.collect()
                # A result let go of is looked at again when a program ends.
                e.Pipeline().execute("1")
                before = values.table_stats(e.__file__)[1]
                for _ in range(3):
                    result = run(sources)
                    del result
                gc.collect()
                e.Pipeline().execute("1")
                self.assertEqual(values.table_stats(e.__file__)[1], before)

    def test_failures(self):
        p = e.Pipeline()
        cases = [
            ("execute", "x = (", RuntimeError),
            ("check", "x = (", SyntaxError),
            ("prepare", "x = (", RuntimeError),
            ("parse_to_ir", "x = (", RuntimeError),
            ("execute", "1 / 0", RuntimeError),
        ]
        for method, src, exc in cases:
            with self.subTest(method=method, src=src), self.assertRaises(exc):
                getattr(p, method)(src)
        with self.assertRaises(RuntimeError) as cm:
            p.execute("y = 1\nnope + 1")
        self.assertEqual(str(cm.exception),
                         "NameError: name 'nope' is not defined\n  2 | nope + 1\n    | ^")
        ctx = p.get_last_error_context()
        self.assertEqual(list(ctx), ["error_type", "message", "start_byte", "call_stack"])
        self.assertEqual((ctx["error_type"], ctx["start_byte"]), ("NameError", 6))
        self.assertIsNone(p.get_last_error_context())
        self.assertEqual(p.get_global("y"), 1)  # assigned before the failure
        with self.assertRaises(TypeError):
            p.execute(b"1")

    def test_large_texts_lowered_in_runs(self):
        # Past 64 KB a text is lowered a run of statements at a time, with the
        # whole text's results and errors, a syntax error before a lowering error.
        body = "".join(f"v{i} = {i} + f(v{i - 1})  # step {i}\n" for i in range(1, 3000))
        big = "f = (x) => { x }\nv0 = 0\n" + body + "v2999 + v1\n"
        self.assertGreater(len(big), 64 << 10)
        self.assertEqual(e.Pipeline().execute(big), sum(range(3000)) + 1)
        bad_trait = "trait Show { show(self) }\n"
        for source, exc, message in [
            (bad_trait + big, SyntaxError, "has no body"),
            (bad_trait + big + "x = = 2\n", SyntaxError, "Unexpected token '=' at line 3004, column 5"),
        ]:
            with self.subTest(message), self.assertRaises(exc) as cm:
                e.Pipeline().check(source)
            self.assertIn(message, str(cm.exception))

    def test_snippet_only_where_the_error_has_a_place(self):
        # A text the program had parsed while running (another pipeline's
        # source) that fails to parse keeps its kind, and shows its own place
        # under the place in the program that ran it; any other error at
        # byte 0 has its place there, whatever its text says.
        inner = "  <input>, line 1:\n  1 | x = (\n    | ^"
        cases = [
            ("y", "NameError: name 'y' is not defined\n  1 | y\n    | ^"),
            ("parse_me", "NameError: name 'parse_me' is not defined\n  1 | parse_me\n    | ^"),
            ("1\nparse_me", "NameError: name 'parse_me' is not defined\n  2 | parse_me\n    | ^"),
            ("exit(4)", "exit(4)"),
            ('run("x = (")', "SyntaxError: Unexpected token 'x = (' at line 1, column 1. "
                             "'(' opened at line 1, column 5 is not closed\n"
                             "  <input>, line 1:\n  1 | run(\"x = (\")\n    | ^\n" + inner),
            ('1\nrun("x = (")', "SyntaxError: Unexpected token 'x = (' at line 1, column 1. "
                                "'(' opened at line 1, column 5 is not closed\n"
                                "  <input>, line 2:\n  2 | run(\"x = (\")\n    | ^\n" + inner),
        ]
        for src, text in cases:
            with self.subTest(src=src), self.assertRaises(RuntimeError) as cm:
                p = e.Pipeline()
                p.set_global("exit", lambda code: sys.exit(code))
                p.set_global("run", lambda text: e.Pipeline().execute(text))
                p.execute(src)
            self.assertEqual(str(cm.exception), text)

    def test_attribute_error_suggests_once(self):
        with self.assertRaises(RuntimeError) as cm:
            e.Pipeline().execute("struct P { count = 0 }\np = P()\np.cuont")
        self.assertEqual(str(cm.exception).splitlines()[0],
                         "AttributeError: 'P' has no attribute 'cuont'. Did you mean 'count'?")

    def test_prepared(self):
        p = e.Pipeline()
        with self.assertRaises(RuntimeError) as cm:
            p.execute_prepared()
        self.assertEqual(str(cm.exception), "No prepared IR. Call prepare() first.")
        with self.assertRaises(RuntimeError):
            p.get_prepared_ir_nodes()
        p.set_global("n", 0)
        p.prepare("n = n + 1\nn")
        self.assertEqual((p.execute_prepared(), p.execute_prepared()), (1, 2))
        with self.assertRaises(RuntimeError):
            p.prepare("x = (")
        self.assertEqual(p.execute_prepared(), 3)
        self.assertEqual(len(p.get_prepared_ir_nodes()), 2)
        self.assertEqual(len(p.prepared_ir_to_op()), 2)

    def test_repeated_runs_start_from_their_own_literals(self):
        # A run that compiled once and runs again must not see what the last
        # run did to its literals, nor run a text it no longer holds.
        src = 'xs = [1]\nxs.append(2)\nd = {"a": 1}\nd["b"] = 2\n[xs, d]'
        want = [[1, 2], {"a": 1, "b": 2}]
        p = e.Pipeline()
        p.prepare(src)
        self.assertEqual([p.execute_prepared() for _ in range(3)], [want] * 3)
        self.assertEqual([p.execute(src) for _ in range(3)], [want] * 3)
        self.assertEqual([p.execute_quiet(src) for _ in range(2)], [want] * 2)
        p.prepare("xs")
        self.assertEqual(p.execute_prepared(), [1, 2])
        p.reset()
        with self.assertRaises(RuntimeError):
            p.execute_prepared()
        self.assertEqual(p.execute(src), want)

    def test_same_text_follows_changed_settings(self):
        # Deep recursion runs only with tail calls: the second run of the same
        # text must be analysed again under the new setting.
        src = "f = (n) => { if n == 0 { 0 } else { f(n - 1) } }\nf(200000)"
        p = e.Pipeline()
        self.assertEqual(p.execute(src), 0)
        p.set_tco_override(False)
        with self.assertRaisesRegex(RuntimeError, "RecursionError"):
            p.execute(src)
        p.set_tco_override(None)
        self.assertEqual(p.execute(src), 0)
        p.set_tco_enabled(False)
        with self.assertRaisesRegex(RuntimeError, "RecursionError"):
            p.execute_quiet(src)

    def test_prepared_errors_show_the_prepared_text(self):
        p = e.Pipeline()
        p.prepare("a = 1\nmissing")
        p.execute("b = 2\nc = 3")
        with self.assertRaises(RuntimeError) as cm:
            p.execute_prepared()
        self.assertEqual(str(cm.exception), "NameError: name 'missing' is not defined\n  2 | missing\n    | ^")

    def test_quiet_and_ir(self):
        p = e.Pipeline()
        self.assertIsNone(p.execute_quiet(""))
        self.assertEqual(p.execute_quiet("1\n2 + 3"), 5)
        self.assertEqual(len(p.parse_to_ir("a = 1\nb = 2\nc = 3")), 3)
        self.assertEqual(len(p.parse_to_ir("1 + 2", semantic=False)), 1)

    def test_globals(self):
        p = e.Pipeline()
        self.assertIsNone(p.get_global("x"))
        out = {}
        p.export_globals(out)
        self.assertEqual(out, {})
        p.set_global("x", 1)
        self.assertEqual(p.execute("x + 1"), 2)
        p.inject_globals({"y": 2, 3: "skipped"})
        self.assertEqual(p.execute("x + y"), 3)
        p.set_global("x", 10)
        p.execute("z = 0")
        out = {}
        p.export_globals(out)
        self.assertEqual([k for k in out if k in ("x", "y", "z")], ["x", "y", "z"])
        self.assertEqual(p.globals()["x"], 10)
        p.reset()
        self.assertIsNone(p.get_global("x"))

    def test_standard_globals_per_pipeline(self):
        # The builtins come from Python's own; `jit` and `pure` are one
        # identity function per pipeline, never shared between pipelines.
        pa, pb = e.Pipeline(), e.Pipeline()
        a, b = pa.globals(), pb.globals()
        self.assertIs(a["len"], len)
        self.assertIs(a["ZeroDivisionError"], ZeroDivisionError)
        self.assertIs(a["jit"], a["pure"])
        self.assertIsNot(a["jit"], b["jit"])
        self.assertEqual(a["jit"](len), len)
        a["jit"].marked = True
        self.assertFalse(hasattr(b["jit"], "marked"))

    def test_settings(self):
        p = e.Pipeline()
        with self.assertRaises(TypeError):
            p.set_jit_enabled(1)
        with self.assertRaises(OverflowError):
            p.set_jit_threshold(-1)
        p.set_tco_override(False)
        p.set_tco_override(None)
        p.set_nd_mode("thread")  # kept until the host exists
        p.set_jit_enabled(True)
        self.assertEqual(p.execute("1"), 1)

    def test_thread_binding_and_reentry(self):
        p = e.Pipeline()
        errors = []

        def other():
            try:
                p.execute("1")
            except BaseException as exc:  # the engine's fault class is a BaseException
                errors.append(str(exc))
        t = threading.Thread(target=other)
        t.start()
        t.join()
        self.assertEqual(errors, ["_engine::pipeline::PyPipeline is unsendable, but sent to another thread"])

        def nested():
            return p.execute("1")
        p.set_global("nested", nested)
        with self.assertRaises(RuntimeError) as cm:
            p.execute("nested()")
        self.assertIn("Already borrowed", str(cm.exception))

    def test_two_pipelines_on_one_thread(self):
        outer, inner = e.Pipeline(), e.Pipeline()
        self.assertEqual(repr(outer.execute("enum Color { Red; Green }\nx = Color.Green\nx")), "Color.Green")

        def run_inner():
            return inner.execute("enum Shape { Box; Ball }\nShape.Ball")
        outer.set_global("run_inner", run_inner)
        self.assertEqual(repr(outer.execute("s = run_inner()\ns")), "Shape.Ball")
        self.assertEqual((repr(outer.get_global("x")), repr(outer.get_global("s"))), ("Color.Green", "Shape.Ball"))


class ThreadStartTests(unittest.TestCase):
    """Threads that start pipelines at the same moment in a fresh interpreter
    (so that the package's modules are imported by whichever comes first)
    each get their run's value: a source import, a plain function and a
    struct result, in several fresh processes."""

    DRIVER = """
import os, sys, threading
from ombrel._engine import Pipeline
SOURCES = [('m = import("mathx")\\nm.K', 42), ('f = (n) => { n * 2 }\\nf(21)', 42),
           ('struct P { x = 0\\n get(self) => { self.x } }\\nP(42)', 42)]
barrier = threading.Barrier(8)
got = [None] * 8
def run(i):
    p = Pipeline()
    p.set_source_path(os.path.join(sys.argv[1], "main.omb"))
    barrier.wait()
    try:
        r = p.execute(SOURCES[i % 3][0])
        got[i] = r.get() if hasattr(r, "get") else r
    except Exception as e:
        got[i] = str(e)
threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(got)
"""

    def test_eight_threads_start_pipelines_at_once(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "mathx.omb"), "w") as f:
                f.write("K = 42\n")
            for run in range(6):
                proc = subprocess.run([sys.executable, "-c", self.DRIVER, tmp], capture_output=True, text=True,
                                      timeout=120)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, str([42] * 8) + "\n", ""),
                                 f"process {run}")


class ErrorObjectTests(unittest.TestCase):
    """The error a failed run raises says what it is through its attributes:
    its kind, its message, the exit status asked for, its places outermost
    first and whether the text did not parse; str() is the display text."""

    def raised(self, source, files=()):
        with tempfile.TemporaryDirectory() as tmp:
            for name, text in files:
                with open(os.path.join(tmp, name), "w", encoding="utf-8") as f:
                    f.write(text)
            p = e.Pipeline()
            p.set_source_path(os.path.join(tmp, "main.omb"))
            p.set_global("exit", lambda code: sys.exit(code))
            # Where a report names a module's file from.
            with contextlib.chdir(tmp), self.assertRaises(RuntimeError) as cm:
                p.execute(source)
        error = cm.exception
        places = [(os.path.basename(file), line, column, snippet, place.label)
                  for place in error.places for file, line, column, snippet in [place]]
        return error, (error.kind, error.message, error.exit_code, error.is_syntax, places)

    def test_attributes(self):
        cases = [
            ("x = (", "Unexpected token 'x = (' at line 1, column 1. '(' opened at line 1, column 5 is not closed",
             ("SyntaxError", "Unexpected token 'x = (' at line 1, column 1. '(' opened at line 1, column 5 is not "
              "closed", None, True, [("main.omb", 1, 1, "  1 | x = (\n    | ^", "")])),
            ("d = dict()\nd['k']", "KeyError: 'k'\n  2 | d['k']\n    | ^",
             ("KeyError", "'k'", None, False, [("main.omb", 2, 1, "  2 | d['k']\n    | ^", "")])),
            ("exit(3)", "exit(3)", ("SystemExit", "exit(3)", 3, False, [])),
            ("print(1)\nbreak", "Compilation error: SyntaxError: SyntaxError: 'break' outside loop\n  2 | break\n    | ^",
             ("SyntaxError", "'break' outside loop", None, True, [("main.omb", 2, 1, "  2 | break\n    | ^", "")])),
            ("(a, b) = tuple(1)", "Cannot unpack 1 values into 2 variables\n  1 | (a, b) = tuple(1)\n    |          ^",
             ("RuntimeError", "Cannot unpack 1 values into 2 variables", None, False,
              [("main.omb", 1, 10, "  1 | (a, b) = tuple(1)\n    |          ^", "")])),
        ]
        for source, text, attributes in cases:
            with self.subTest(source=source):
                error, got = self.raised(source)
                self.assertEqual((str(error), got), (text, attributes))

    def test_an_error_in_a_module(self):
        error, got = self.raised('n = 1\nm = import("m")\n', [("m.omb", "x = 1\ny = x / 0\n")])
        self.assertEqual(got, ("ZeroDivisionError", "division by zero", None, False,
                               [("main.omb", 2, 5, '  2 | m = import("m")\n    |     ^', "importing m.omb"),
                                ("m.omb", 2, 5, "  2 | y = x / 0\n    |     ^", "")]))
        self.assertTrue(str(error).startswith("ZeroDivisionError: division by zero\n  main.omb, line 2, importing m.omb"))
        # A syntax error of the module is the importer's error of that kind.
        _, got = self.raised('import("m")', [("m.omb", "y = (\n")])
        self.assertEqual(got[:2] + got[3:], ("SyntaxError", "Unexpected token 'y = (' at line 1, column 1. '(' opened "
                                             "at line 1, column 5 is not closed", False,
                                             [("main.omb", 1, 1, '  1 | import("m")\n    | ^', "importing m.omb"),
                                              ("m.omb", 1, 1, "  1 | y = (\n    | ^", "")]))

    def test_pickled_and_interrupted(self):
        import pickle
        error, got = self.raised("d = dict()\nd['k']")
        again = pickle.loads(pickle.dumps(error))
        self.assertEqual((type(again), str(again)), (RuntimeError, str(error)))
        self.assertEqual((again.kind, again.message, again.exit_code, again.is_syntax, again.places),
                         got[:4] + ([tuple(place) for place in error.places],))
        # Ctrl-C is no failure of the program: it stays itself.
        p = e.Pipeline()
        p.set_global("stop", lambda: (_ for _ in ()).throw(KeyboardInterrupt()))
        with self.assertRaises(KeyboardInterrupt):
            p.execute("stop()")


class RunnerTests(unittest.TestCase):
    def run_program(self, text, env=None):
        with tempfile.NamedTemporaryFile("w", suffix=".omb", delete=False) as f:
            f.write(text)
        self.addCleanup(os.remove, f.name)
        full_env = dict(os.environ, **(env or {}))
        proc = subprocess.run([sys.executable, "-m", "ombrel", f.name], capture_output=True, text=True, env=full_env)
        return f.name, proc

    def test_runner_table(self):
        cases = [
            ('print("hi")', 0, "hi\n", ""),
            ('print("a")\nexit(0)\nprint("b")', 0, "a\n", ""),
            ('print("a")\nexit(3)', 3, "a\n", ""),
            ('print("before")\n1 / 0', 1, "before\n", "ZeroDivisionError: division by zero"),
            ("x = (", 1, "", ""),
            ("", 0, "", ""),
        ]
        for text, status, out, err in cases:
            with self.subTest(text=text):
                path, proc = self.run_program(text)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertEqual(proc.stdout, out)
                self.assertIn(err, proc.stderr)
                self.assertNotIn("Traceback", proc.stderr)
                if status == 1:
                    self.assertTrue(proc.stderr.startswith(path + ": "))

    def test_files_left_open_keep_their_data(self):
        # The runner ends the process without the interpreter's teardown: a
        # file the program never closed is still written out, whether a
        # global, a closure or a dropped cycle holds it and however it ends.
        holders = {
            "global": 'f = open({path!r}, "w")\nf.write("kept")\n',
            "closure": 'keep = () => {{\n  f = open({path!r}, "w")\n  f.write("kept")\n  () => {{ f }}\n}}\nh = keep()\n',
        }
        endings = {"end": ("", 0), "exit": ("exit(4)\n", 4), "error": ("1 / 0\n", 1)}
        for holder, text in holders.items():
            for ending, (tail, status) in endings.items():
                with self.subTest(holder=holder, ending=ending), tempfile.TemporaryDirectory() as d:
                    data = os.path.join(d, "data.txt")
                    _, proc = self.run_program(text.format(path=data) + tail)
                    self.assertEqual(proc.returncode, status, proc.stderr)
                    with open(data, encoding="utf-8") as f:
                        self.assertEqual(f.read(), "kept")

    def test_threads_and_atexit_handlers_finish_before_the_end(self):
        # Started by whoever embeds the runner: a thread still running when
        # the program ends is joined, then atexit handlers run, and what
        # both print reaches the pipe.
        # The thread prints only once the program has printed, however slow
        # the start (a sanitizer build takes longer than any fixed sleep).
        code = ("import atexit, runpy, sys, threading, time\n"
                "atexit.register(lambda: print('atexit'))\n"
                "printed = threading.Event()\n"
                "class Out:\n"
                "    def __init__(self, out): self.out = out\n"
                "    def write(self, text):\n"
                "        n = self.out.write(text)\n"
                "        if 'program' in text: printed.set()\n"
                "        return n\n"
                "    def __getattr__(self, name): return getattr(self.out, name)\n"
                "sys.stdout = Out(sys.stdout)\n"
                "threading.Thread(target=lambda: (printed.wait(60), time.sleep(0.1), print('thread'))).start()\n"
                "sys.argv = ['ombrel', sys.argv[1]]\n"
                "runpy.run_module('ombrel', run_name='__main__')\n")
        for text, status in (('print("program")', 0), ('print("program")\nexit(5)', 5)):
            with self.subTest(text=text):
                with tempfile.NamedTemporaryFile("w", suffix=".omb", delete=False) as f:
                    f.write(text)
                self.addCleanup(os.remove, f.name)
                proc = subprocess.run([sys.executable, "-c", code, f.name], capture_output=True, text=True)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (status, "program\nthread\natexit\n", ""))

    def test_missing_file_and_bad_configuration(self):
        proc = subprocess.run([sys.executable, "-m", "ombrel", "/nonexistent/x.omb"], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(len(proc.stderr.splitlines()), 1)
        with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as cfg:
            cfg.write("jit = = 1\n")
        self.addCleanup(os.remove, cfg.name)
        _, proc = self.run_program('print("x")', {"OMBREL_CONFIG": cfg.name})
        self.assertEqual((proc.returncode, proc.stdout, len(proc.stderr.splitlines())), (2, "", 1))

    def test_ctrl_c_ends_with_status_130_in_one_line(self):
        # Short broadcast elements never reach the loop's own interrupt poll: the broadcast polls between them.
        for loop in ("while True { 1 }", 'xs = [1] * 100000\nwhile True { ys = xs.[(x) => { x + 1 }] }',
                     'xs = ["a"] * 100000\nwhile True { ys = xs.[(x) => { x }] }'):
            with self.subTest(loop=loop):
                with tempfile.NamedTemporaryFile("w", suffix=".omb", delete=False) as f:
                    f.write(f'print("started")\n{loop}\n')
                self.addCleanup(os.remove, f.name)
                # A suite started in the background inherits an ignored SIGINT, and the
                # interpreter keeps it ignored: the child gets the default back.
                proc = subprocess.Popen([sys.executable, "-m", "ombrel", f.name], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                self.addCleanup(proc.kill)
                self.assertEqual(proc.stdout.readline(), "started\n")
                proc.send_signal(signal.SIGINT)
                out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, out, err), (130, "", f"{f.name}: KeyboardInterrupt\n"))

    def test_failures_escaping_the_pipeline_are_one_line(self):
        # What escapes the pipeline itself (a Ctrl-C or exhausted memory in a
        # long single operation, an error of the host): never a traceback.
        from ombrel import __main__ as runner
        with tempfile.NamedTemporaryFile("w", suffix=".omb", delete=False) as f:
            f.write("1\n")
        self.addCleanup(os.remove, f.name)
        cases = [(KeyboardInterrupt(), 130, "KeyboardInterrupt"), (MemoryError(), 1, "MemoryError"),
                 (MemoryError("no room\nat all"), 1, "MemoryError: no room"),
                 (OSError(5, "Input/output error"), 1, "OSError: [Errno 5] Input/output error")]
        for exc, status, line in cases:
            class Failing:
                def __getattr__(self, name):
                    def fail(*args):
                        if name == "execute":
                            raise exc
                    return fail
            with self.subTest(type(exc).__name__), contextlib.redirect_stderr(io.StringIO()) as err:
                saved = e.Pipeline
                e.Pipeline = Failing
                try:
                    got = runner.main([f.name])
                finally:
                    e.Pipeline = saved
                self.assertEqual((got, err.getvalue()), (status, f"{f.name}: {line}\n"))


if __name__ == "__main__":
    unittest.main()
