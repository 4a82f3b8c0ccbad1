"""Call-heavy programs through the test driver (Registry over parsed IR)
beside the same program in CPython, in the same run."""
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from ombrel_driver import Driver  # noqa: E402

FIB = """
fib = (n) => {
  if n < 2 { return n }
  fib(n - 1) + fib(n - 2)
}
"""


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


def timed(f, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    d = Driver()
    d.run(FIB)
    ours = timed(lambda: d.run("fib(25)"))
    py = timed(lambda: fib(25))
    print(f"fib(25) lambdas  ours {ours * 1e3:7.1f} ms  cpython {py * 1e3:6.1f} ms  ratio {ours / py:5.1f}x")


if __name__ == "__main__":
    main()
