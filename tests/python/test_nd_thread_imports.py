"""`import` inside the items of an ND operation, as users run it: in thread
mode an item imports as the program would on its own thread, into the
program's one table of modules; the names it binds are its own, as its other
assignments are. JIT on and off."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402

HELPER = {"helper.omb": "loads = 0\ndouble = (x) => { x * 2 }\n"}
PROGRAM = """pragma("nd_mode", ND.MODE)
f = (x) => { m = import("math")\n m.sqrt(x) }
print([4, 9].[~> f])
g = (x) => { h = import("helper")\n h.double(x) }
print(range(8).[~> g])
k = (x) => { import("math", "sqrt:root")\n root(x) }
print([16, 25].[~> k])
try { print(root) } except { e: NameError => { print("no root here") } }
r = (n, recur) => { if n < 2 { import("math").floor(n) } else { recur(n - 1) + recur(n - 2) } }
print([10, 12].[~~ r])
print([[1, 4], [9]].[~> (xs) => { xs.[~> (x) => { import("math").sqrt(x) }] }])
same = range(16).[~> (x) => { import("helper") }]
print(len(same), all(same.[(m) => { m is same[0] }]), import("helper") is same[0])
"""
WANT = ("[2.0, 3.0]\n[0, 2, 4, 6, 8, 10, 12, 14]\n[4.0, 5.0]\n{root}\n[55, 144]\n[[1.0, 2.0], [3.0]]\n"
        "16 True True\n")


class ThreadModeImportTests(unittest.TestCase):
    def test_items_import_as_the_program_does(self):
        for jit in (False, True):
            for mode, root in (("sequential", "<built-in function sqrt>"), ("thread", "no root here")):
                with self.subTest(jit=jit, mode=mode):
                    result = run_file(PROGRAM.replace("MODE", mode), files=HELPER, jit=jit)
                    self.assertEqual(result, (0, WANT.format(root=root), ""))


if __name__ == "__main__":
    unittest.main()
