"""Processes, threads and memory under faults, measured as users meet them:
  - kill: the parent of a process-mode map with endless items killed (SIGKILL,
    SIGTERM) once its workers run; workers alive 2 s later (goal: none);
  - ctrl-c: SIGINT to the program's group in every ND mode and on both pools;
    seconds until the program and every process of its group are gone, its
    status (goal: within 1 s, 130, none left);
  - memory: KB per run over the second half of RUNS runs, resident and heap,
    for pipelines on short-lived threads returning a struct with a method,
    debug sessions run to their end and dropped while paused, and named
    lambdas returned past their function (and object-table slots kept)
    (goal: under 0.1);
  - stress: 16 threads running programs; resident MB after warm-up and at the
    end (goal: flat);
  - bigint: squaring without end under a 1.5 GB address-space cap (status,
    last line of stderr, seconds), and Ctrl-C during a long step, JIT off and
    on (goal: no signal ends the process).
Each case runs in a child process; the runner runs from the checkout, so the
"python pool" rows are the ones with no worker program found.

    ./dev python bench/fault_goals.py [kill|ctrl-c|memory|stress|bigint ...]
        [--runs N] [--stress-seconds S]
"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from test_nd_process_lifetime import ENDLESS, LAUNCHER, POOLS, children_of, group_members  # noqa: E402
from test_reliability import (GROWTH, GROWTH_ENV, NAMED_FUNCTION_RUNS, STRESS_PROGRAMS, THREAD_RUNS,  # noqa: E402
                              debug_session_runs)


def start(text, env=None, cap_mb=None):
    """The runner on `text` in a process group of its own, its first line read."""
    directory = tempfile.mkdtemp()
    path = os.path.join(directory, "main.omb")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    env = dict(os.environ, XDG_CACHE_HOME=directory, OMBREL_CONFIG=os.path.join(directory, "none.toml"),
               **(env or {}))

    def child():
        os.setsid()
        if cap_mb:
            resource.setrlimit(resource.RLIMIT_AS, (cap_mb << 20, cap_mb << 20))

    proc = subprocess.Popen([sys.executable, "-m", "ombrel", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, cwd=directory, preexec_fn=child)
    assert proc.stdout.readline() == "started\n", proc.stderr.read()
    return proc


def alive(pids):
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] not in "ZX":
                    out.append(pid)
        except OSError:
            pass
    return out


def wait_for_workers(proc, n):
    deadline = time.monotonic() + 60
    while len(children_of(proc.pid)) < n and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)  # the items are on their way
    return children_of(proc.pid)


def finish(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def kill_rows():
    print("kill the parent: pool, signal, workers running, workers alive 2 s later (goal 0)")
    for pool, worker_bin in POOLS.items():
        for sig in (signal.SIGKILL, signal.SIGTERM):
            proc = start('pragma("nd_mode", ND.process)\n' + ENDLESS, {"OMBREL_WORKER_BIN": worker_bin})
            workers = wait_for_workers(proc, 3 if pool == "workers" else 1)
            os.kill(proc.pid, sig)
            proc.wait(10)
            time.sleep(2)
            # Counted by pid as well as by group, in case one left the group.
            left = sorted(set(alive(workers)) | set(group_members(proc.pid)))
            print(f"  {pool:12} {sig.name:8} {len(workers)} running, {len(left)} alive")
            for pid in left:
                os.kill(pid, signal.SIGKILL)
            finish(proc)


def ctrl_c_rows():
    print("Ctrl-C: mode, pool, seconds until every process is gone, status, left 1 s later (goal <1 s, 130, 0)")
    cases = [("sequential", "-", LAUNCHER), ("thread", "-", LAUNCHER)] + \
            [("process", pool, b) for pool, b in POOLS.items()]
    for mode, pool, worker_bin in cases:
        proc = start(f'pragma("nd_mode", ND.{mode})\n' + ENDLESS, {"OMBREL_WORKER_BIN": worker_bin})
        workers = wait_for_workers(proc, 3 if pool == "workers" else 1) if mode == "process" else []
        if mode != "process":
            time.sleep(1)
        t0 = time.monotonic()
        os.killpg(proc.pid, signal.SIGINT)
        while (group_members(proc.pid) or alive(workers)) and time.monotonic() - t0 < 10:
            time.sleep(0.01)
        took = time.monotonic() - t0
        status = proc.wait(10)
        time.sleep(1)
        left = set(group_members(proc.pid)) | set(alive(workers))
        last = (proc.stderr.read().strip().splitlines() or [""])[-1].rsplit(": ", 1)[-1]
        print(f"  {mode:10} {pool:12} {took:5.2f} s  status {status}  {last}  {len(left)} left")
        finish(proc)


MEMORY_CASES = {
    "pipelines on short-lived threads": THREAD_RUNS,
    "named lambdas past their function": textwrap.dedent(NAMED_FUNCTION_RUNS) + textwrap.dedent("""
        import atexit, gc
        for _ in range(10):
            one()
        gc.collect()
        slots = values.table_stats(e.__file__)[1]
        atexit.register(lambda: print("slots kept:", values.table_stats(e.__file__)[1] - slots))
    """),
    "debug sessions run to the end": debug_session_runs("finished"),
    "debug sessions dropped paused": debug_session_runs("paused"),
}


def memory_rows(runs):
    print(f"memory over the second half of {runs} runs (median interval): KB/run resident, heap"
          " (goal < 0.1)")
    for name, setup in MEMORY_CASES.items():
        t0 = time.monotonic()
        code = GROWTH + textwrap.dedent(setup) + f"\ngrowth_per_run(one, {runs})\n"
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=GROWTH_ENV)
        lines = proc.stdout.split("\n")
        extra = " ".join(line for line in lines if line.startswith("slots"))
        figures = next(line for line in lines if line and not line.startswith("slots")) if proc.stdout else "?"
        print(f"  {name:38} {figures:18} {extra}  ({time.monotonic() - t0:.0f} s, status {proc.returncode},"
              f" stderr {len(proc.stderr)} chars)")
        if proc.stderr:
            print(textwrap.indent(proc.stderr[-600:], "    "))


def stress_rows(seconds):
    print(f"16 threads running programs for {seconds} s: resident MB after warm-up and at the end")
    code = textwrap.dedent(f"""
        import os, threading, time
        from ombrel._engine import Pipeline
        PROGRAMS = {STRESS_PROGRAMS!r}
        stop = time.monotonic() + {seconds}
        wrong, done = [], [0] * 16
        def worker(k):
            i = k
            while time.monotonic() < stop:
                source, want = PROGRAMS[i % len(PROGRAMS)]
                got = Pipeline().execute(source)
                if (got.get() if hasattr(got, "get") else got) != want:
                    wrong.append((source, got))
                i += 1
                done[k] += 1
        def resident_mb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20
        start = resident_mb()
        threads = [threading.Thread(target=worker, args=(k,)) for k in range(16)]
        for t in threads:
            t.start()
        samples = []
        for tenth in range(10):
            time.sleep({seconds} / 10)
            samples.append((sum(done), round(resident_mb(), 1)))
        for t in threads:
            t.join()
        print("start", round(start, 1), "samples (runs, MB):", samples)
        warm_runs, warm = samples[3]
        print(f"runs {{sum(done)}}, wrong {{len(wrong)}}, after warm-up {{warm}} MB, end {{samples[-1][1]}} MB,"
              f" {{(samples[-1][1] - warm) * 1024 / max(1, sum(done) - warm_runs) * 1000:.1f}} KB per 1,000 runs")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    print(textwrap.indent(proc.stdout, "  "), end="")
    print(f"  status {proc.returncode}, stderr {len(proc.stderr)} chars, {proc.stderr.count(chr(10))} lines")
    if proc.stderr:
        print(textwrap.indent(proc.stderr[-600:], "    "))


SQUARING = 'x = 3\nprint("started", flush=True)\nwhile True { x = x * x }\n'


def bigint_rows():
    print("big integers: squaring under a 1.5 GB address-space cap; Ctrl-C 2.5 s into the squaring")
    for mode, optimize in (("jit off", "jit:off"), ("jit on", "jit")):
        t0 = time.monotonic()
        proc = start(SQUARING, {"OMBREL_OPTIMIZE": optimize}, cap_mb=1536)
        _, err = proc.communicate(timeout=600)
        last = (err.strip().splitlines() or [""])[0].split(": ", 1)[-1]
        print(f"  cap     {mode:8} status {proc.returncode}  {time.monotonic() - t0:5.1f} s  {last}")
        proc = start(SQUARING, {"OMBREL_OPTIMIZE": optimize})
        time.sleep(2.5)
        t0 = time.monotonic()
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=600)
        last = (err.strip().splitlines() or [""])[-1].split(": ", 1)[-1]
        print(f"  Ctrl-C  {mode:8} status {proc.returncode}  {time.monotonic() - t0:5.2f} s  {last}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("parts", nargs="*", default=["kill", "ctrl-c", "memory", "stress", "bigint"])
    parser.add_argument("--runs", type=int, default=10_000)
    parser.add_argument("--stress-seconds", type=int, default=60)
    args = parser.parse_args()
    for part in args.parts:
        {"kill": kill_rows, "ctrl-c": ctrl_c_rows, "memory": lambda: memory_rows(args.runs),
         "stress": lambda: stress_rows(args.stress_seconds), "bigint": bigint_rows}[part]()
        sys.stdout.flush()


if __name__ == "__main__":
    main()
