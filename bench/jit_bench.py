"""The trace JIT against CPython, PyPy and LuaJIT on the same algorithms and sizes.

Each program under bench/jit/ is written in Ombrel, Python and Lua, sized to
run about a second in CPython (Mandelbrot's grid side, up to 50 steps a point). Ombrel runs in this process through `Pipeline`
with the JIT off and on (every JIT run in a fresh cache directory, so each
records and compiles its traces); CPython runs in this process; PyPy
(`pypy3`) and LuaJIT (`luajit`) run when installed, one process per run,
each timing itself. All figures are the median of 3, start-up excluded.

Then:
- compile latency per trace (the traces a loop program left in its cache
  directory, compiled again by bench/jit/compile_latency.cpp) beside the
  interpreter's time for 1,000 iterations, and recording plus compilation as
  a share of the JIT-on time;
- the JIT on and off in fresh processes, where the first trace also pays for
  loading the code generator;
- warm start: a fresh process running a loop just past the threshold, with
  an empty cache and then with the first's cache;
- a side exit's cost: a loop whose compiled code leaves by its side exit
  every 64th iteration, against the same loop without exits.

    ./dev python bench/jit_bench.py [--quick]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import ombrel._engine as e

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "jit")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# About a second in CPython 3.13 each (n-body in steps, spectral norm in n).
SIZES = {"int_range": 15_000_000, "int_module": 8_500_000, "int_while": 11_000_000, "float_range": 6_000_000,
         "nbody": 130_000, "spectral": 300, "fib": 32, "mandelbrot": 600, "mandelbrot_module": 600}
# Programs that are one hot loop, and its iteration count.
LOOPS = {"int_range", "int_module", "int_while", "float_range"}
QUICK = {"int_range": 1_000_000, "int_module": 1_000_000, "int_while": 1_000_000, "float_range": 1_000_000,
         "nbody": 10_000, "spectral": 60, "fib": 25, "mandelbrot": 60, "mandelbrot_module": 60}


def source(name, ext, n):
    with open(os.path.join(HERE, f"{name}.{ext}"), encoding="utf-8") as f:
        return f.read().replace("N", str(n)) if ext != "lua" else "N = %d\n" % n + f.read()


def ombrel(src, jit, keep=None):
    """One run in a fresh cache directory; `keep` receives its trace files."""
    with tempfile.TemporaryDirectory() as cache:
        os.environ["XDG_CACHE_HOME"] = cache
        p = e.Pipeline()
        p.set_jit_enabled(jit)
        t = time.perf_counter()
        r = p.execute(src)
        dt = time.perf_counter() - t
        if keep is not None and os.path.isdir(os.path.join(cache, "ombrel")):
            shutil.rmtree(keep, ignore_errors=True)
            shutil.copytree(os.path.join(cache, "ombrel"), keep)
    return dt, r


def python(src):
    g = {}
    t = time.perf_counter()
    exec(compile(src, "<bench>", "exec"), g)
    return time.perf_counter() - t, g["RESULT"]


PYPY = """
import sys, time
src = sys.stdin.read()
g = {}
t = time.perf_counter()
exec(compile(src, "<bench>", "exec"), g)
print(time.perf_counter() - t, g["RESULT"])
"""


def pypy(src):
    if not shutil.which("pypy3"):
        return None, None
    out = subprocess.run(["pypy3", "-c", PYPY], input=src, capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), out[1]


def luajit(src):
    if not shutil.which("luajit"):
        return None, None
    prog = "local t0 = os.clock()\n" + src + "\nio.write(string.format('%.6f %s', os.clock() - t0, tostring(RESULT)))"
    out = subprocess.run(["luajit", "-e", prog], capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), out[1]


FRESH = """
import sys, time
import ombrel._engine as e
p = e.Pipeline()
p.set_jit_enabled(sys.argv[2] == "on")
src = open(sys.argv[1], encoding="utf-8").read()
t = time.perf_counter()
p.execute(src)
print(time.perf_counter() - t)
"""


def fresh(src, jit, cache=None):
    """A new process; its own empty cache unless one is given."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "prog.omb")
        with open(path, "w", encoding="utf-8") as f:
            f.write(src)
        out = subprocess.run([sys.executable, "-c", FRESH, path, "on" if jit else "off"], capture_output=True,
                             text=True, check=True, env=dict(os.environ, XDG_CACHE_HOME=cache or tmp)).stdout
    return float(out), None


def median(fn, *args):
    runs = [fn(*args) for _ in range(3)]
    if runs[0][0] is None:
        return None, None
    return statistics.median(r[0] for r in runs), runs[0][1]


def cell(x, width=9, digits=3):
    return f"{x:{width}.{digits}f}" if x is not None else " " * (width - 1) + "-"


def ratio(a, b):
    return f"{a / b:7.2f}" if a is not None and b else "      -"


def latency_tool():
    for build in ("release", "debug"):
        path = os.path.join(ROOT, "build", build, "bench", "compile_latency")
        if os.path.exists(path):
            return path
    return None


def compile_latency(trace_dir):
    tool = latency_tool()
    if not tool or not os.path.isdir(trace_dir):
        return None, []
    out = subprocess.run([tool, trace_dir], capture_output=True, text=True, check=True).stdout
    rows = [json.loads(line) for line in out.splitlines() if line.strip()]
    head = rows[0] if rows and "load_ms" in rows[0] else None
    return head, [r for r in rows if "trace" in r]


WARM = "work = (n) => {\n s = 0\n for i in range(n) { s = (s + i * 7) % 1000003 }\n s\n}\nwork(300)\n"
# Compiled for the common path; with K = 64 every 64th iteration leaves by
# the side exit and is interpreted, then the next enters compiled code again.
# With K = 0 no iteration leaves: the difference is the exits' cost.
SIDE_EXIT = """work = (n) => {
    s = 0
    for i in range(n) { if i % 64 == K { s = s + 3 } else { s = s + 1 } }
    s
}
work(N)
"""


def main():
    sizes = QUICK if "--quick" in sys.argv else SIZES
    home = os.environ.get("XDG_CACHE_HOME")
    kept = {}
    try:
        print(f"{'program':12} {'off s':>8} {'on s':>8} {'cpython s':>9} {'pypy s':>9} {'luajit s':>9} "
              f"{'on/off':>7} {'on/py':>7} {'on/pypy':>7} {'on/lj':>7}")
        results = {}
        for name, n in sizes.items():
            keep = tempfile.mkdtemp()
            kept[name] = keep
            off, r_off = median(ombrel, source(name, "omb", n), False)
            on, r_on = median(ombrel, source(name, "omb", n), True, keep)
            py, r_py = median(python, source(name, "py", n))
            pp, _ = median(pypy, source(name, "py", n))
            lj, _ = median(luajit, source(name, "lua", n))
            assert r_off == r_on == r_py, (name, r_off, r_on, r_py)
            results[name] = (off, on)
            print(f"{name:12} {off:8.3f} {on:8.3f} {py:9.3f} {cell(pp)} {cell(lj)} "
                  f"{ratio(on, off)} {ratio(on, py)} {ratio(on, pp)} {ratio(on, lj)}")

        head, _ = compile_latency(kept[next(iter(LOOPS))])
        print("\ncompile latency per trace (median of 5, LLVM warm, no machine-code cache)")
        if head:
            print(f"  fresh process: code generator loaded and set up in {head['load_ms']:.1f} ms, "
                  f"first trace compiled in {head['first_compile_ms']:.1f} ms")
        print(f"  {'program':12} {'ops':>5} {'compile ms':>10} {'new LLJIT ms':>12} {'1000 it. ms':>11} "
              f"{'rec+compile / on':>16}")
        for name in sizes:
            _, rows = compile_latency(kept[name])
            off, on = results[name]
            per_1000 = off / sizes[name] * 1000 * 1e3 if name in LOOPS else None
            total = sum(r["compile_ms"] for r in rows) + (rows[0]["generator_ms"] if rows else 0)
            for i, r in enumerate(rows):
                share = f"{total / (on * 1e3) * 100:15.1f}%" if i == 0 else ""
                print(f"  {name:12} {r['ops']:5d} {r['compile_ms']:10.2f} {r['generator_ms']:12.2f} "
                      f"{cell(per_1000, 11, 3) if i == 0 else '':>11} {share}")
            if not rows:
                print(f"  {name:12}     - (no loop trace compiled)")

        print(f"\n{'fresh':12} {'off s':>8} {'on s':>8} {'on/off':>7} {'on/py':>7}")
        for name, n in sizes.items():
            off, _ = median(fresh, source(name, "omb", n), False)
            on, _ = median(fresh, source(name, "omb", n), True)
            py, _ = median(python, source(name, "py", n))
            print(f"{name:12} {off:8.3f} {on:8.3f} {on / off:7.2f} {on / py:7.2f}")

        cold, warm = [], []
        for _ in range(3):
            with tempfile.TemporaryDirectory() as cache:
                cold.append(fresh(WARM, True, cache)[0])
                warm.append(fresh(WARM, True, cache)[0])
        c, w = statistics.median(cold), statistics.median(warm)
        print(f"\nwarm start (a loop of 300, threshold 100, fresh processes): empty cache {c * 1e3:.1f} ms, "
              f"warm cache {w * 1e3:.1f} ms, ratio {w / c:.2f} (goal <= 0.25)")

        n = 6_400_000 if sizes is SIZES else 640_000
        exits, _ = median(ombrel, SIDE_EXIT.replace("N", str(n)).replace("K", "1"), True)
        none, _ = median(ombrel, SIDE_EXIT.replace("N", str(n)).replace("K", "99"), True)
        off, _ = median(ombrel, SIDE_EXIT.replace("N", str(n)).replace("K", "1"), False)
        count = n // 64
        print(f"side exit: {n} iterations, {count} exits: {exits:.3f} s, none {none:.3f} s, JIT off {off:.3f} s; "
              f"one exit, with the interpreted iteration and the next entry, about {(exits - none) / count * 1e9:.0f} ns "
              f"(an interpreted iteration {off / n * 1e9:.0f} ns)")
    finally:
        for d in kept.values():
            shutil.rmtree(d, ignore_errors=True)
        if home is None:
            os.environ.pop("XDG_CACHE_HOME", None)
        else:
            os.environ["XDG_CACHE_HOME"] = home


if __name__ == "__main__":
    main()
