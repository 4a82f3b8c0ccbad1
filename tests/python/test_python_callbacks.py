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

# A map or filter of a VM function spread into a list runs its calls one after another: the list's or tuple's
# iterator stands where the map's own steps leave it (a call reading it, a list growing or shrinking under it),
# an item those runs do not take (a string, a big integer, a second iterable) goes the usual way, and a filter
# keeps what Python's truth of each result keeps.
SPREAD = """k = 3
f = (x) => { x * k }
m = map(f, [1, 2, 3, 4])
print(next(m), [*m], [*m])
it = iter([5, 6, 7])
print([*map(f, it)], [*it], [*map(f, tuple(1, 2.5))])
box = []
skip = (x) => { if x == 2 { next(box[0]) } else { x } }
box.append(map(skip, [1, 2, 3, 4, 5]))
print([*box[0]])
ys = [1, 2, 3]
grow = (x) => { if x < 5 { ys.append(x + 3) }
 x }
zs = [1, 2, 3, 4, 5, 6]
shrink = (x) => { zs.pop()
 x }
print([*map(grow, ys)], [*map(shrink, zs)], zs)
print([0, *map(f, [1, "a", 2, 10 ** 20, 3]), 9], [*map((a, b) => { a - b }, [5, 6], [1, 2])])
print([*filter((x) => { x }, [0, 1, "", "a", 2, None, 0.0, -0.0, 1.5, 4])])
struct P { n = 0 }
ps = [P(n=1), P(n=2), P(n=3)]
print([*filter((p) => { p.n > 1 }, ps)], [*map((p) => { p.n * 2 }, ps)])
seen = []
note = (x) => { seen.append(x)
 x % 2 == 0 }
print([*filter(note, [1, 2, 3, 4])], seen)
fails = (x) => { 10 / x }
print([*filter(fails, [1, 2, 0, 4])])
"""

SPREAD_OUTPUT = """3 [6, 9, 12] []
[15, 18, 21] [] [3, 7.5]
[1, 3, 4, 5]
[1, 2, 3, 4, 5, 6, 7] [1, 2, 3] [1, 2, 3]
[0, 3, 'aaa', 6, 300000000000000000000, 9, 9] [4, 4]
[1, 'a', 2, 1.5, 4]
[P(n=2), P(n=3)] [2, 4, 6]
[2, 4] [1, 2, 3, 4]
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

    def test_spread_map_and_filter_step_as_their_own_steps(self):
        place = "  {} | {}fails = (x) => {{ 10 / x }}\n     | {}                      ^\n"
        for form, source, line, indent in (("module", SPREAD, 27, ""), ("function", in_function(SPREAD), 28, "  ")):
            for jit in (False, True):
                with self.subTest(form=form, jit=jit):
                    status, out, err = run_file(source, jit=jit)
                    self.assertEqual((status, out, err),
                                     (1, SPREAD_OUTPUT, "main.omb: ZeroDivisionError: division by zero\n"
                                      + place.format(line, indent, indent)))


if __name__ == "__main__":
    unittest.main()
