"""Memory under load: sixteen Python threads run mixed programs on one core
(ND thread mode, JIT loops, caught and uncaught errors, imports, struct
results with methods, closures, format_code, lint_code), half of them on a
fresh pipeline per run and half on one pipeline each, for SECONDS (120 by
default). Prints the runs, the resident size at the start, halfway and at
the end, and the growth in MB per 1,000 runs over the second half (a line
fitted through a sample every 2% of the time, each taken after a
collection). Every answer is checked; a wrong one, an error of the harness
or a line on standard error fails the run (status 1).

    ./dev python bench/thread_load_memory.py [SECONDS] [--threads N] [--cores N] [--samples]

The runs happen in a child process whose standard error is read whole, so
that any line the engine writes there is seen.
"""
import argparse
import os
import subprocess
import sys
import tempfile

# (source, answer): the answer of a struct is read through its method; an
# error program's answer is the text its RuntimeError starts with.
PROGRAMS = [
    ("struct P { x = 0\n get(self) => { self.x } }\nP(7)", 7),
    ('pragma("nd_mode", ND.thread)\nstruct Q { v = 0 }\n'
     "sum(range(20).[~> (i) => { Q(i) }].[~> (q) => { q.v }])", 190),
    ('pragma("nd_mode", ND.thread)\nstruct C { n = 0 }\n'
     "r = ~>([1, 2], (i) => { c = C(i); xs = [c]; xs[0].n = xs[0].n + 1; c.n })\nr", [2, 3]),
    ("f = (x) => { if x % 3 == 0 { raise ValueError(\"three\") } else { x } }\nt = 0\n"
     "for i in range(30) { try { t = t + f(i) } except { e: ValueError => { t = t - 1 } } }\nt", 290),
    ('raise ValueError("boom")', "ValueError: boom"),
    ('pragma("jit", True)\nt = 0\nfor i in range(3000) { t = t + i * 2 }\nt', 8997000),
    ('pragma("nd_mode", ND.thread)\n[4, 9].[~> (x) => { import("math").sqrt(x) }]', [2.0, 3.0]),
    ('m = import("loadmod")\nm.twice(21)', 42),
    ("mk = (n) => { add = (x) => { x + n }; add }\nadders = [mk(1), mk(2)]\nadders[1](40)", 42),
    ("mk = () => { h = (xs) => { len(xs) }; a = h([1]); [a, h] }\nr = mk()\nr[1]([1, 2])", 2),
]
MODULE = "twice = (x) => { x * 2 }\n"
FORMAT_SOURCE = "f = (a)=>{a+1}\nx=[1,2,  3]\n"
LINT_SOURCE = "f = (a) => { b = 1\n a }\n"

CHILD = r"""
import gc, os, sys, threading, time
from ombrel._engine import Pipeline, format_code, lint_code

PROGRAMS, MODULE_DIR, SECONDS, THREADS, FORMAT_SOURCE, LINT_SOURCE = ARGS
FORMATTED = format_code(FORMAT_SOURCE)
LINTED = repr(lint_code(LINT_SOURCE))
assert LINTED != "[]"
stop = time.monotonic() + SECONDS
wrong = []
runs = [0] * THREADS


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def answer(pipeline, source):
    try:
        got = pipeline.execute(source)
    except RuntimeError as e:
        return str(e).split("\n")[0]
    return got.get() if hasattr(got, "get") else got


def worker(k):
    own = Pipeline()
    own.set_source_path(os.path.join(MODULE_DIR, "main.omb"))
    i = k
    while time.monotonic() < stop:
        kind = i % (len(PROGRAMS) + 2)
        if kind == len(PROGRAMS):
            got, want = format_code(FORMAT_SOURCE), FORMATTED
        elif kind == len(PROGRAMS) + 1:
            got, want = repr(lint_code(LINT_SOURCE)), LINTED
        else:
            source, want = PROGRAMS[kind]
            if k % 2:
                pipeline = own
            else:
                pipeline = Pipeline()
                pipeline.set_source_path(os.path.join(MODULE_DIR, "main.omb"))
            got = answer(pipeline, source)
        if got != want:
            wrong.append((kind, got))
        runs[k] += 1
        i += 1


threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
start_mb = resident_mb()
for t in threads:
    t.start()
# (runs so far, resident MB) every 2% of the time, after a collection.
samples = []
begin = time.monotonic()
for step in range(1, 51):
    time.sleep(max(0.0, begin + SECONDS * step / 50 - time.monotonic()))
    gc.collect()
    samples.append((sum(runs), resident_mb()))
for t in threads:
    t.join()
half = [s for s in samples[len(samples) // 2 - 1:]]
xs = [r for r, _ in half]
ys = [m for _, m in half]
mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
den = sum((x - mx) ** 2 for x in xs)
slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0
print(sum(runs), round(start_mb, 1), round(samples[len(samples) // 2 - 1][1], 1), round(samples[-1][1], 1),
      round(slope * 1000, 4), len(wrong), repr(wrong[:3]))
print(samples)
"""


def measure(seconds, threads=16, cores=1):
    """(runs, start MB, halfway MB, end MB, MB per 1,000 runs over the
    second half, wrong answers, their first few, standard error) of one
    child run."""
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "loadmod.omb"), "w") as f:
            f.write(MODULE)
        args = (PROGRAMS, tmp, seconds, threads, FORMAT_SOURCE, LINT_SOURCE)
        code = "ARGS = " + repr(args) + "\n" + CHILD
        env = dict(os.environ)
        env.pop("OMBREL_CONFIG", None)
        argv = [sys.executable, "-c", code]
        if cores:
            argv = ["taskset", "-c", ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:cores])] + argv
        proc = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=seconds * 4 + 300)
    if proc.returncode != 0 or not proc.stdout.strip():
        return None, proc.stderr
    first, samples = proc.stdout.strip().split("\n")
    fields = first.split(maxsplit=6)
    runs, start, mid, end, growth, nwrong = fields[:6]
    measure.samples = samples
    return (int(runs), float(start), float(mid), float(end), float(growth), int(nwrong), fields[6].strip()), proc.stderr


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("seconds", nargs="?", type=float, default=120)
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--cores", type=int, default=1, help="cores the child may use (0: all)")
    parser.add_argument("--samples", action="store_true", help="print every (runs, MB) sample")
    a = parser.parse_args(argv)
    result, stderr = measure(a.seconds, a.threads, a.cores)
    if result is None:
        print("the child failed:\n" + stderr)
        return 1
    runs, start, mid, end, growth, nwrong, first = result
    print(f"runs {runs}  resident MB: start {start}, halfway {mid}, end {end}")
    print(f"growth over the second half: {growth:.4f} MB per 1,000 runs (goal < 0.05)")
    print(f"wrong answers: {nwrong} {first if nwrong else ''}")
    print(f"standard error: {len(stderr.splitlines())} lines")
    if a.samples:
        print(measure.samples)
    if stderr:
        print(stderr[:2000])
    return 0 if not nwrong and not stderr else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
