"""The sys module's costs beside CPython in the same run: process start with
`import ombrel_sys` against a bare interpreter, and the plugin's first
`ombrel_plugin_init` with a 1,000-variable environment against CPython
building `dict(os.environ)` from the same environment."""
import os
import statistics
import subprocess
import sys
import time

import ombrel

PLUGIN = os.path.join(os.path.dirname(ombrel.__file__), "libombrel_sys.so")
RUNS = 20

# In the child: the plugin's first build, then CPython's dict, inside a
# function and at module level, each in nanoseconds.
CHILD = f"""
import ctypes, os, time
lib = ctypes.CDLL({PLUGIN!r})
init = lib.ombrel_plugin_init
init.restype = ctypes.c_void_p
t0 = time.perf_counter_ns(); init(); t1 = time.perf_counter_ns()
def in_function():
    t = time.perf_counter_ns(); d = dict(os.environ); return time.perf_counter_ns() - t
f = in_function()
t2 = time.perf_counter_ns(); d = dict(os.environ); t3 = time.perf_counter_ns()
print(t1 - t0, f, t3 - t2)
"""


def start_times(cases, env):
    """Median wall and CPU (user + system) time of each command, the commands
    taking turns so a busy machine weighs on all of them alike."""
    wall = [[] for _ in cases]
    cpu = [[] for _ in cases]
    for _ in range(RUNS):
        for i, args in enumerate(cases):
            t = time.perf_counter()
            proc = subprocess.Popen(args, env=env)
            _, status, usage = os.wait4(proc.pid, 0)
            wall[i].append(time.perf_counter() - t)
            cpu[i].append(usage.ru_utime + usage.ru_stime)
            proc.returncode = os.waitstatus_to_exitcode(status)
            assert proc.returncode == 0, args
    return [(statistics.median(w), statistics.median(c)) for w, c in zip(wall, cpu)]


def main():
    env = dict(os.environ)
    bare, with_sys = start_times([[sys.executable, "-c", "pass"], [sys.executable, "-c", "import ombrel_sys"]], env)
    print(f"start  python -c pass                  wall {bare[0] * 1e3:7.2f} ms  cpu {bare[1] * 1e3:7.2f} ms"
          f" (median of {RUNS})")
    print(f"start  python -c 'import ombrel_sys'   wall {with_sys[0] * 1e3:7.2f} ms  cpu {with_sys[1] * 1e3:7.2f} ms"
          f"  ratio wall {with_sys[0] / bare[0]:.3f}x cpu {with_sys[1] / bare[1]:.3f}x")

    big_env = {k: v for k, v in env.items() if k in ("PATH", "HOME", "PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS")}
    for i in range(1000 - len(big_env)):
        big_env[f"OMBREL_BENCH_VAR_{i:04d}"] = f"value number {i} " + "x" * (i % 40)
    rows = []
    for _ in range(RUNS):
        out = subprocess.run([sys.executable, "-c", CHILD], env=big_env, capture_output=True, text=True, check=True)
        rows.append([int(x) for x in out.stdout.split()])
    plugin, in_fn, module_level = (statistics.median(col) for col in zip(*rows))
    print(f"env    first ombrel_plugin_init (1,000 vars) {plugin / 1e3:8.1f} us (median of {RUNS})")
    print(f"env    dict(os.environ) in a function        {in_fn / 1e3:8.1f} us  ratio {plugin / in_fn:.2f}x")
    print(f"env    dict(os.environ) at module level      {module_level / 1e3:8.1f} us  ratio {plugin / module_level:.2f}x")


if __name__ == "__main__":
    main()
