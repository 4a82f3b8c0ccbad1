"""Pipeline: first and warm runs, prepared runs and process start, each beside
the same work in CPython, in one run."""
import os
import statistics
import subprocess
import sys
import time

from ombrel import _engine as e

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
with open(os.path.join(HERE, "programs", "small.omb"), encoding="utf-8") as f:
    OMB = f.read()
with open(os.path.join(HERE, "programs", "small.py"), encoding="utf-8") as f:
    PY = f.read()


def best(fn, repeat=5, number=1):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t) / number)
    return min(times)


def main():
    # Check that both compute the same thing first.
    ns = {}
    exec(compile(PY, "small.py", "exec"), ns)
    assert e.Pipeline().execute(OMB) == ns["result"], (e.Pipeline().execute(OMB), ns["result"])

    first = best(lambda: e.Pipeline().execute(OMB))
    first_py = best(lambda: exec(compile(PY, "small.py", "exec"), {}))
    p = e.Pipeline()
    p.execute(OMB)
    warm = best(lambda: p.execute(OMB))
    print(f"first execute      {first * 1e3:8.3f} ms   exec(compile) {first_py * 1e3:8.3f} ms   ratio {first / first_py:5.2f} (goal <= 3)")
    print(f"warm execute       {warm * 1e3:8.3f} ms   exec(compile) {first_py * 1e3:8.3f} ms   ratio {warm / first_py:5.2f} (goal <= 1)")

    p = e.Pipeline()
    t = time.perf_counter()
    p.prepare(OMB)
    prep = time.perf_counter() - t
    code = compile(PY, "small.py", "exec")
    run = best(lambda: p.execute_prepared(), repeat=3, number=1000) * 1000
    run_py = best(lambda: exec(code, {}), repeat=3, number=1000) * 1000
    print(f"prepare once       {prep * 1e3:8.3f} ms")
    print(f"1000 prepared runs {run * 1e3:8.3f} ms   1000 exec(code) {run_py * 1e3:8.3f} ms   ratio {run / run_py:5.2f} (goal <= 1.5)")

    hello_omb = os.path.join(ROOT, "examples", "hello.omb")
    hello_py = os.path.join(HERE, "programs", "hello.py")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")

    # Alternating the two programs lets a busy machine slow both alike.
    omb_times, py_times = [], []
    for _ in range(15):
        for args, out in (([sys.executable, "-m", "ombrel", hello_omb], omb_times),
                          ([sys.executable, hello_py], py_times)):
            t = time.perf_counter()
            subprocess.run(args, stdout=subprocess.DEVNULL, check=True, env=env)
            out.append(time.perf_counter() - t)
    omb, py = statistics.median(omb_times), statistics.median(py_times)
    print(f"process start      {omb * 1e3:8.3f} ms   python hello.py {py * 1e3:8.3f} ms   ratio {omb / py:5.2f} (goal <= 1.5)")


if __name__ == "__main__":
    main()
