"""VM functions and closures called back from Python (`map`, `filter`, a loop over them, `sorted`, `min` and `max`
with a key, `fold`, a library's loop, another thread) give what a call of each gives: results of every kind,
records in and out, re-entry and recursion through Python, a closure's captured value let go when the program
lets it go, a failure caught and the next call served, and an uncaught failure reported at its line, through
the runner, JIT off and on, at module level and inside a function."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402

HELPER = """class Noisy:
    def __init__(self, name):
        self.name = name

    def __del__(self):
        print("del", self.name, flush=True)


def call_each(f, xs):
    return [f(x) for x in xs]


def call_on_thread(f, xs):
    import threading
    out = []
    t = threading.Thread(target=lambda: out.append([f(x) for x in xs]))
    t.start()
    t.join()
    return out[0]
"""

PROGRAM = """h = import("helper")
k = 3
scale = (x) => { x * k }
shift = (d) => { (x) => { x + d } }
xs = [5, 1, 4, 2, 3]
print([*map(scale, xs)], [*filter((x) => { x % 2 == 1 }, xs)], [*map(shift(10), xs)])
print(sorted(xs, key=(x) => { -scale(x) }), min(xs, key=shift(-1)), max(xs, key=(x) => { x % 4 }))
print(fold(xs, 0, (a, b) => { a + b * k }), reduce(xs, (a, b) => { a * b }))
total = 0
for y in map(shift(100), xs) { total = total + y }
print(total)
deep = (n) => { if n == 0 { 0 } else { n + sum(map(deep, [n - 1])) } }
print(deep(30), h.call_each((x) => { [*map(scale, [x, x])] }, [1, 2]))
print(h.call_on_thread(scale, xs), h.call_each((a, b = 2) => { a * b }, [1, 2]))
big = (x) => { x * 10000000000000000000 }
print([*map(big, [1, 2])], [*map((s) => { s + "!" }, ["a", "b"])], [*map((p) => { p[0] }, [tuple(1, 2), tuple(3, 4)])])
struct P { n = 0 }
made = [*map((n) => { P(n) }, [1, 2])]
print([*map((p) => { p.n * 2 }, made)], made[1].n, [*map((p) => { p }, made)][0].n)
count = 0
bump = (x) => { count = count + 1
 x }
ys = [*map(bump, xs)]
print(count)
keep = () => { n = h.Noisy("captured")
 (x) => { x + 1 } }
g = keep()
print([*map(g, xs)])
g = None
print("after release")
fails = (x) => { 10 / x }
r = 0
try { r = [*map(fails, [0])] } except { e: ZeroDivisionError => { r = -1 } }
print(r, [*map(fails, [5])])
print([*map(fails, [1, 0])])
"""

OUTPUT = """[15, 3, 12, 6, 9] [5, 1, 3] [15, 11, 14, 12, 13]
[5, 4, 3, 2, 1] 1 3
45 120
515
465 [[3, 3], [6, 6]]
[15, 3, 12, 6, 9] [2, 4]
[10000000000000000000, 20000000000000000000] ['a!', 'b!'] [1, 3]
[2, 4] 2 1
5
[6, 2, 5, 3, 4]
del captured
after release
-1 [2.0]
"""


def in_function(source):
    first, *rest = source.splitlines()
    return "\n".join([first, "run = () => {"] + ["  " + line for line in rest] + ["}", "run()"]) + "\n"


class CallbacksFromPython(unittest.TestCase):
    def test_each_callback_gives_what_a_call_gives(self):
        forms = (("module", PROGRAM, OUTPUT, "  31 | fails = (x) => { 10 / x }\n     |                       ^\n"),
                 # Inside a function the closure's assignment binds a `count` of its own.
                 ("function", in_function(PROGRAM), OUTPUT.replace("\n5\n", "\n0\n"),
                  "  32 |   fails = (x) => { 10 / x }\n     |                         ^\n"))
        for form, source, want, place in forms:
            for jit in (False, True):
                with self.subTest(form=form, jit=jit):
                    status, out, err = run_file(source, {"helper.py": HELPER}, jit=jit)
                    self.assertEqual((status, out, err),
                                     (1, want, "main.omb: ZeroDivisionError: division by zero\n" + place))


if __name__ == "__main__":
    unittest.main()
