"""Ombrel programs on the VM (through the pipeline, compiled once) against
the same algorithms and sizes in CPython, in the same run. Prints the
median of 3 runs of each and the ratio VM / CPython (goal: at most 0.67).

    ./dev python bench/vm_programs.py [-nREPEAT] [NAME ...]
"""
import sys

from ombrel import _engine as E
from vm_bench import median_times

FIB = """
fib = (n) => {
  if n < 2 { return n }
  fib(n - 1) + fib(n - 2)
}
fib(25)
"""


def py_fib():
    def fib(n):
        if n < 2:
            return n
        return fib(n - 1) + fib(n - 2)
    return fib(25)


INT_LOOP = """
run = () => {
  total = 0
  for i in range(2000000) { total = total + i * i % 7 }
  total
}
run()
"""


def py_int_loop():
    total = 0
    for i in range(2000000):
        total = total + i * i % 7
    return total


FLOAT = """
run = () => {
  x = 1.0
  v = 0.0
  for i in range(1000000) {
    v = v - x * 0.001 - v * 0.0001
    x = x + v * 0.001
  }
  x
}
run()
"""


def py_float():
    x = 1.0
    v = 0.0
    for i in range(1000000):
        v = v - x * 0.001 - v * 0.0001
        x = x + v * 0.001
    return x


# Five bodies, pairwise gravity, 2000 steps of the velocity and position update.
NBODY = """
run = (steps) => {
  n = 5
  x = [0.0, 4.84, 8.34, 12.89, 15.37]
  y = [0.0, -1.16, 4.12, -15.11, -25.91]
  z = [0.0, -0.10, -0.40, -0.22, 0.17]
  vx = [0.0, 0.606, -1.01, 1.08, 0.979]
  vy = [0.0, 2.81, 1.82, 0.868, 0.594]
  vz = [0.0, -0.02, 0.008, -0.01, -0.034]
  m = [39.47, 0.037, 0.011, 0.0017, 0.002]
  dt = 0.01
  for s in range(steps) {
    for i in range(n) {
      for j in range(i + 1, n) {
        dx = x[i] - x[j]
        dy = y[i] - y[j]
        dz = z[i] - z[j]
        d2 = dx * dx + dy * dy + dz * dz
        mag = dt / (d2 * d2 ** 0.5)
        mi = m[i] * mag
        mj = m[j] * mag
        vx[i] = vx[i] - dx * mj
        vy[i] = vy[i] - dy * mj
        vz[i] = vz[i] - dz * mj
        vx[j] = vx[j] + dx * mi
        vy[j] = vy[j] + dy * mi
        vz[j] = vz[j] + dz * mi
      }
    }
    for i in range(n) {
      x[i] = x[i] + dt * vx[i]
      y[i] = y[i] + dt * vy[i]
      z[i] = z[i] + dt * vz[i]
    }
  }
  x[1] + y[2] + z[3]
}
run(2000)
"""


def py_nbody():
    def run(steps):
        n = 5
        x = [0.0, 4.84, 8.34, 12.89, 15.37]
        y = [0.0, -1.16, 4.12, -15.11, -25.91]
        z = [0.0, -0.10, -0.40, -0.22, 0.17]
        vx = [0.0, 0.606, -1.01, 1.08, 0.979]
        vy = [0.0, 2.81, 1.82, 0.868, 0.594]
        vz = [0.0, -0.02, 0.008, -0.01, -0.034]
        m = [39.47, 0.037, 0.011, 0.0017, 0.002]
        dt = 0.01
        for s in range(steps):
            for i in range(n):
                for j in range(i + 1, n):
                    dx = x[i] - x[j]
                    dy = y[i] - y[j]
                    dz = z[i] - z[j]
                    d2 = dx * dx + dy * dy + dz * dz
                    mag = dt / (d2 * d2 ** 0.5)
                    mi = m[i] * mag
                    mj = m[j] * mag
                    vx[i] = vx[i] - dx * mj
                    vy[i] = vy[i] - dy * mj
                    vz[i] = vz[i] - dz * mj
                    vx[j] = vx[j] + dx * mi
                    vy[j] = vy[j] + dy * mi
                    vz[j] = vz[j] + dz * mi
            for i in range(n):
                x[i] = x[i] + dt * vx[i]
                y[i] = y[i] + dt * vy[i]
                z[i] = z[i] + dt * vz[i]
        return x[1] + y[2] + z[3]
    return run(2000)


METHODS = """
struct Counter {
  n = 0
  add(self, k) => { self.n = self.n + k }
}
run = () => {
  c = Counter(0)
  for i in range(200000) { c.add(i) }
  c.n
}
run()
"""


def py_methods():
    class Counter:
        def __init__(self, n=0):
            self.n = n

        def add(self, k):
            self.n = self.n + k

    c = Counter(0)
    for i in range(200000):
        c.add(i)
    return c.n


STRINGS = """
run = () => {
  d = dict()
  for i in range(200000) { d[f"key{i}"] = i }
  len(d)
}
run()
"""


def py_strings():
    d = {}
    for i in range(200000):
        d[f"key{i}"] = i
    return len(d)


MATCH = """
run = () => {
  total = 0
  for i in range(500000) {
    match i % 4 {
      0 => { total = total + 1 }
      1 => { total = total + 10 }
      2 => { total = total + 10 }
      _ => { total = total + 100 }
    }
  }
  total
}
run()
"""


def py_match():
    total = 0
    for i in range(500000):
        match i % 4:
            case 0:
                total = total + 1
            case 1:
                total = total + 10
            case 2:
                total = total + 10
            case _:
                total = total + 100
    return total


BROADCAST = """
run = () => {
  xs = []
  for i in range(1000) { xs.append(i) }
  t = 0
  for k in range(300) {
    ys = xs.[* 3]
    zs = ys.[if > 1500]
    t = t + len(zs)
  }
  t
}
run()
"""


def py_broadcast():
    xs = list(range(1000))
    t = 0
    for k in range(300):
        ys = [x * 3 for x in xs]
        zs = [y for y in ys if y > 1500]
        t = t + len(zs)
    return t


# The same loops written at module level, where every name is a global.
INT_LOOP_TOP = """
total = 0
for i in range(2000000) { total = total + i * i % 7 }
total
"""

FLOAT_TOP = """
x = 1.0
v = 0.0
for i in range(1000000) {
  v = v - x * 0.001 - v * 0.0001
  x = x + v * 0.001
}
x
"""

METHODS_TOP = """
struct Counter {
  n = 0
  add(self, k) => { self.n = self.n + k }
}
c = Counter(0)
for i in range(200000) { c.add(i) }
c.n
"""


PROGRAMS = [
    ("recursive calls (fib 25)", FIB, py_fib),
    ("integer loop", INT_LOOP, py_int_loop),
    ("float arithmetic", FLOAT, py_float),
    ("n-body step", NBODY, py_nbody),
    ("struct method calls", METHODS, py_methods),
    ("string building and dicts", STRINGS, py_strings),
    ("match statements", MATCH, py_match),
    ("broadcasts", BROADCAST, py_broadcast),
    ("integer loop (module)", INT_LOOP_TOP, py_int_loop),
    ("float arithmetic (module)", FLOAT_TOP, py_float),
    ("struct method calls (module)", METHODS_TOP, py_methods),
]


def main(names, repeat=3):
    print(f"{'program':28} {'VM s':>8} {'CPython s':>10} {'ratio':>6}")
    for name, src, py in PROGRAMS:
        if names and not any(n in name for n in names):
            continue
        p = E.Pipeline()
        p.prepare(src)
        want = py()
        got = p.execute_prepared()
        assert got == want or abs(got - want) < 1e-9, (name, got, want)
        vt, pt = median_times(p.execute_prepared, py, repeat)
        print(f"{name:28} {vt:8.4f} {pt:10.4f} {vt / pt:6.2f}")


if __name__ == "__main__":
    args = sys.argv[1:]
    repeat = int(args.pop(0)[2:]) if args and args[0].startswith("-n") else 3
    main(args, repeat)
