"""ND recursion on the VM against CPython on the same algorithm and size.

fib(25) written as an ND lambda, run with `~~` through the pipeline with memoisation off (every call of the
recur handle runs the lambda as a VM frame), beside Python's fib(25) written the same way: a function of
(n, recur) whose recur handle calls it again. Prints the median of 3 runs of each and the ratio VM / CPython.

    ./dev python bench/nd_bench.py
"""
import statistics
import time

from ombrel import _engine as engine

N = 25
SOURCE = f"fib = (n, recur) => {{ if n < 2 {{ n }} else {{ recur(n - 1) + recur(n - 2) }} }}\n~~({N}, fib)"


def median_time(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def py_fib(n, recur):
    return n if n < 2 else recur(n - 1) + recur(n - 2)


def py_run(n):
    def recur(value):
        return py_fib(value, recur)
    return py_fib(n, recur)


def main():
    pipeline = engine.Pipeline()
    pipeline.set_nd_memoize(False)
    assert pipeline.execute(SOURCE) == py_run(N)
    vm = median_time(lambda: pipeline.execute(SOURCE))
    py = median_time(lambda: py_run(N))
    print(f"nd fib({N}) unmemoised: VM {vm * 1000:.1f} ms, CPython {py * 1000:.1f} ms, ratio {vm / py:.2f}")


if __name__ == "__main__":
    main()
