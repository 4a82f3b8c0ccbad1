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


LOOP = "i = 0\ns = 0\nwhile i < 200000 {\n  i = i + 1\n  s = s + i\n}"


def loop():
    i = 0
    s = 0
    while i < 200000:
        i = i + 1
        s = s + i


def per_call(d, src, n=50_000):
    stmt = d.statements(src)[0]
    t = time.perf_counter()
    for _ in range(n):
        d.registry.exec_stmt(stmt)
    return (time.perf_counter() - t) / n


def main():
    d = Driver()
    d.run(FIB)
    ours = timed(lambda: d.run("fib(25)"))
    py = timed(lambda: fib(25))
    print(f"fib(25) lambdas  ours {ours * 1e3:7.1f} ms  cpython {py * 1e3:6.1f} ms  ratio {ours / py:5.1f}x")
    ours = timed(lambda: Driver().run(LOOP))
    py = timed(loop)
    print(f"while loop 2e5   ours {ours * 1e3:7.1f} ms  cpython {py * 1e3:6.1f} ms  ratio {ours / py:5.1f}x")
    # Where a call's time goes: the call itself, a return, and a body of fib's shape.
    d.run("f = (n) => { n }\ng = (n) => { return n }\nn = 5")
    call, ret = per_call(d, "f(1)"), per_call(d, "g(1)")
    body = per_call(d, "n - 1 + n - 2") + per_call(d, "if n < 2 { n }")
    print(f"per call {call * 1e6:.2f} us, a return adds {(ret - call) * 1e6:.2f} us, fib's body without calls "
          f"{body * 1e6:.2f} us")


if __name__ == "__main__":
    main()
