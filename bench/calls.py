"""Call-heavy programs through the test driver (Registry over analysed IR)
beside the same programs in CPython, in the same run, and where a call's
time goes."""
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


def main():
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
