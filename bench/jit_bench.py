"""The trace JIT against CPython and LuaJIT on the same algorithms and sizes.

Each program under bench/jit/ is written in Ombrel, Python and Lua. Ombrel
runs in this process through `Pipeline` with the JIT off and on (recording
and compilation included; the machine-code cache in a fresh directory, so
every run compiles); Python runs in this process; Lua runs under `luajit`
when it is installed, timing itself. Prints the median of 3 of each, then
the JIT on and off in fresh processes, where the first trace also pays for
loading the code generator (median of 3 processes, start-up excluded).

    ./dev python bench/jit_bench.py
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import ombrel._engine as e

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "jit")
SIZES = {"int_range": 5_000_000, "int_module": 5_000_000, "int_while": 5_000_000, "float_range": 5_000_000,
         "fib": 27, "spectral": 100}


def source(name, ext, n):
    with open(os.path.join(HERE, f"{name}.{ext}"), encoding="utf-8") as f:
        return f.read().replace("N", str(n)) if ext != "lua" else "N = %d\n" % n + f.read()


def ombrel(src, jit):
    p = e.Pipeline()
    p.set_jit_enabled(jit)
    t = time.perf_counter()
    r = p.execute(src)
    return time.perf_counter() - t, r


def python(src):
    g = {}
    t = time.perf_counter()
    exec(compile(src, "<bench>", "exec"), g)
    return time.perf_counter() - t, g["RESULT"]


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


def fresh(src, jit):
    with tempfile.TemporaryDirectory() as cache:
        path = os.path.join(cache, "prog.omb")
        with open(path, "w", encoding="utf-8") as f:
            f.write(src)
        out = subprocess.run([sys.executable, "-c", FRESH, path, "on" if jit else "off"], capture_output=True,
                             text=True, check=True, env=dict(os.environ, XDG_CACHE_HOME=cache)).stdout
    return float(out), None


def median(fn, *args):
    runs = [fn(*args) for _ in range(3)]
    return statistics.median(r[0] for r in runs if r[0] is not None) if runs[0][0] is not None else None, runs[0][1]


def main():
    with tempfile.TemporaryDirectory() as cache:
        os.environ["XDG_CACHE_HOME"] = cache
        print(f"{'program':12} {'off s':>8} {'on s':>8} {'python s':>9} {'luajit s':>9} {'on/off':>7} {'on/py':>7} {'on/lj':>7}")
        for name, n in SIZES.items():
            off, r_off = median(ombrel, source(name, "omb", n), False)
            on, r_on = median(ombrel, source(name, "omb", n), True)
            py, r_py = median(python, source(name, "py", n))
            lj, _ = median(luajit, source(name, "lua", n))
            assert r_off == r_on == r_py, (name, r_off, r_on, r_py)
            lj_ratio = f"{on / lj:7.1f}" if lj else "      -"
            lj_text = f"{lj:9.3f}" if lj else "        -"
            print(f"{name:12} {off:8.3f} {on:8.3f} {py:9.3f} {lj_text} {on / off:7.2f} {on / py:7.2f} {lj_ratio}")
        print(f"\n{'fresh':12} {'off s':>8} {'on s':>8} {'on/off':>7} {'on/py':>7}")
        for name, n in SIZES.items():
            off, _ = median(fresh, source(name, "omb", n), False)
            on, _ = median(fresh, source(name, "omb", n), True)
            py, _ = median(python, source(name, "py", n))
            print(f"{name:12} {off:8.3f} {on:8.3f} {on / off:7.2f} {on / py:7.2f}")


if __name__ == "__main__":
    main()
