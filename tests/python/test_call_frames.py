"""Calls of functions with locals of their own: each call starts with them unbound whatever the last call left,
whether the body ran to its end, returned early, broke out of a loop or raised, with recursion, closures over them,
and functions held in locals, lists and arguments, called many times (their counts balance), through the runner at
module level and inside a function, JIT off and on."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402

HELPERS = """pick = (flag) => {
  if flag { x = 1 }
  x
}
early = (flag) => {
  if flag {
    y = 5
    return y * 2
  }
  y
}
steps = (n) => {
  total = 0
  for i in range(n) {
    if i == 3 { break }
    total = total + i
  }
  total
}
walk = (n) => {
  here = n * 2
  if n <= 1 { return here }
  rest = walk(n - 1)
  here + rest
}
only_returns = (n) => {
  k = n * 3
  if k > 6 { return k }
  raise ValueError(f"small {k}")
}
counter = (start) => {
  count = start
  bump = () => { count + 1 }
  bump
}
inc = (v) => { v + 1 }
dbl = (v) => { w = v * 2
  w }
apply = (fn, v) => {
  got = fn(v)
  got
}
"""

MAIN = """print(pick(True), early(True), steps(10), walk(4))
for flag in [True, False] {
  try { print("pick", pick(flag)) } except { e: NameError => { print("pick failed:", e) } }
  try { print("early", early(flag)) } except { e: NameError => { print("early failed:", e) } }
}
seen = []
for n in range(1, 5) {
  try { seen.append(only_returns(n)) } except { e: ValueError => { seen.append(str(e)) } }
}
print(seen)
made = []
for i in range(3) { made.append(counter(i)) }
vals = []
for c in made { vals.append(c()) }
print(vals)
fs = [inc, dbl]
t = 1
for i in range(2000) {
  fn = fs[i % 2]
  t = fn(t) % 1000
  g = inc
  t = apply(g, t)
  fn = counter(t)
  t = fn() % 1000
}
print(t, walk(30))
print(pick(False))
"""

PRINTED = """1 10 3 20
pick 1
early 10
pick failed: x
early failed: y
['small 3', 'small 6', 9, 12]
[1, 2, 3]
376 930
"""

FAILED = """main.omb: NameError: name 'x' is not defined
  3 |   x
    |   ^
"""


def forms():
    in_function = "main = () => {\n" + "".join("  " + line + "\n" for line in MAIN.splitlines()) + "}\nmain()\n"
    return {"module": HELPERS + MAIN, "function": HELPERS + in_function}


class FunctionLocalsTest(unittest.TestCase):
    def test_every_call_starts_with_its_locals_unbound(self):
        for form, source in forms().items():
            for jit in (False, True):
                with self.subTest(form=form, jit=jit):
                    self.assertEqual(run_file(source, jit=jit), (1, PRINTED, FAILED))


if __name__ == "__main__":
    unittest.main()
