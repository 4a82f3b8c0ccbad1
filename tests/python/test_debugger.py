"""Debug sessions and the console debugger over small programs, through the package stand-ins."""
import os
import select
import subprocess
import sys
import tempfile
import termios
import threading
import time
import pty
import unittest

from ombrel import Ombrel
from ombrel._engine import DebugCallback, DebugSession, Op
from ombrel.semantic.opcode import OpCode

CALL = "f = (a) => {\n    b = a + 1\n    return b\n}\nx = f(2)\nx * 10\n"


def started(source, lines=(), ombrel=None):
    s = DebugSession(source)
    for line in lines:
        s.add_breakpoint(line)
    s.start(ombrel or Ombrel())
    return s


def pauses(session, answer="c", limit=50):
    """Every event of the run, answering each pause with `answer`."""
    seen = []
    for _ in range(limit):
        event = session.wait_for_event(10)
        seen.append(event)
        if event is None or event[0] != "paused":
            return seen
        session.send_command(answer)
    raise AssertionError("the run did not end")


class SessionTest(unittest.TestCase):
    def test_a_new_session_has_nothing(self):
        s = DebugSession("x = 1")
        self.assertEqual(s.state, "idle")
        for name in ("last_pause_line", "last_pause_col", "last_pause_start_byte", "last_pause_snippet",
                     "last_pause_locals_repr", "last_pause_call_stack"):
            self.assertIsNone(getattr(s, name), name)
        for getter in (s.get_last_pause_locals_py, s.get_sourcemap, s.get_vm, s.get_ombrel_globals):
            self.assertIsNone(getter())
        self.assertIsNone(s.send_command("c"))
        self.assertIsNone(s.wait_for_event(-1))
        self.assertIsNone(s.add_runtime_breakpoint(1))
        self.assertIsNone(s.remove_runtime_breakpoint(1))
        with self.assertRaises(TypeError):
            DebugSession(b"x")
        with self.assertRaises(TypeError):
            s.send_command(1)
        with self.assertRaises(OverflowError):
            s.add_breakpoint(-1)
        with self.assertRaises(TypeError):
            s.wait_for_event("soon")

    def test_breakpoint_in_a_function(self):
        s = started(CALL, [2])
        kind, (line, col, locals_repr, snippet, stack, start, locals_py) = s.wait_for_event(10)
        self.assertEqual((kind, line, col, start), ("paused", 2, 9, CALL.index("a + 1")))
        # `b` is not bound yet at the pause: it is not listed.
        self.assertEqual(locals_repr, [("a", "2")])
        self.assertEqual(locals_py, {"a": 2})
        self.assertEqual(snippet, "  1 | f = (a) => {\n  2 |     b = a + 1\n    |         ^\n  3 |     return b\n  4 | }")
        self.assertEqual(stack, [("f", CALL.index("f(2)"))])
        self.assertEqual((s.state, s.last_pause_line, s.last_pause_col, s.last_pause_start_byte),
                         ("paused", 2, 9, start))
        self.assertEqual((s.last_pause_locals_repr, s.last_pause_call_stack, s.last_pause_snippet),
                         (locals_repr, stack, snippet))
        self.assertIs(s.get_last_pause_locals_py(), locals_py)
        self.assertEqual(repr(s.get_sourcemap()), f'SourceMap("<input>", {len(CALL)} bytes)')
        self.assertEqual(type(s.get_vm()).__name__, "VM")
        self.assertIn("f", s.get_ombrel_globals())
        s.send_command("c")
        self.assertEqual(s.state, "paused")
        self.assertEqual(s.wait_for_event(10), ("finished", 30))
        self.assertEqual(s.state, "finished")

    def test_a_pause_inside_a_handler_sees_the_caught_error(self):
        # int()'s failures, made with or without Python's exception (a
        # non-ASCII token), read back at a pause inside the handler.
        source = ('f = (ts) => {\n    bad = 0\n    for t in ts {\n        try { int(t) } except { e: ValueError => {\n'
                  '            bad = bad + 1\n        } }\n    }\n    bad\n}\nf(["1", "x", "2", "k", "é"])\n')
        s = started(source, [5])
        caught = []
        for event in pauses(s)[:-1]:
            seen = event[1][6]
            if seen.get("t") in ("x", "k", "é") and "e" in seen:
                caught.append((seen["t"], seen["e"], seen["bad"]))
        self.assertEqual(caught, [(t, f"invalid literal for int() with base 10: {t!r}", n)
                                  for n, t in enumerate(("x", "k", "é"))])
        self.assertEqual(s.state, "finished")

    def test_steps_across_a_call(self):
        s = started(CALL, [5])
        self.assertEqual(s.wait_for_event(10)[1][4], [])
        s.send_command("step")
        # Step into stops at the next instruction: it runs inside f only once the call is made.
        depths = []
        for _ in range(20):
            s.send_command("s") if depths else None
            event = s.wait_for_event(10)
            depths.append(len(event[1][4]))
            if depths[-1]:
                break
        self.assertEqual(depths[-1], 1)
        s.send_command("out")
        event = s.wait_for_event(10)
        self.assertEqual((event[1][0], event[1][4]), (5, []))
        s.send_command("c")
        self.assertEqual(s.wait_for_event(10), ("finished", 30))

        # Stepping over at top level never stops inside f.
        s = started(CALL, [5])
        events = pauses(s, answer="next")
        self.assertEqual(events[-1], ("finished", 30))
        self.assertTrue(all(e[1][4] == [] for e in events[:-1]))

    def test_evaluating_at_a_pause_as_the_program_runs(self):
        # What the Python side evaluates at a pause, in the program's names
        # and the paused frame's locals, runs as the program runs.
        source = "enum Col { Red; Green }\nf = (v) => {\n    w = v\n    w\n}\nf(Col.Green)\n"
        s = started(source, [3])
        event = s.wait_for_event(10)
        self.assertEqual(event[0], "paused")
        evaluator = Ombrel()
        evaluator.context.globals.update(s.get_ombrel_globals())
        evaluator.context.globals.update(s.get_last_pause_locals_py())
        from ombrel._engine import Pipeline
        big = "[match 2 ** 63 { 9223372036854775808 => { 1 } _ => { 2 } }, match None { 9223372036854775808 => { 1 } _ => { 2 } }]"
        for text, value in [('match v { Col.Green => { "g" } _ => { "o" } }', "g"),
                            ("match v { Col.Red | Col.Green => { str(v) } }", "Col.Green"),
                            (big, Pipeline().execute(big))]:
            with self.subTest(text=text):
                evaluator.parse(text)
                self.assertEqual(evaluator.execute(), value)
        s.send_command("c")
        self.assertEqual(s.wait_for_event(10)[0], "finished")

    def test_call_stacks_of_recursive_calls(self):
        source = "f = (n) => {\n    if n == 0 { return 0 }\n    f(n - 1) + 1\n}\nf(3)\n"
        stacks = [e[1][4] for e in pauses(started(source, [2]))[:-1]]
        outer, inner = ("f", 59), ("f", 46)
        self.assertEqual(stacks, [[outer] + [inner] * k for k in range(4)])

    def test_pause_rules(self):
        loop = "total = 0\nfor i in range(3) {\n    total = total + i\n}\ntotal\n"
        events = pauses(started(loop, [3]))
        self.assertEqual([e[1][6]["i"] for e in events[:-1]], [0, 1, 2])
        self.assertEqual(events[-1], ("finished", 3))
        # A line holding a call stops again when the call returns to it.
        events = pauses(started(CALL, [5]))
        self.assertEqual([(e[1][0], len(e[1][4])) for e in events[:-1]], [(5, 0), (5, 0)])
        # Without breakpoints a run never stops; a line past the end adds none.
        self.assertEqual(pauses(started(CALL, [99])), [("finished", 30)])

        class WithBreakpoint(Ombrel):
            def parse(self, source):
                super().parse(source)
                self.code.insert(1, Op(int(OpCode.BREAKPOINT), (), {}, start_byte=6, end_byte=7))

        events = pauses(started("x = 1\ny = 2\ny\n", ombrel=WithBreakpoint()))
        self.assertEqual([e[0] for e in events], ["paused", "finished"])
        self.assertEqual(events[0][1][0], 2)

    def test_outcomes(self):
        marker = object()
        o = Ombrel()
        o.context.globals["marker"] = marker
        self.assertIs(pauses(started("marker", ombrel=o))[0][1], marker)
        self.assertEqual(pauses(started("x = 1 / 0")), [("error", "ZeroDivisionError: division by zero")])
        s = started("x = 1")
        self.assertEqual(s.wait_for_event(10), ("finished", 1))
        t = time.monotonic()
        self.assertIsNone(s.wait_for_event(0.2))  # the callback still holds a sender
        self.assertGreaterEqual(time.monotonic() - t, 0.19)

    def test_time_outs(self):
        s = started("x = 1")
        s.wait_for_event(10)
        with self.assertRaises(BaseException) as cm:
            s.wait_for_event(-0.5)
        self.assertEqual(str(cm.exception), "cannot convert float seconds to Duration: value is negative")
        for bad in (float("nan"), float("inf"), 2.0**64):
            with self.subTest(timeout=bad), self.assertRaises(BaseException) as cm:
                s.wait_for_event(bad)
            self.assertEqual(str(cm.exception), "cannot convert float seconds to Duration: value is either too big or NaN")
        self.assertIsNone(s.wait_for_event(0))

    def test_a_queued_command_answers_one_pause(self):
        s = started("total = 0\nfor i in range(3) {\n    total = total + i\n}\ntotal\n", [3])
        s.send_command("continue")  # sent while the program runs
        self.assertEqual(s.wait_for_event(10)[1][6]["i"], 0)
        self.assertEqual(s.wait_for_event(10)[1][6]["i"], 1)
        self.assertIsNone(s.wait_for_event(0.3))  # the second pause waits for its answer
        for word in ("quit", "C"):  # every other word continues
            s.send_command(word)
        self.assertEqual(s.wait_for_event(10)[1][6]["i"], 2)  # answered by the queued "C"
        self.assertEqual(s.wait_for_event(10), ("finished", 3))

    def test_runtime_breakpoints_work_during_the_run(self):
        s = started(CALL, [5])
        s.wait_for_event(10)
        s.add_breakpoint(3)  # changes only the next start
        s.add_runtime_breakpoint(3)  # an indented line of the function body
        s.send_command("c")
        event = s.wait_for_event(10)
        self.assertEqual((event[1][0], event[1][4][0][0]), (3, "f"))
        s.remove_runtime_breakpoint(5)
        s.send_command("c")
        self.assertEqual(s.wait_for_event(10), ("finished", 30))

    def test_second_start_and_destruction(self):
        s = started(CALL, [2])
        first_vm = s.get_vm()
        self.assertEqual(s.wait_for_event(10)[0], "paused")
        s.start(Ombrel())  # the first run goes on without stopping
        self.assertIsNot(s.get_vm(), first_vm)
        self.assertEqual(s.state, "running")
        events = pauses(s)
        self.assertEqual([e[0] for e in events], ["paused", "finished"])
        o = Ombrel()
        s = started("x = 0\nfor i in range(5) {\n    x = x + i\n}\n", [3], ombrel=o)
        self.assertEqual(s.wait_for_event(10)[0], "paused")
        del s  # returns once the program has run to its end
        self.assertEqual(o.context.globals["x"], 10)

    def test_waits_release_the_lock_during_a_long_run(self):
        s = started("i = 0\nwhile i < 50000000 {\n    i = i + 1\n}\n")
        t = time.monotonic()
        self.assertIsNone(s.wait_for_event(0.3))
        self.assertLess(time.monotonic() - t, 5)
        ticks = []
        worker = threading.Thread(target=lambda: ticks.append(1))
        worker.start()
        worker.join(5)
        self.assertEqual(ticks, [1])

    def test_exit_stops_live_programs(self):
        # A paused program and an endless one without pauses: the interpreter still exits cleanly.
        script = ("from ombrel import Ombrel\nfrom ombrel._engine import DebugSession\n"
                  "src = 'i = 0\\nwhile True {\\n    i = i + 1\\n}\\n'\n"
                  "s = DebugSession(src)\ns.add_breakpoint(3)\ns.start(Ombrel())\nprint(s.wait_for_event(10)[0])\n"
                  "t = DebugSession(src)\nt.start(Ombrel())\nprint(t.wait_for_event(0.1))\n")
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "paused\nNone\n", ""))

    def test_other_threads_are_refused(self):
        s = DebugSession("x = 1")
        errors = []

        def use():
            try:
                s.add_breakpoint(1)
            except BaseException as e:
                errors.append(str(e))
        t = threading.Thread(target=use)
        t.start()
        t.join()
        self.assertEqual(errors, ["_engine::debug::session::DebugSession is unsendable, but sent to another thread"])

    def test_callback_has_no_constructor(self):
        with self.assertRaises(TypeError):
            DebugCallback()


def seen_pauses(events):
    """(line, locals as name=repr text, names of the call stack) of each pause, and the run's end."""
    return ([(e[1][0], " ".join(f"{n}={r}" for n, r in e[1][2]), [c[0] for c in e[1][4]]) for e in events[:-1]],
            events[-1])


JIT_ON = 'pragma("jit", True)\n'


class CallbackRoadsTest(unittest.TestCase):
    """A breakpoint inside a function that Python, a broadcast or an ND operator calls back pauses each time its
    line runs, with the callback's locals and the calls it was made from; the run's result stays the same."""

    ROADS = [
        ("a sort's key over records",
         "struct R { n = 0 }\nk = (r) => {\n  r.n * 10\n}\nrs = sorted([R(3), R(1), R(2)], key=k)\n"
         "rs[0].n * 100 + rs[1].n * 10 + rs[2].n\n", [3],
         [(3, "r=R(n=3)", ["k"]), (3, "r=R(n=1)", ["k"]), (3, "r=R(n=2)", ["k"])], 123),
        ("max and min keys",
         "k = (x) => {\n  x % 7\n}\n[max([3, 40, 5], key=k), min([8, 2], key=k)]\n", [2],
         [(2, f"x={x}", ["k"]) for x in (3, 40, 5, 8, 2)], [40, 8]),
        ("map and filter consumed by a loop",
         "f = (x) => {\n  x * 2\n}\ng = (x) => {\n  x > 1\n}\nt = 0\nfor v in map(f, [1, 2]) { t = t + v }\n"
         "for v in filter(g, [1, 3]) { t = t + v }\nt\n", [2, 5],
         [(2, "x=1", ["f"]), (2, "x=2", ["f"]), (5, "x=1", ["g"]), (5, "x=3", ["g"])], 9),
        ("a broadcast of a function and of a lambda",
         "sq = (x) => {\n  x * x\n}\n[[2, 3].[sq], [5, 4].[(y) => {\n  y + 1\n}]]\n", [2, 5],
         [(2, "x=2", ["sq"]), (2, "x=3", ["sq"]), (5, "y=5", ["<lambda>"]), (5, "y=4", ["<lambda>"])],
         [[4, 9], [6, 5]]),
        ("ND maps, sequential and in threads",
         'f = (x) => {\n  x * 5\n}\na = ~>([1, 2], f)\npragma("nd_mode", ND.thread)\nb = [3].[~> f]\na + b\n', [2],
         [(2, f"x={x}", ["f"]) for x in (1, 2, 3)], [5, 10, 15]),
        # The recursion's handle among the locals is dropped on the front end's thread.
        ("an ND recursion, called and broadcast",
         "f = ~~(n, rec) => {\n  if n < 2 { return n }\n  rec(n - 1) + rec(n - 2)\n}\n[f(2), [3].[~~ (n, rec) => {\n"
         "  n\n}]]\n", [2, 6],
         [(2, f"n={n} rec=NDVmRecur(~~)", ["<lambda>"] * depth) for n, depth in ((2, 1), (1, 2), (0, 2))]
         + [(6, "n=3 rec=NDVmDecl(~~)", ["<lambda>"])], [1, [3]]),
        # Nothing of the caller runs between two calls of a body of one position.
        ("a one-position body called again at once",
         "x = 0\ne = (r) => { 5 }\n[3, 1].[e]\n", [2], [(2, "x=0", []), (2, "r=3", ["e"]), (2, "r=1", ["e"])],
         [5, 5]),
        ("a callback inside a callback",
         "g = (r) => {\n  -r\n}\nf = (xs) => {\n  sorted(xs, key=g)\n}\nout = 0\n"
         "for v in map(f, [[2, 1], [3]]) { out = out + v[0] }\nout\n", [2],
         [(2, f"r={r}", ["f", "g"]) for r in (2, 1, 3)], 5),
        ("a struct's operator, called by the program and by a sort",
         "struct P {\n  n = 0\n  op <(self, o) => {\n    self.n < o.n\n  }\n}\nb = P(3) < P(1)\n"
         "ps = sorted([P(2), P(1)])\n[b, ps[0].n]\n", [4],
         [(4, "o=P(n=1) self=P(n=3)", ["op_lt"]), (4, "o=P(n=2) self=P(n=1)", ["op_lt"])], [False, 1]),
    ]

    def test_each_road_pauses_every_time(self):
        unraisable = []
        saved, sys.unraisablehook = sys.unraisablehook, unraisable.append
        try:
            for jit in (False, True):
                for name, source, lines, want, result in self.ROADS:
                    with self.subTest(name, jit=jit):
                        shift = int(jit)
                        events = pauses(started(JIT_ON * jit + source, [n + shift for n in lines]))
                        got, end = seen_pauses(events)
                        self.assertEqual(got, [(n + shift, loc, stack) for n, loc, stack in want])
                        self.assertEqual(end, ("finished", result))
                        del events
                        self.assertEqual([str(u.exc_value) for u in unraisable], [])
        finally:
            sys.unraisablehook = saved

    def test_a_sort_compares_as_often_as_without_the_debugger(self):
        class P:
            def __init__(self, n):
                self.n = n

            def __lt__(self, o):
                calls.append((self.n, o.n))
                return self.n < o.n
        calls = []
        sorted([P(n) for n in (3, 1, 2, 5, 4)])
        source = ("struct P {\n  n = 0\n  op <(self, o) => {\n    self.n < o.n\n  }\n}\n"
                  "ps = sorted([P(3), P(1), P(2), P(5), P(4)])\nps[0].n\n")
        got, end = seen_pauses(pauses(started(source, [4])))
        self.assertEqual(got, [(4, f"o=P(n={b}) self=P(n={a})", ["op_lt"]) for a, b in calls])
        self.assertEqual(end, ("finished", 1))

    def test_stepping_into_and_over_a_callback(self):
        source = "k = (r) => {\n  r\n}\ns = sorted([3, 1], key=k)\ns\n"
        # Step into from the call's line reaches the key's body, for each item, then the line again.
        s = started(source, [4])
        seen = []
        for _ in range(40):
            event = s.wait_for_event(10)
            if event[0] != "paused":
                break
            seen.append((event[1][0], event[1][6].get("r"), [c[0] for c in event[1][4]]))
            s.send_command("s")
        self.assertEqual(event, ("finished", [1, 3]))
        inside = [p for p in seen if p[2]]
        self.assertEqual({(line, r) for line, r, _ in inside}, {(1, 3), (2, 3), (1, 1), (2, 1)})
        self.assertTrue(all(stack == ["k"] for _, _, stack in inside))
        after = seen[max(i for i, p in enumerate(seen) if p[2]) + 1:]
        self.assertEqual((after[0], after[-1]), ((4, None, []), (5, None, [])))
        # Step over never stops inside it; step out of it comes back to the call's line.
        self.assertTrue(all(e[1][4] == [] for e in pauses(started(source, [4]), answer="next")[:-1]))
        s = started(source, [2])
        self.assertEqual(s.wait_for_event(10)[1][4], [("k", source.index("k)"))])
        s.send_command("out")
        event = s.wait_for_event(10)
        self.assertEqual((event[1][0], event[1][4]), (4, []))
        s.send_command("c")
        self.assertEqual(s.wait_for_event(10), ("finished", [1, 3]))

    def test_an_error_in_a_callback(self):
        source = "k = (r) => {\n  10 / r\n}\ns = 0\ntry { s = sorted([2, 0], key=k) } except { e: ZeroDivisionError => { s = -1 } }\n" \
                 "[s, sorted([1, 0], key=k)]\n"
        got, end = seen_pauses(pauses(started(source, [2])))
        self.assertEqual(got, [(2, f"r={r}", ["k"]) for r in (2, 0, 1, 0)])
        self.assertEqual(end, ("error", "ZeroDivisionError: division by zero"))


class CallbackTest(unittest.TestCase):
    """The callback driven directly, the test playing the front end."""

    def setUp(self):
        import _ombrel_debugcb
        self.cb = _ombrel_debugcb
        self.callback, self.front = _ombrel_debugcb.make("a = 1\nb = 2\n")

    def stderr_of(self, fn):
        import tempfile
        with tempfile.TemporaryFile(mode="w+") as tmp:
            sys.stderr.flush()
            saved = os.dup(2)
            os.dup2(tmp.fileno(), 2)
            try:
                result = fn()
            finally:
                os.dup2(saved, 2)
                os.close(saved)
            tmp.seek(0)
            return result, tmp.read()

    def test_a_pause(self):
        locals_ = {"b": [1], "a": "x"}
        self.cb.send(self.front, 3)
        self.cb.send(self.front, 4)
        self.assertEqual(self.callback(6, locals_, [("main", 0), ("f", 6, "extra")]), 3)
        self.assertEqual(self.callback(start_byte=0, locals_dict={}, call_stack=[]), 4)  # each code answers one pause
        (first, second) = self.cb.events(self.front)
        line, col, start, snippet, pairs, stack, copy = first
        self.assertEqual((line, col, start), (2, 1, 6))
        self.assertEqual(snippet, "  1 | a = 1\n  2 | b = 2\n    | ^\n  3 | ")
        self.assertEqual(pairs, [("a", "'x'"), ("b", "[1]")])
        self.assertEqual(stack, [("main", 0), ("f", 6)])
        self.assertEqual(copy, locals_)
        self.assertIsNot(copy, locals_)
        self.assertIs(copy["b"], locals_["b"])
        self.assertEqual(second[4:6], ([], []))

    def test_refused_arguments_send_nothing(self):
        cases = [((2**32, {}, []), OverflowError), ((0, [], []), TypeError), ((0, {}, ()), TypeError),
                 ((0, {1: 2}, []), TypeError), ((0, {}, [["f", 1]]), TypeError), ((0, {}, [("f",)]), IndexError)]
        for args, kind in cases:
            with self.subTest(args=args), self.assertRaises(kind):
                self.callback(*args)
        self.assertEqual(self.cb.events(self.front), [])
        self.cb.send(self.front, 2)
        self.assertEqual(self.callback(0, {}, []), 2)  # no code was consumed

    def test_a_closed_channel_continues_at_once_silently(self):
        self.cb.close(self.front, False)
        t = time.monotonic()
        result, err = self.stderr_of(lambda: self.callback(0, {}, []))
        self.assertEqual((result, err), (1, ""))
        self.assertLess(time.monotonic() - t, 5)
        self.cb.close(self.front, False)

    def test_an_aborted_channel_interrupts(self):
        self.cb.close(self.front, True)
        with self.assertRaises(KeyboardInterrupt):
            self.callback(0, {}, [])

    def test_nobody_answering(self):
        result, err = self.stderr_of(lambda: self.cb.silent_wait(5, 20))
        self.assertEqual(result, 1)
        self.assertEqual(err, "".join(f"debug callback: no command received (attempt {i}/5)\n" for i in range(1, 6))
                         + "debug callback: timeout expired, auto-continuing\n")


def run_console(source, breakpoints, keys, extra="", files=None):
    """run_debugger in a child process whose standard input and error are a pseudo-terminal (echo off) and whose
    standard output is a pipe; returns the exit status, the terminal transcript and what reached standard output.
    With `files` (name: text) the program is "main.omb" beside them, in the child's working directory."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    named = ', filename="main.omb"' if files is not None else ""
    code = (f"import sys\nfrom ombrel._engine import run_debugger\n{extra}\n"
            f"sys.exit(run_debugger({source!r}, {breakpoints!r}{named}))\n")
    with tempfile.TemporaryDirectory() as folder:
        for name, text in (files or {}).items():
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write(text)
        return run_child(code, master, slave, keys, folder if files is not None else None)


def run_child(code, master, slave, keys, cwd):
    child = subprocess.Popen([sys.executable, "-c", code], stdin=slave, stderr=slave, stdout=subprocess.PIPE, cwd=cwd)
    os.close(slave)
    os.write(master, keys.encode())
    transcript = b""
    try:
        while select.select([master], [], [], 30)[0]:
            chunk = os.read(master, 4096)
            if not chunk:
                break
            transcript += chunk
    except OSError:  # the child closed the terminal
        pass
    status = child.wait(30)
    stdout = child.stdout.read()
    child.stdout.close()
    os.close(master)
    return status, transcript.decode().replace("\r\n", "\n"), stdout


PAUSE2 = ("\nStopped at line 2, col 9\n    1 | f = (a) => {\n    2 |     b = a + 1\n      |         ^\n"
          "    3 |     return b\n    4 | }\n\r(ombrel-dbg:L2) > ")
HEADER = "Ombrel Debugger\nType 'h' for help.\n"


class ConsoleTest(unittest.TestCase):
    def check(self, source, breakpoints, keys, want, status=0):
        got_status, transcript, stdout = run_console(source, breakpoints, keys)
        self.assertEqual(transcript, want)
        self.assertEqual((got_status, stdout), (status, b""))

    def test_looking_around_at_a_pause(self):
        self.check(CALL, [2], "v\nbt\nl\np a + 100\np nope\nfoo\nb 5\nrb 5\nb 999\nc\n",
                   HEADER + PAUSE2 + "  a = 2\n"
                   "\r(ombrel-dbg:L2) >   #0 f at line 5\n"
                   "\r(ombrel-dbg:L2) >     1 | f = (a) => {\n    2 |     b = a + 1\n      |         ^\n"
                   "    3 |     return b\n    4 | }\n    5 | x = f(2)\n    6 | x * 10\n    7 | \n"
                   "\r(ombrel-dbg:L2) >   = 102\n"
                   "\r(ombrel-dbg:L2) >   Error: NameError: nope\n"
                   "\r(ombrel-dbg:L2) > Unknown command: foo. Type 'h' for help.\n"
                   "\r(ombrel-dbg:L2) > Breakpoint set at line 5\n"
                   "\r(ombrel-dbg:L2) > Breakpoint removed at line 5\n"
                   "\r(ombrel-dbg:L2) > Breakpoint set at line 999\n"
                   "\r(ombrel-dbg:L2) > \nExecution finished. Result: 30\n")

    def test_help(self):
        from ombrel._engine import format_debug_help
        self.check("x = 1\n", [1], "h\nc\n",
                   HEADER + "\nStopped at line 1, col 1\n    1 | x = 1\n      | ^\n    2 | \n\r(ombrel-dbg:L1) > "
                   + format_debug_help() + "\n\r(ombrel-dbg:L1) > \nExecution finished. Result: 1\n")

    def test_stepping_and_repeat(self):
        # The first empty line steps into (into f's body, line 2 again per instruction); after c, one continues.
        self.check(CALL, [2, 5], "c\n\n\n",
                   HEADER + "\nStopped at line 5, col 5\n    3 |     return b\n    4 | }\n    5 | x = f(2)\n"
                   "      |     ^\n    6 | x * 10\n    7 | \n\r(ombrel-dbg:L5) > " + PAUSE2 +
                   "\nStopped at line 5, col 5\n    3 |     return b\n    4 | }\n    5 | x = f(2)\n"
                   "      |     ^\n    6 | x * 10\n    7 | \n\r(ombrel-dbg:L5) > "
                   "\nExecution finished. Result: 30\n")
        status, transcript, stdout = run_console(CALL, [5], "s\n\no\nn\nc\n")
        self.assertEqual((status, stdout), (0, b""))
        self.assertIn("Stopped at line 1, col 12", transcript)  # s went into f: its body's brace
        self.assertTrue(transcript.endswith("\nExecution finished. Result: 30\n"))

    def test_repl_mode(self):
        self.check(CALL, [2], "repl\ny = a * 2\ny\nNone\nz = (\n 1 +\n 2)\nz + y\nrepl\nv\n/exit\np y\nrepl\n\nrepl\nc\n",
                   HEADER + PAUSE2 + "Entering REPL (type /exit or empty line to return to debugger)\n"
                   "(repl:L2) => (repl:L2) =>   4\n(repl:L2) => (repl:L2) => ... ... (repl:L2) =>   7\n"
                   "(repl:L2) => Already in REPL mode.\n(repl:L2) =>   a = 2\n"
                   "(repl:L2) => Leaving REPL, back to debugger.\n"
                   "\r(ombrel-dbg:L2) >   Error: NameError: y\n"
                   "\r(ombrel-dbg:L2) > Entering REPL (type /exit or empty line to return to debugger)\n"
                   "(repl:L2) => Leaving REPL, back to debugger.\n"
                   "\r(ombrel-dbg:L2) > Entering REPL (type /exit or empty line to return to debugger)\n"
                   "(repl:L2) => \nExecution finished. Result: 30\n")

    def test_p_and_the_repl_evaluate_as_the_program_runs(self):
        # Whatever a program can hold gives there what it gives in the program.
        source = "enum Col { Red; Green }\nf = (v) => {\n    w = v\n    w\n}\ncount = 0\nf(Col.Green)\n"
        status, transcript, stdout = run_console(
            source, [3],
            'p match v { Col.Green => { "g" } _ => { "o" } }\n'
            'p match tuple(v, 1) { (Col.Red, _) => { "r" } (Col.Green, k) => { k } }\n'
            'repl\nbump = () => { count = count + 1 }\nbump()\nbump()\ncount\n/exit\nc\n')
        self.assertEqual((status, stdout), (0, b""))
        self.assertIn("\r(ombrel-dbg:L3) >   = 'g'\n\r(ombrel-dbg:L3) >   = 1\n", transcript)
        self.assertIn("(repl:L3) => (repl:L3) =>   1\n(repl:L3) =>   2\n(repl:L3) =>   2\n", transcript)
        self.assertTrue(transcript.endswith("Execution finished. Result: Col.Green\n"), transcript)

    def test_quitting_ends_even_an_endless_program(self):
        self.check("i = 0\nwhile True {\n    i = i + 1\n}\n", [3], "q\n",
                   HEADER + "\nStopped at line 3, col 9\n    1 | i = 0\n    2 | while True {\n    3 |     i = i + 1\n"
                   "      |         ^\n    4 | }\n    5 | \n\r(ombrel-dbg:L3) > Aborting.\n")
        status, transcript, _ = run_console("i = 0\nwhile True {\n    i = i + 1\n}\n", [3], "repl\nq\n")
        self.assertEqual(status, 0)
        self.assertEqual(transcript.count("Aborting."), 1)

    def test_end_of_input_and_errors(self):
        self.check("x = 1\ny = x / 0\n", [1, 2], "\x04",
                   HEADER + "\nStopped at line 1, col 1\n    1 | x = 1\n      | ^\n    2 | y = x / 0\n    3 | \n"
                   "\r(ombrel-dbg:L1) > \n\nStopped at line 2, col 5\n    1 | x = 1\n    2 | y = x / 0\n      |     ^\n"
                   "    3 | \n\r(ombrel-dbg:L2) > \n\nExecution error: ZeroDivisionError: division by zero\n"
                   "  <input>, line 2:\n  2 | y = x / 0\n    |     ^\n", status=1)
        # An error inside a function names the function's line, not the call's.
        self.check(CALL.replace("return b", "return b / 0"), [], "",
                   HEADER + "\nExecution error: ZeroDivisionError: division by zero\n"
                   "  <input>, line 3:\n  3 |     return b / 0\n    |            ^\n", status=1)

    def test_a_pause_inside_a_sort_key(self):
        # The backtrace names the key and the line of the call that Python made it from; the output is the run's.
        source = "k = (r) => {\n  print(r)\n  r * 2\n}\nprint(sorted([3, 1], key=k))\n"
        status, transcript, stdout = run_console(source, [3], "bt\np r + 100\nc\nv\nc\n")
        self.assertEqual((status, stdout), (0, b"3\n1\n[1, 3]\n"))
        self.assertEqual(transcript.count("Stopped at line 3, col 3"), 2)
        self.assertIn("\r(ombrel-dbg:L3) >   #0 k at line 5\n\r(ombrel-dbg:L3) >   = 103\n", transcript)
        self.assertIn("\r(ombrel-dbg:L3) >   r = 1\n", transcript)
        self.assertTrue(transcript.endswith("\nExecution finished. Result: None\n"))

    def test_inside_an_imported_module(self):
        # Stepping into a function of an imported module, the backtrace across both files, listing there and the
        # failure there: each names the module's file, and shows its lines.
        helper = "inner = (v) => {\n    v / (v - 2)\n}\nmul = (i) => {\n    inner(i * 2) + 1\n}\n"
        main = 'h = import("helper")\nfor i in [0, 1] {\n    h.mul(i)\n}\n'
        status, transcript, stdout = run_console(main, [3], "s\n" * 8 + "bt\nl\nc\nc\n", files={"helper.omb": helper})
        self.assertEqual((status, stdout), (1, b""))
        # On the way in: the call in the program, then the module's function.
        self.assertIn("\nStopped at line 3, col 11\n    1 | h = import(\"helper\")\n", transcript)
        self.assertIn("\nStopped at line 4, col 14\n  helper.omb:\n    2 |     v / (v - 2)\n", transcript)
        inside = transcript[transcript.index("\nStopped at line 1, col 16"):]
        self.assertEqual(inside,
                         "\nStopped at line 1, col 16\n  helper.omb:\n    1 | inner = (v) => {\n      |                ^\n"
                         "    2 |     v / (v - 2)\n    3 | }\n\r(ombrel-dbg:L1) > "
                         "\nStopped at line 2, col 5\n  helper.omb:\n    1 | inner = (v) => {\n    2 |     v / (v - 2)\n"
                         "      |     ^\n    3 | }\n    4 | mul = (i) => {\n\r(ombrel-dbg:L2) > "
                         "  #0 inner at line 5 in helper.omb\n  #1 mul at line 3\n\r(ombrel-dbg:L2) > "
                         "  helper.omb:\n    1 | inner = (v) => {\n    2 |     v / (v - 2)\n      |     ^\n    3 | }\n"
                         "    4 | mul = (i) => {\n    5 |     inner(i * 2) + 1\n    6 | }\n    7 | \n\r(ombrel-dbg:L2) > "
                         "\nStopped at line 3, col 5\n    1 | h = import(\"helper\")\n    2 | for i in [0, 1] {\n"
                         "    3 |     h.mul(i)\n      |     ^\n    4 | }\n    5 | \n\r(ombrel-dbg:L3) > "
                         "\nExecution error: ZeroDivisionError: division by zero\n"
                         "  helper.omb, line 2:\n  2 |     v / (v - 2)\n    |          ^\n")

    def test_argument_errors(self):
        from ombrel._engine import run_debugger
        with self.assertRaises(TypeError):
            run_debugger("x = 1", "12")
        with self.assertRaises(TypeError):
            run_debugger("x = 1", [], verbose=1)
        with self.assertRaises(OverflowError):
            run_debugger("x = 1", [-1])
        o = Ombrel()
        o.vm_mode = "off"
        with self.assertRaises(RuntimeError):  # a syntax error in the set-up reaches the caller
            run_debugger("x = = 1", [], ombrel_instance=o)
        self.assertEqual(o.vm_mode, "off")


if __name__ == "__main__":
    unittest.main()
