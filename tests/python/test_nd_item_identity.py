"""What crosses into and out of the items of ND operations, as users run it,
in each ND mode, JIT off and on: inside an item a struct instance (or a
union variant with fields) is one object, whatever container, closure or
module variable holds it, and it comes back to the program as sequential
mode gives it; a function handed through any ND form comes back as the same
function."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402

MODES = ("sequential", "thread", "process")

# `probe` stores an instance into each holder in turn, writes through it
# (read, add one, write), and answers its field (one plus six writes) and
# whether each holder, and two reads of one list item made outside the
# item, give the instance itself.
STRUCTS = """pragma("nd_mode", ND.MODE)
struct P { x = 0 }
union Shape { Circle(x) Empty }
G = None
rs = [P(5)]
probe = (k) => {
    p = if k == 0 { P(1) } else { Shape.Circle(1) }
    lst = [p]; lst[0].x = lst[0].x + 1
    d = dict(k = p); d["k"].x = d["k"].x + 1
    t = tuple(p, 0); t[0].x = t[0].x + 1
    nest = [[dict(k = [p])]]; nest[0][0]["k"][0].x = nest[0][0]["k"][0].x + 1
    get = () => { p }; c = get(); c.x = c.x + 1
    G = p; G.x = G.x + 1
    a = rs[0]; b = rs[0]
    s = set(p); e = None
    for m in s { e = m }
    tuple(p.x, lst[0] is p, d["k"] is p, t[0] is p, nest[0][0]["k"][0] is p, get() is p, G is p, a is b, e is p,
          lst[0] == p, p in s)
}
print([0, 1].[~> probe])
print(~>([0, 1], probe))
print([0, 1].[~~ (k, rec) => { probe(k) }])
print(~~(1, (k, rec) => { probe(k) }))
decl = ~~(k, rec) => { probe(k) }
print(decl(0))
r = ~>([1], (i) => {
    p = P(1); lst = [p]; lst[0].x = 99
    cells = [P(0)]; cells[0].x = cells[0].x + 1
    q = P(1); d = dict(k = q); d["k"].x = 7
    tuple(p.x, cells[0].x, lst[0] is p, q.x)
})
print(r)
made = ~>([1], (i) => { p = P(i); [p, tuple(p, 0), dict(k = p)] })
back = made[0]
back[0].x = 9
print(back[1][0].x, back[2]["k"].x, back[0] is back[1][0], back[2]["k"] is back[0])
"""
PROBED = "(7, True, True, True, True, True, True, True, True, True, True)"
STRUCTS_OUT = (f"[{PROBED}, {PROBED}]\n" * 3 + f"{PROBED}\n" * 2 + "[(99, 1, True, 7)]\n9 9 True True\n")

# A struct defined in the item (so that process mode's workers may run it),
# a function handed through every ND form, and a struct with a method made
# in items (whose method a worker could not send back: process mode runs
# those items here).
ITEM_STRUCTS_AND_FUNCTIONS = """pragma("nd_mode", ND.MODE)
cells = [1, 2].[~> (i) => {
    struct C { n = 0 }
    c = C(i); grid = [[c]]; grid[0][0].n = grid[0][0].n + 10
    tuple(c.n, grid[0][0] is c)
}]
print(cells)
f = (x) => { x + 1 }
a = [f].[~> (g) => { g }]
b = ~>([f], (g) => { g })
c = [f].[~~ (g, r) => { g }]
d = ~~(f, (g, r) => { g })
e = [[f, 1]].[~> (p) => { p }]
same = ~~(g, r) => { g }
print(a[0] == f, b[0] == f, c[0] == f, d == f, e[0][0] == f, same(f) == f, a[0] is f, a[0](1))
made = [1, 2].[~> (i) => {
    struct M { n = 0
        get(self) => { self.n * 10 } }
    M(i)
}]
print(made, made[1].get())
"""
ITEM_STRUCTS_AND_FUNCTIONS_OUT = "[(11, True), (12, True)]\nTrue True True True True True True 2\n[M(n=1), M(n=2)] 20\n"


class ItemIdentityTests(unittest.TestCase):
    def check(self, program, out, stderr_in_process=""):
        for mode in MODES:
            for jit in (False, True):
                with self.subTest(mode=mode, jit=jit):
                    err = stderr_in_process if mode == "process" else ""
                    self.assertEqual(run_file(program.replace("MODE", mode), jit=jit), (0, out, err))

    def test_a_struct_stays_one_object_in_items(self):
        # Process mode runs these items here: the program's struct types do
        # not cross to another process.
        self.check(STRUCTS, STRUCTS_OUT,
                   "ND process mode: `P` cannot be sent to a worker process; its items run in this process\n")

    def test_structs_made_in_items_and_functions_handed_through(self):
        self.check(ITEM_STRUCTS_AND_FUNCTIONS, ITEM_STRUCTS_AND_FUNCTIONS_OUT,
                   "ND process mode: `M`, declared in the function, has methods that do not come back from another "
                   "process; its items run in this process\n")


if __name__ == "__main__":
    unittest.main()
