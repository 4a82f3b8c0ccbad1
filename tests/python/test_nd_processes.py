"""Process mode of ND map and ND recursion: the worker program answering
the protocol, the host's batches on it, and the Python pool that takes what
the workers cannot serve. Every mode gives sequential mode's results."""
import os
import signal
import struct
import subprocess
import sys
import time
import unittest

import ombrel.nd as nd
from ombrel import _engine as engine

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCHER = os.path.join(ROOT, "python", "bin", "ombrel")


def outcome(source, mode, setup=None):
    p = engine.Pipeline()
    p.set_nd_mode(mode)
    if setup:
        setup(p)
    try:
        return ("ok", p.execute(source))
    except Exception as e:  # compared by kind and text across modes
        return ("error", type(e).__name__, str(e).split("\n", 1)[0])


# Programs whose work every mode must agree on.
PROGRAMS = {
    "map of ints": "[1, 2, 3].[~> (x) => { x * 2 }]",
    "map of a tuple": "tuple([1, 2.5, \"a\"]).[~> (x) => { x + x }]",
    "nested collections": "[[1, 2], tuple([3, 4]), 5].[~> (x) => { x + 1 }]",
    "closure and strings": "k = 3\nsuffix = \"!\"\n[\"a\", \"bc\"].[~> (s) => { s * k + suffix }]",
    "dicts and sets": "[{\"a\": 1}, {2, 3}].[~> (x) => { x }]",
    "big ints": "[2 ** 70, 3].[~> (x) => { x * 2 }]",
    "empty list": "[].[~> (x) => { x }]",
    "empty tuple": "tuple([]).[~~ (n, recur) => { n }]",
    "memoised recursion": "fib = (n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n"
                          "[10, 20, 30].[~~ fib]",
    "seed of 201": "f = (n, recur) => { if n == 0 { 0 } else { 1 + recur(n - 1) } }\n[201, 5].[~~ f]",
    "too deep": "f = (n, recur) => { if n == 0 { 0 } else { 1 + recur(n - 1) } }\n[202].[~~ f]",
    "lowest-index error": "[1, 0, 2, 0].[~> (x) => { 10 // x }]",
    "error kind kept": "r = 0\ntry { [1, 0].[~> (x) => { 1 // x }] } except { e: ZeroDivisionError => { r = 1 } }\nr",
    "uneven cost": "[3000, 1, 2000, 5].[~> (n) => { t = 0\n for i in range(n) { t = t + i }\n t }]",
    "match and if": "[1, 2, 3].[~> (x) => { match x { 1 => \"one\", _ => if x > 2 { \"big\" } else { \"two\" } } }]",
    # The items' results agree; where the write lands does not: a worker
    # process writes its own copy of the globals.
    "a global written by items": "g = 1\n[1, 2].[~> (x) => { g = x\n g }]",
    "structs": "struct P { x = 0 }\n[P(1), P(2)].[~> (p) => { p.x }]",
    "struct results": "struct P { x = 0 }\n[1, 2].[~> (v) => { P(v) }].[~> (p) => { p.x }]",
    "a function read from globals": "h = (x) => { x * 10 }\n[1, 2].[~> (x) => { h(x) }]",
    "nd inside items": "[[1, 2], [3]].[~> (xs) => { len(xs.[~> (y) => { y }]) }]",
    "many items": "range(10000).[~> (x) => { x % 7 }][-3:]",
    # Each task is megabytes: its frame reaches a worker over many reads.
    "large tasks": "s = \"ab\" * 1500000\n[1, 2, 3].[~> (x) => { len(s) + x }]",
    # Loops an item runs with the interpreter lock released, and what takes it back inside them.
    "loops over many items": "range(5000).[~> (x) => { t = 0\n for i in range(20) { t = t + i * x % 7 }\n t }][-2:]",
    "globals read in loops": "g = 4\n[1, 2, 3].[~> (x) => { t = 0\n for i in range(30) { t = t + g * x }\n t }]",
    "calls and captures in loops": "k = 3\nh = (a) => { a + k }\n"
                                   "run = (m) => { [1, 2, 3].[~> (x) => { t = 0\n for i in range(50) { t = t + h(i) * x + m }\n t }] }\n"
                                   "run(2)",
    "struct fields in loops": "struct P { x = 0 }\n[1, 2].[~> (v) => { p = P(v)\n t = 0\n"
                              " for j in range(40) { t = t + p.x\n p.x = p.x + 1 }\n [t, p.x] }]",
    "while loop over floats": "[1.5, 2.5, -1.0].[~> (x) => { n = 0\n while x < 100 and x > 0 { x = x * 2\n n = n + 1 }\n n }]",
    "objects dropped inside loops": "[1, 2].[~> (x) => { r = 0\n for i in range(60) {"
                                    " if i == 10 { r = str(x) * 3 } elif i == 40 { r = i } }\n r }]",
    # A list items change in place stays in this process, where the program sees the change.
    "a global list appended by items": "calls = []\n[1, 2, 3].[~> (x) => { calls.append(x)\n x }]\nlen(calls)",
    "a captured dict changed by items": "run = () => { seen = {}\n [1, 2].[~> (x) => { seen[x] = x * 2\n x }]\n"
                                        " sorted(seen.items()) }\nrun()",
    # Items add functions to the table that other items read their callees from, without the lock.
    "functions made and called in items": "g = (a) => { a * 2 }\nrange(3000).[~> (x) => { h = (a) => { a + x }\n"
                                          " t = 0\n for i in range(20) { t = t + h(i) + g(i) }\n t }][-3:]",
    "a captured value that cannot cross": "run = () => { r = range(3)\n [1, 2].[~> (x) => { x + len(r) }] }\nrun()",
    "error after a loop": "[1, 2, 0, 0].[~> (x) => { t = 0\n for i in range(100) { t = t + i }\n t // x }]",
}


class WorkerProgramTest(unittest.TestCase):
    def talk(self, frames, timeout=60):
        env = dict(os.environ)
        proc = subprocess.run([LAUNCHER, "worker"], input=b"".join(frames), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, env=env)
        return proc

    def test_version_and_protocol_basics(self):
        v = subprocess.run([LAUNCHER, "--version"], stdout=subprocess.PIPE, timeout=60)
        self.assertEqual(v.returncode, 0)
        self.assertTrue(v.stdout.startswith(b"ombrel "))
        ping, shutdown = b"\x01\x00\x00\x00\x02", b"\x01\x00\x00\x00\x01"
        proc = self.talk([ping, ping, shutdown, ping])
        self.assertEqual((proc.returncode, proc.stdout), (0, b"\x01\x00\x00\x00\x02" * 2))
        # A request over the limit ends the worker without reading it.
        proc = self.talk([struct.pack("<I", (1 << 26) + 1)])
        self.assertEqual((proc.returncode, proc.stdout), (1, b""))
        self.assertIn(b"too large", proc.stderr)
        # A malformed request ends it too; the end of input is a clean end.
        self.assertEqual(self.talk([b"\x01\x00\x00\x00\x07"]).returncode, 1)
        self.assertEqual(self.talk([b"\x02\x00\x00\x00\x00"]).returncode, 1)
        # Input that ends inside a request, after one that was answered.
        proc = self.talk([ping, b"\x0a\x00\x00\x00\x00\x01"])
        self.assertEqual((proc.returncode, proc.stdout), (1, b"\x01\x00\x00\x00\x02"))
        self.assertEqual(self.talk([]).returncode, 0)

    def test_decoder_refuses_hostile_bodies(self):
        from ombrel._worker import Malformed, decode_body
        for body in (b"", b"\x02", b"\x01", b"\x01\x1a", b"\x01\x08\xff\xff\xff\xff\xff",
                     b"\x01\x0c" + b"\xff" * 12, b"\x01" + b"\x0c\x01" * 20000):
            with self.subTest(body=body[:12]), self.assertRaises(Malformed):
                decode_body(body)


class ProcessModeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.saved_bin = os.environ.get("OMBREL_WORKER_BIN")
        os.environ["OMBREL_WORKER_BIN"] = LAUNCHER

    @classmethod
    def tearDownClass(cls):
        if cls.saved_bin is None:
            os.environ.pop("OMBREL_WORKER_BIN", None)
        else:
            os.environ["OMBREL_WORKER_BIN"] = cls.saved_bin

    def test_every_mode_agrees(self):
        for name, source in PROGRAMS.items():
            with self.subTest(name):
                want = outcome(source, "sequential")
                for mode in ("thread", "parallel", "process"):
                    self.assertEqual(outcome(source, mode), want, mode)

    def test_the_example_in_every_mode(self):
        import contextlib
        import io
        with open(os.path.join(ROOT, "examples", "nd_recursion.omb")) as f:
            source = f.read()
        with open(os.path.join(ROOT, "examples", "nd_recursion.out")) as f:
            want = f.read()
        for mode in ("thread", "process"):
            p = engine.Pipeline()
            p.set_nd_mode(mode)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                p.execute(source)
            self.assertEqual(out.getvalue(), want, mode)

    def test_python_pool_agrees(self):
        # A worker program that cannot be found sends every batch to the Python pool.
        os.environ["OMBREL_WORKER_BIN"] = "/no/such/ombrel"
        try:
            for name in ("map of ints", "nested collections", "memoised recursion", "seed of 201", "too deep",
                         "lowest-index error", "error kind kept", "structs", "struct results", "empty list"):
                with self.subTest(name):
                    self.assertEqual(outcome(PROGRAMS[name], "process"), outcome(PROGRAMS[name], "sequential"))
        finally:
            os.environ["OMBREL_WORKER_BIN"] = LAUNCHER

    def test_handles_show_as_in_sequential_mode(self):
        # The workers and the Python pool run a recursion as sequential mode does, with its handles.
        source = "[1, 2].[~~ (n, recur) => { if n == 1 { [str(recur), recur(0)] } else { str(recur) } }]"
        want = ("ok", [["NDVmDecl(~~)", "NDVmRecur(~~)"], "NDVmDecl(~~)"])
        self.assertEqual(outcome(source, "sequential"), want)
        for worker_bin in (LAUNCHER, "/no/such/ombrel"):
            os.environ["OMBREL_WORKER_BIN"] = worker_bin
            try:
                with self.subTest(worker_bin):
                    self.assertEqual(outcome(source, "process"), want)
            finally:
                os.environ["OMBREL_WORKER_BIN"] = LAUNCHER

    def test_work_reaches_the_workers(self):
        # With the Python pool out of reach, the results can only come from the workers.
        saved = nd._worker_map_item, nd._worker_recursion_item
        del nd._worker_map_item, nd._worker_recursion_item
        try:
            for name in ("map of ints", "closure and strings", "dicts and sets", "memoised recursion",
                         "seed of 201", "uneven cost", "match and if", "many items"):
                with self.subTest(name):
                    self.assertEqual(outcome(PROGRAMS[name], "process"), outcome(PROGRAMS[name], "sequential"))
        finally:
            nd._worker_map_item, nd._worker_recursion_item = saved

    def test_functions_and_globals_reach_the_workers(self):
        # A worker's print goes to its standard error: output here means the work stayed here.
        import contextlib
        import io
        named = {
            "global": "fact = (n) => { print(\"x\")\n if n < 2 { 1 } else { n * fact(n - 1) } }\n[5, 6].[~> fact]",
            "in a function": "run = () => { fact = (n) => { print(\"x\")\n if n < 2 { 1 } else { n * fact(n - 1) } }\n"
                             " [5, 6].[~> fact] }\nrun()",
            "recursion": "f = (n, recur) => { print(\"x\")\n if n < 2 { n } else { recur(n - 1) + f(n - 2, recur) } }\n"
                         "[5, 6].[~~ f]",
            # A local of the enclosing function that cannot be frozen and is not read stays behind.
            "beside an unread local": "run = () => { r = range(3)\n [1, 2].[~> (x) => { print(\"x\")\n x }] }\nrun()",
            # Megabytes per task: each frame reaches its worker over many reads.
            "a large global": "s = \"ab\" * 1500000\n[1, 2, 3].[~> (x) => { print(\"x\")\n len(s) + x }]",
        }
        for name, source in named.items():
            with self.subTest(name):
                with contextlib.redirect_stdout(io.StringIO()) as here:
                    want = outcome(source, "sequential")
                self.assertTrue(here.getvalue())
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    self.assertEqual(outcome(source, "process"), want)
                self.assertEqual(out.getvalue(), "")

    def test_workers_restart_and_stop_with_the_pipeline(self):
        p = engine.Pipeline()
        p.set_nd_mode("process")
        src = "[1, 2, 3, 4, 5, 6, 7, 8, 9].[~> (x) => { x * x }]"
        self.assertEqual(p.execute(src), [x * x for x in range(1, 10)])
        workers = children()
        self.assertTrue(workers)
        os.kill(workers[0], signal.SIGKILL)
        time.sleep(0.2)
        self.assertEqual(p.execute(src), [x * x for x in range(1, 10)])
        del p
        deadline = time.time() + 10
        while children() and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(children(), [])


    def test_ctrl_c_during_a_long_map(self):
        driver = ("from ombrel import _engine\np = _engine.Pipeline()\np.set_nd_mode('process')\n"
                  "print('started', flush=True)\n"
                  "p.execute('[1, 2, 3, 4].[~> (x) => { while True { x } }]')\n")
        proc = subprocess.Popen([sys.executable, "-c", driver], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        self.assertEqual(proc.stdout.readline(), "started\n")
        deadline = time.time() + 60
        while len(children(proc.pid)) < 4 and time.time() < deadline:
            time.sleep(0.05)
        workers = children(proc.pid)
        self.assertGreaterEqual(len(workers), 4)
        time.sleep(0.5)  # the batch is sent
        t0 = time.time()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        self.assertLess(time.time() - t0, 10)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("KeyboardInterrupt", err)
        for pid in workers:
            self.assertTrue(zombie(pid), f"worker {pid} outlived its program")


def zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def children(parent=None):
    """The live worker processes of `parent` (this process by default)."""
    me = str(parent or os.getpid())
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if fields[1] == me and fields[0] != "Z" and cmd.endswith(b"worker\x00"):
            out.append(int(pid))
    return out


if __name__ == "__main__":
    unittest.main()
