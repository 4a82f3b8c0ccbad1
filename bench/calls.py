"""Call-heavy programs through the test driver (Registry over analysed IR)
beside the same programs in CPython, in the same run, and where a call's
time goes.

    ./dev python bench/calls.py              best of 5 each, and a call's parts
    ./dev python bench/calls.py --wall       fib(22): median of 5, ours and CPython alternating
    ./dev python bench/calls.py --callgrind  fib: instructions per call, ours and CPython
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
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


# A loop of struct method calls, each going through `super` to the parent's method.
SUPER = """
struct Base {
  n = 0
  step(self, k) => { k + self.n }
}
struct Child extends(Base) {
  step(self, k) => { super().step(k) + 1 }
}
run = (m) => {
  c = Child(2)
  s = 0
  for i in range(m) { s = c.step(s) }
  s
}
"""


class Base:
    def __init__(self, n=0):
        self.n = n

    def step(self, k):
        return k + self.n


class Child(Base):
    def step(self, k):
        return super().step(k) + 1


def run(m):
    c = Child(2)
    s = 0
    for _ in range(m):
        s = c.step(s)
    return s


def timed(f, repeat=5):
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


def per_node(d, src, n=100_000):
    """Nanoseconds one evaluation of `src`'s first statement adds to that of a literal."""
    def cost(text):
        stmt = d.statements(text)[0]
        ex = d.registry.exec_stmt
        return timed(lambda: [ex(stmt) for _ in range(n)], 3) / n
    return (cost(src) - cost("1")) * 1e9


def fib_calls(n):
    """How many calls fib(n) makes."""
    a, b = 0, 1
    for _ in range(n + 1):
        a, b = b, a + b
    return 2 * a - 1


def wall(n=22, rounds=5):
    """Wall clock, and the process's CPU time (which a loaded machine's waits leave out)."""
    d = Driver()
    d.run(FIB)
    assert d.run(f"fib({n})") == fib(n)

    def both(f):
        w, c = time.perf_counter(), time.process_time()
        f()
        return time.perf_counter() - w, time.process_time() - c
    ours, py = [], []
    for _ in range(rounds):
        ours.append(both(lambda: d.run(f"fib({n})")))
        py.append(both(lambda: fib(n)))
    for i, what in enumerate(("wall", "cpu")):
        o, p = statistics.median(t[i] for t in ours), statistics.median(t[i] for t in py)
        print(f"fib({n}) lambdas, {what}, median of {rounds} alternating: ours {o * 1e3:.1f} ms  "
              f"cpython {p * 1e3:.2f} ms  ratio {o / p:.1f}x")


def instructions(code):
    with tempfile.TemporaryDirectory() as tmp:
        proc = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={os.path.join(tmp, 'out')}",
                               sys.executable, "-c", code], capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"failed under callgrind:\n{proc.stderr[-2000:]}")
    return int(re.search(r"Collected : (\d+)", proc.stderr).group(1))


def callgrind(small=14, large=20):
    """Instructions per call: the difference of two sizes over the difference of their calls."""
    here = os.path.dirname(os.path.abspath(__file__))
    ours = ("import sys; sys.path.insert(0, {drv!r}); sys.path.insert(0, {here!r}); "
            "from calls import Driver, FIB; d = Driver(); d.run(FIB); d.run('fib({n})')")
    py = "import sys; sys.path.insert(0, {here!r}); from calls import fib; fib({n})"
    drv = os.path.join(here, "..", "tests", "python")
    calls = fib_calls(large) - fib_calls(small)
    per = {}
    for label, code in (("ours", ours), ("cpython", py)):
        a = instructions(code.format(drv=drv, here=here, n=small))
        b = instructions(code.format(drv=drv, here=here, n=large))
        per[label] = (b - a) / calls
    print(f"fib instructions per call: ours {per['ours']:,.0f}  cpython {per['cpython']:,.0f}  "
          f"ratio {per['ours'] / per['cpython']:.1f}x")


def main():
    if "--wall" in sys.argv[1:]:
        return wall()
    if "--callgrind" in sys.argv[1:]:
        return callgrind()
    d = Driver()
    d.run(FIB)
    assert d.run("fib(20)") == fib(20)
    ours, py = timed(lambda: d.run("fib(22)")), timed(lambda: fib(22))
    print(f"fib(22) lambdas        ours {ours * 1e3:7.1f} ms  cpython {py * 1e3:6.2f} ms  ratio {ours / py:5.1f}x")
    d.run(SUPER)
    assert d.run("run(1000)") == run(1000)
    ours, py = timed(lambda: d.run("run(20000)")), timed(lambda: run(20000))
    print(f"super method loop 2e4  ours {ours * 1e3:7.1f} ms  cpython {py * 1e3:6.2f} ms  ratio {ours / py:5.1f}x")
    ours, py = timed(lambda: Driver().run(LOOP)), timed(loop)
    print(f"while loop 2e5         ours {ours * 1e3:7.1f} ms  cpython {py * 1e3:6.2f} ms  ratio {ours / py:5.1f}x")
    # Where a call's time goes: a call without arguments, an argument, a return, and fib's body without its calls.
    d.run("h = () => { 1 }\nf = (n) => { n }\ng = (n) => { return n }\nn = 5")
    call, arg, ret = per_node(d, "h()"), per_node(d, "f(1)"), per_node(d, "g(1)")
    body = per_node(d, "if n < 2 { return n }") + per_node(d, "n - 1 + n - 2")
    print(f"a call {call:.0f} ns, one argument adds {arg - call:.0f} ns, a return adds {ret - arg:.0f} ns, "
          f"fib's body without calls {body:.0f} ns")


if __name__ == "__main__":
    main()
