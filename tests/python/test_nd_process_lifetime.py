"""The processes of ND process mode as users run it, under faults: no worker
outlives its program (killed, or stopped with Ctrl-C), on the native workers
and on the Python pool; the workers run on the program's own interpreter, as
many as it asks for, and end with the pipeline that started them; a worker
program that cannot start is said once. Each program runs in a process
group of its own, which the test counts and signals; nothing else is ever
signalled."""
import ast
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCHER = os.path.join(ROOT, "python", "bin", "ombrel")
# Three workers on any machine; the Python pool starts its processes as it needs them.
ENDLESS = 'pragma("nd_workers", 3)\nprint("started")\nprint(range(16).[~> (x) => { t = 0\n while True { t = t + 1 }\n t }])\n'
# The two pools: the native workers, and the Python pool that serves when
# there is no worker program.
POOLS = {"workers": LAUNCHER, "python pool": "/no/such/ombrel"}


def group_members(pgid):
    """The live processes of a process group (zombies are gone for good)."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] not in "ZX":
            out.append(int(pid))
    return out


def children_of(pid):
    return [p for p in group_members(os.getpgid(pid)) if p != pid and parent_of(p) == pid]


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


class Program:
    """The runner on a program, in a new process group; killed with its
    group at the end of the test whatever happened."""

    def __init__(self, test, text, env=None, argv=None):
        self.dir = tempfile.mkdtemp()
        self.path = os.path.join(self.dir, "main.omb")
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(text)
        # A name given None is left out.
        env = {k: v for k, v in dict(os.environ, **(env or {})).items() if v is not None}
        env["OMBREL_CONFIG"] = os.path.join(self.dir, "none.toml")
        env["XDG_CACHE_HOME"] = self.dir
        self.proc = subprocess.Popen(argv or [sys.executable, "-m", "ombrel", self.path], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env, cwd=self.dir, start_new_session=True)
        self.pgid = self.proc.pid
        test.addCleanup(self.clean_up)

    def wait_for(self, line, seconds=60):
        got = self.proc.stdout.readline()
        if got != line + "\n":
            raise AssertionError(f"{line!r} never came: {got!r}, {self.proc.stderr.read()!r}")

    def wait_for_children(self, n, seconds=60):
        deadline = time.monotonic() + seconds
        while len(children_of(self.proc.pid)) < n and time.monotonic() < deadline:
            time.sleep(0.05)
        # The items are on their way to the workers.
        time.sleep(0.5)
        return children_of(self.proc.pid)

    def members_after(self, seconds):
        """The group's processes left `seconds` from now (fewer may be left sooner)."""
        deadline = time.monotonic() + seconds
        while group_members(self.pgid) and time.monotonic() < deadline:
            time.sleep(0.05)
        return group_members(self.pgid)

    def clean_up(self):
        try:
            os.killpg(self.pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


class EndTests(unittest.TestCase):
    def test_workers_end_with_a_killed_program(self):
        # Killed alone, not with its group: its workers must notice.
        for (pool, worker_bin), sig in [(p, s) for p in POOLS.items() for s in (signal.SIGKILL, signal.SIGTERM)]:
            with self.subTest(pool=pool, signal=sig.name):
                program = Program(self, 'pragma("nd_mode", ND.process)\n' + ENDLESS, {"OMBREL_WORKER_BIN": worker_bin})
                program.wait_for("started")
                workers = program.wait_for_children(3 if pool == "workers" else 1)
                self.assertTrue(workers)
                os.kill(program.proc.pid, sig)
                self.assertEqual(program.proc.wait(10), -sig)
                self.assertEqual(program.members_after(2), [])

    def test_ctrl_c_ends_the_program_and_every_process_within_a_second(self):
        cases = [("sequential", LAUNCHER), ("thread", LAUNCHER)] + [("process", b) for b in POOLS.values()]
        for mode, worker_bin in cases:
            with self.subTest(mode=mode, worker_bin=worker_bin):
                program = Program(self, f'pragma("nd_mode", ND.{mode})\n' + ENDLESS, {"OMBREL_WORKER_BIN": worker_bin})
                program.wait_for("started")
                if mode == "process":
                    self.assertTrue(program.wait_for_children(3 if worker_bin == LAUNCHER else 1))
                else:
                    time.sleep(0.5)
                # As a terminal sends it: to the whole foreground group.
                start = time.monotonic()
                os.killpg(program.pgid, signal.SIGINT)
                status = program.proc.wait(10)
                took = time.monotonic() - start
                err = program.proc.stderr.read()
                self.assertEqual((status, err), (130, f"{program.path}: KeyboardInterrupt\n"))
                self.assertLess(took, 1.0)
                self.assertEqual(program.members_after(1), [])


class WorkerTests(unittest.TestCase):
    # The process each item ran in, and the program's own.
    PIDS = 'pragma("nd_mode", ND.process)\nCOUNT\n' \
           'print(range(16).[~> (x) => { import("os").getpid() }])\nprint(import("os").getpid())\n'

    def run_program(self, text, env):
        program = Program(self, text, env)
        out, err = program.proc.communicate(timeout=120)
        return program.proc.returncode, out, err

    def worker_count(self, text, env):
        """How many processes other than the program's ran its items (an error when it failed)."""
        status, out, err = self.run_program(text, env)
        self.assertEqual((status, err), (0, ""), out)
        items, own = out.splitlines()
        pids = set(ast.literal_eval(items))
        self.assertNotIn(int(own), pids)
        return len(pids)

    def test_workers_run_on_the_programs_interpreter(self):
        # Whatever `python3` comes first on PATH, the workers are this one.
        bin_dir = tempfile.mkdtemp()
        with open(os.path.join(bin_dir, "python3"), "w") as f:
            f.write("#!/bin/sh\necho 'the wrong interpreter' >&2\nexit 1\n")
        os.chmod(os.path.join(bin_dir, "python3"), 0o755)
        env = {"OMBREL_WORKER_BIN": LAUNCHER, "OMBREL_PYTHON_BIN": None,
               "PATH": bin_dir + os.pathsep + os.environ["PATH"]}
        self.assertEqual(self.worker_count(self.PIDS.replace("COUNT", 'pragma("nd_workers", 2)'), env), 2)

    def test_the_pool_follows_nd_workers(self):
        for count, want in ((3, 3), (1, 1), (0, os.cpu_count())):
            with self.subTest(nd_workers=count):
                text = self.PIDS.replace("COUNT", f'pragma("nd_workers", {count})')
                self.assertEqual(self.worker_count(text, {"OMBREL_WORKER_BIN": LAUNCHER}), min(want, 16))

    def test_the_python_pool_follows_nd_workers(self):
        # Endless items, more than the three asked for: every process the pool would start is up.
        program = Program(self, 'pragma("nd_mode", ND.process)\n' + ENDLESS,
                          {"OMBREL_WORKER_BIN": POOLS["python pool"]})
        program.wait_for("started")
        program.wait_for_children(4)
        time.sleep(1)

        def cmdline(pid):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    return f.read().decode(errors="replace")
            except OSError:
                return ""
        pool = [p for p in children_of(program.proc.pid) if "spawn_main" in cmdline(p)]
        self.assertEqual(len(pool), 3)

    # Counts the pipelines' worker processes (children of the driver, zombies
    # included; not the Python pool's resource tracker, which stays for the
    # interpreter) and its open descriptors, at each step.
    RELEASE_DRIVER = textwrap.dedent("""
        import os
        from ombrel._engine import Pipeline
        def children():
            n = 0
            for pid in os.listdir("/proc"):
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        parent = int(f.read().rsplit(")", 1)[1].split()[1])
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        tracker = b"resource_tracker" in f.read()
                except (OSError, ValueError):
                    continue
                n += parent == os.getpid() and not tracker
            return n
        def fds():
            return len(os.listdir("/proc/self/fd"))
        def run(p, workers):
            source = 'pragma("nd_mode", ND.process)\\npragma("nd_workers", COUNT)\\nrange(6).[~> (x) => { x * 2 }]'
            assert p.execute(source.replace("COUNT", str(workers))) == [0, 2, 4, 6, 8, 10]
        # What the first batch opens for good (the Python pool's tracker).
        p = Pipeline()
        run(p, 3)
        p.reset()
        base = fds()
        steps = [("first reset", children())]
        run(p, 3)
        steps.append(("batch", children()))
        p.reset()
        steps.append(("reset", children(), fds() - base))
        run(p, 3)
        del p
        steps.append(("released", children(), fds() - base))
        # Two pipelines share the pool while both live: the one released
        # first ends the workers only it asked for.
        a, b = Pipeline(), Pipeline()
        run(a, 3)
        run(b, 1)
        run(a, 3)
        steps.append(("both", children()))
        del a
        steps.append(("one left", children()))
        del b
        steps.append(("none left", children(), fds() - base))
        print(steps)
    """)

    def test_a_hosts_workers_end_with_it(self):
        for pool, worker_bin in POOLS.items():
            with self.subTest(pool=pool):
                program = Program(self, "", {"OMBREL_WORKER_BIN": worker_bin},
                                  argv=[sys.executable, "-c", self.RELEASE_DRIVER])
                out, err = program.proc.communicate(timeout=300)
                self.assertEqual((program.proc.returncode, err), (0, ""), out)
                steps = ast.literal_eval(out)
                if pool == "workers":
                    # Each batch sizes the pool to what it asks for.
                    self.assertEqual([s[1] for s in steps if s[0] in ("batch", "both", "one left")], [3, 3, 1])
                self.assertEqual([s for s in steps if s[0] not in ("batch", "both", "one left")],
                                 [("first reset", 0), ("reset", 0, 0), ("released", 0, 0), ("none left", 0, 0)])
