"""How a program ends as users run it: `exit(N)` and Ctrl-C across every
boundary (broadcasts, ND operations in each mode, Python callbacks, operator
methods), under the runner and under the debugger."""
import itertools
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

MODES = ("sequential", "thread", "process")
# An empty configuration: no settings of the machine's own shape a run here.
ENV = dict(os.environ)


def setUpModule():
    fd, ENV["OMBREL_CONFIG"] = tempfile.mkstemp(suffix=".toml")
    os.close(fd)


def tearDownModule():
    os.remove(ENV["OMBREL_CONFIG"])


def write_program(test, text, name="t.omb", directory=None):
    directory = directory or tempfile.mkdtemp()
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    test.addCleanup(lambda: os.path.exists(path) and os.remove(path))
    return path


def run_runner(test, text):
    path = write_program(test, text)
    proc = subprocess.run([sys.executable, "-m", "ombrel", path], capture_output=True, text=True, env=ENV,
                          timeout=120)
    return path, (proc.returncode, proc.stdout, proc.stderr)


class PseudoTerminal:
    """A child process on a pseudo-terminal: Ctrl-C typed there reaches it
    as a user's does, through the terminal's line discipline."""

    def __init__(self, test, argv, env=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                # A suite started in the background ignores SIGINT; the child
                # gets the default back.
                signal.signal(signal.SIGINT, signal.default_int_handler)
                os.environ.update(env or ENV)
                os.execv(sys.executable, [sys.executable] + argv)
            finally:
                os._exit(127)
        self.output = b""
        test.addCleanup(self.kill)

    def read_until(self, marker, seconds=60):
        deadline = time.monotonic() + seconds
        while marker.encode() not in self.output:
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(left):
                raise AssertionError(f"{marker!r} never came; output so far: {self.output!r}")
        return self.output

    def _read(self, seconds):
        ready, _, _ = select.select([self.fd], [], [], seconds)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 4096)
        except OSError:
            return False
        self.output += data
        return bool(data)

    def ctrl_c(self):
        os.write(self.fd, b"\x03")

    def wait(self, seconds=10):
        """The exit status within `seconds`, once all the output is read."""
        deadline = time.monotonic() + seconds
        while self._read(max(0.0, deadline - time.monotonic())):
            pass
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.pid = 0
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        raise AssertionError(f"still running after {seconds} s; output: {self.output!r}")

    def kill(self):
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
            self.pid = 0
        os.close(self.fd)


class ExitTests(unittest.TestCase):
    # Each program prints "before", then calls exit(7) from inside the
    # boundary, inside a handler that would print "caught".
    BOUNDARIES = {
        "broadcast": "[1, 2, 3].[f]",
        "nd map": "~>([1, 2, 3], f)",
        "nd map broadcast": "[1, 2, 3].[~> f]",
        "nd recursion": "~~(2, g)",
        "nd recursion broadcast": "[1, 2].[~~ g]",
        "sorted key": "sorted([3, 2, 1], key=f)",
        "map": "sum(map(f, [1, 2, 3]))",
    }

    def test_exit_crosses_every_boundary_in_every_mode(self):
        for mode in MODES:
            for name, call in self.BOUNDARIES.items():
                if mode != "sequential" and "nd" not in name:
                    continue
                text = (f'pragma("nd_mode", "{mode}")\n'
                        'f = (x) => { if x == 2 { exit(7) }\n x }\n'
                        'g = (n, recur) => { if n == 2 { exit(7) }\n n }\n'
                        'print("before")\n'
                        f'try {{ print({call}) }} except {{ _ => {{ print("caught") }} }}\n'
                        'print("after")\n')
                with self.subTest(mode=mode, boundary=name):
                    _, result = run_runner(self, text)
                    self.assertEqual(result, (7, "before\n", ""))

    def test_exit_from_an_operator_method_and_a_finally(self):
        text = textwrap.dedent("""\
            struct V {
                x = 0
                op +(self, other) => { exit(3) }
            }
            try { V(1) + V(2) } except { e: _ => { print("caught", e) } } finally { print("finally") }
            print("after")
            """)
        _, result = run_runner(self, text)
        self.assertEqual(result, (3, "finally\n", ""))


class CtrlCTests(unittest.TestCase):
    # Items that never end: Ctrl-C must stop them within a second or two,
    # reach the runner as KeyboardInterrupt (status 130, one line), never
    # the language's handler.
    LOOPS = {
        "broadcast": "[1, 2].[(x) => { while True { x } }]",
        "nd map": "~>([1, 2, 3, 4], (x) => { while True { x } })",
        "nd map broadcast": "[1, 2, 3, 4].[~> (x) => { while True { x } }]",
    }

    def interrupt(self, text, env, seconds=5):
        path = write_program(self, text)
        term = PseudoTerminal(self, ["-m", "ombrel", path], env)
        term.read_until("started")
        time.sleep(0.3)
        start = time.monotonic()
        term.ctrl_c()
        status = term.wait(seconds)
        return path, status, time.monotonic() - start, term.output.decode()

    def test_ctrl_c_stops_items_in_every_mode(self):
        # The loops run compiled by the JIT as well: its code polls too.
        for jit, mode, (name, loop) in itertools.product((False, True), MODES, self.LOOPS.items()):
            if mode != "sequential" and "nd" not in name:
                continue
            text = (f'pragma("nd_mode", "{mode}")\nprint("started")\n'
                    f'try {{ {loop} }} except {{ e: _ => {{ print("caught", e) }} }}\nprint("after")\n')
            env = dict(ENV, OMBREL_OPTIMIZE="jit") if jit else ENV
            with self.subTest(jit=jit, mode=mode, loop=name):
                path, status, took, output = self.interrupt(text, env)
                self.assertEqual(status, 130, output)
                self.assertLess(took, 3, output)
                self.assertEqual(output.replace("\r\n", "\n").split("started\n", 1)[1].replace("^C", ""),
                                 f"{path}: KeyboardInterrupt\n")


class ProcessModeTests(unittest.TestCase):
    def test_what_crosses_and_what_falls_back(self):
        cases = [
            # A module of the program's goes by name: the items run in the workers.
            ('os = import("os")\nf = (x) => { os.getpid() }\npids = [1, 2, 3, 4].[~> f]\n'
             'print(import("os").getpid() in pids, len(pids))', "False 4\n", ""),
            # So does a function that calls itself by its name.
            ('os = import("os")\nf = (x) => { if x > 0 { f(x - 1) } else { os.getpid() } }\npids = [1, 2, 3].[~> f]\n'
             'print(import("os").getpid() in pids, len(pids))', "False 3\n", ""),
            # A value that cannot go: said once, however many operations.
            ('lock = import("threading").Lock()\nf = (x) => { lock\n x }\nprint([1, 2].[~> f])\nprint(~>([3], f))',
             "[1, 2]\n[3]\n",
             "ND process mode: `lock` cannot be sent to a worker process; its items run in this process\n"),
        ]
        for text, out, err in cases:
            with self.subTest(text=text):
                _, result = run_runner(self, 'pragma("nd_mode", "process")\n' + text)
                self.assertEqual(result, (0, out, err))

    def test_ctrl_c_while_the_workers_never_answer(self):
        directory = tempfile.mkdtemp()
        worker = write_program(self, "#!/bin/sh\nexec sleep 600\n", "worker", directory)
        os.chmod(worker, 0o755)
        path = write_program(self, 'pragma("nd_mode", "process")\nprint("started")\nprint([1, 2].[~> (x) => { x }])\n')
        term = PseudoTerminal(self, ["-c", f"import os, runpy, sys\nos.environ['OMBREL_WORKER_BIN'] = {worker!r}\n"
                                     f"sys.argv = ['ombrel', {path!r}]\nrunpy.run_module('ombrel', run_name='__main__')"])
        term.read_until("started")
        time.sleep(0.5)
        term.ctrl_c()
        self.assertEqual(term.wait(5), 130, term.output)
        self.assertTrue(term.output.endswith(f"{path}: KeyboardInterrupt\r\n".encode()), term.output)


class DebuggerTests(unittest.TestCase):
    def run_debugger(self, source, stdin="c\n", filename=None, cwd=None):
        code = ("import sys\nfrom ombrel._engine import run_debugger\n"
                f"sys.exit(run_debugger({source!r}, [], filename={filename!r}))\n")
        proc = subprocess.run([sys.executable, "-c", code], input=stdin, capture_output=True, text=True, env=ENV,
                              timeout=60, cwd=cwd)
        return proc.returncode, proc.stdout, proc.stderr

    def test_the_runners_programs_run_under_the_debugger(self):
        directory = tempfile.mkdtemp()
        write_program(self, 'print("loading helper")\ndouble = (x) => { x * 2 }\n', "helper.omb", directory)
        programs = [
            "print([1, 2].[* 10])",
            "f = (x) => { x * 3 }\nprint([1, 2].[f])",
            "print(~>([1, 2], (x) => { x + 1 }))\nprint([1, 2].[~> (x) => { x + 1 }])",
            'pragma("nd_mode", "thread")\nprint([3, 4].[~~ (n, recur) => { if n < 2 { n } else { recur(n - 1) + 1 } }])',
            'm = import("math")\nprint(m.floor(2.5))',
            'h = import("helper")\nprint(h.double(21), [1, 2].[h.double])',
            # The program takes the runner's road: patterns, the names a function
            # stores, a literal only the fallback compiler holds.
            'enum Col { Red; Green }\nprint(match Col.Green { Col.Red => { "r" } Col.Green => { "g" } })',
            'union Sh { Sq(s) Pt }\nprint([Sh.Sq(3), Sh.Pt].[(v) => { match v { Sh.Sq{s} => { s * s } _ => { 0 } } }])',
            'a = 0\ninner = () => { a = 5 }\nouter = () => { inner()\n a + 1 }\nprint(outer(), a)',
            "print(match 2 ** 63 { 9223372036854775808 => { \"big\" } _ => { \"other\" } }, 1.50d + 1)",
        ]
        for source in programs:
            with self.subTest(source=source):
                path = write_program(self, source, "main.omb", directory)
                proc = subprocess.run([sys.executable, "-m", "ombrel", path], capture_output=True, text=True,
                                      env=ENV, timeout=60)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                status, out, err = self.run_debugger(source, filename=path)
                self.assertEqual((status, out), (0, proc.stdout), err)
                self.assertIn("Execution finished.", err)

    def test_ctrl_c_ends_a_run_without_breakpoints_and_at_the_prompt(self):
        code = ("import sys\nfrom ombrel._engine import run_debugger\n"
                "try:\n    status = run_debugger(sys.argv[1], [int(a) for a in sys.argv[2:]])\n"
                "except KeyboardInterrupt:\n    print('interrupted'); sys.exit(5)\n"
                "print('returned', status)\n")
        cases = {
            "endless loop": ('print("started")\nwhile True { 1 }\n', [], "started"),
            "at the prompt": ('x = 1\nprint("end")\n', ["1"], "(ombrel-dbg:L1) > "),
        }
        for name, (source, lines, ready) in cases.items():
            with self.subTest(name):
                term = PseudoTerminal(self, ["-c", code, source] + lines)
                term.read_until(ready)
                time.sleep(0.3)
                term.ctrl_c()
                self.assertEqual(term.wait(5), 5, term.output)
                self.assertIn(b"interrupted", term.output)
                self.assertNotIn(b"end\r\n", term.output)
                self.assertNotIn(b"returned", term.output)

    def test_wait_for_event_honours_ctrl_c(self):
        code = textwrap.dedent("""\
            import os, signal, sys, threading, time
            from ombrel import Ombrel
            from ombrel._engine import DebugSession
            s = DebugSession("while True { 1 }")
            s.start(Ombrel())
            threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
            start = time.monotonic()
            try:
                s.wait_for_event(30)
            except KeyboardInterrupt:
                print("interrupted", s.state, time.monotonic() - start < 3)
            """)
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=ENV, timeout=60,
                              preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.assertEqual((proc.returncode, proc.stdout), (0, "interrupted error True\n"), proc.stderr)


if __name__ == "__main__":
    unittest.main()
