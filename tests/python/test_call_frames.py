"""Calls of functions with locals of their own: each call starts with them unbound whatever the last call left,
whether the body ran to its end, returned early, broke out of a loop or raised, with recursion, closures over them,
and functions held in locals, lists and arguments, called many times (their counts balance); and the values a function
returns as a tuple that its caller unpacks at once, of every kind, through the runner at module level and inside a
function, JIT off and on."""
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


RETURNS = """struct Point { x; y }
pair = (a, b) => { tuple(a, b) }
triple = (a, b, c) => { return tuple(c, b, a) }
split_at = (text, k) => {
  if k >= len(text) { return tuple(text, "") }
  tuple(text[0:k], text[k:len(text)])
}
walk = (n, acc) => {
  if n == 0 { return tuple(acc, n) }
  total, left = walk(n - 1, acc + n)
  tuple(total, left + 1)
}
guarded = (v) => {
  try { return tuple(v, 1 / v) } except { e: ZeroDivisionError => { return tuple(v, "none") } }
}
mixed = (a, b, c) => {
  x, y = pair(a, b)
  p, q, r = triple(x, y, c)
  tuple(p, q, r)
}
"""

RETURNS_MAIN = """xs = [1, 2]
d = {"k": 1}
a, b = pair(xs, d)
a.append(3)
b["j"] = 2
print(xs, d, a is xs, b is d)
for args in [tuple(1, 2.5), tuple(-0.0, True), tuple(None, "s"), tuple(float("nan"), 2 ** 70), tuple(Point(1, 2), pair)] {
  u, v = pair(args[0], args[1])
  print(u, v)
}
p, q, r = mixed(1, "two", [3])
print(p, q, r)
print(split_at("parser", 3), split_at("ab", 5))
head, rest = split_at("tokens", 2)
print(head, rest)
total, left = walk(50, 0)
print(total, left)
for v in [2, 0] {
  w, inv = guarded(v)
  print(w, inv)
}
t = pair(1, 2)
print(t)
one, two, three = pair(1, 2)
"""

RETURNED = """[1, 2, 3] {'k': 1, 'j': 2} True True
1 2.5
-0.0 True
None s
nan 1180591620717411303424
Point(x=1, y=2) <VMFunction pair>
[3] two 1
('par', 'ser') ('ab', '')
to kens
1275 50
2 0.5
0 none
(1, 2)
"""


class ReturnedTupleTest(unittest.TestCase):
    def test_values_returned_and_unpacked_at_once(self):
        # The same objects come back (the list and dict stay shared), numbers keep their kind and sign,
        # structs and functions ride along, a return inside `try` and a tuple kept whole read as
        # written, and a count that does not match fails where it did.
        in_function = "main = () => {\n" + "".join("  " + line + "\n" for line in RETURNS_MAIN.splitlines())
        cases = {
            "module": (RETURNS + RETURNS_MAIN, 44, "one, two, three = pair(1, 2)", 18),
            "function": (RETURNS + in_function + "}\nmain()\n", 45, "  one, two, three = pair(1, 2)", 20),
        }
        for form, (source, line, text, col) in cases.items():
            failed = (f"main.omb: RuntimeError: Cannot unpack 2 values into 3 variables\n"
                      f"  {line} | {text}\n     | {' ' * col}^\n")
            for jit in (False, True):
                with self.subTest(form=form, jit=jit):
                    self.assertEqual(run_file(source, jit=jit), (1, RETURNED, failed))


    def test_module_code_unpacking_what_rebinds_its_variables(self):
        # Module code unpacking at once the pair of a function that rebinds the module's own variables, once and
        # in a module loop: the values the callee stored are there when the caller goes on.
        source = """count = 0
seen = []
bump = (a) => {
  count = count + 1
  seen = seen + [a]
  tuple(a, count)
}
x, y = bump(5)
print(x, y, count, seen)
for i in range(3) {
  x, y = bump(i)
  print(x, y, count, len(seen))
}
print(x, y, count, seen)
"""
        printed = "5 1 1 [5]\n0 2 2 2\n1 3 3 3\n2 4 4 4\n2 4 4 [5, 0, 1, 2]\n"
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(source, jit=jit), (0, printed, ""))

    def test_locals_freed_in_order_when_a_pair_returns(self):
        # A pair unpacked at once from a body run to its end frees the body's locals before the parameters (the
        # body's end unbinds them first); one returned early frees the locals in their order. Module caller and
        # function caller alike.
        helper = 'class Noted:\n    def __init__(self, tag):\n        self.tag = tag\n\n' \
                 '    def __del__(self):\n        print("del", self.tag)\n'
        pair = """helper = import("helper")
pair = (a, n) => {
  x = helper.Noted("x" + str(n))
  if n > 0 {
    y = helper.Noted("y" + str(n))
    return tuple(n, 2)
  }
  z = helper.Noted("z" + str(n))
  tuple(n, 3)
}
"""
        loop = 'for n in range(2) {\n  p, q = pair(helper.Noted("a" + str(n)), n)\n  print("back", p, q)\n}\n'
        printed = "del x0\ndel z0\ndel a0\nback 0 3\ndel a1\ndel x1\ndel y1\nback 1 2\n"
        in_function = "main = () => {\n" + "".join("  " + line + "\n" for line in loop.splitlines()) + "}\nmain()\n"
        for form, source in (("module", pair + loop), ("function", pair + in_function)):
            for jit in (False, True):
                with self.subTest(form=form, jit=jit):
                    self.assertEqual(run_file(source, files={"helper.py": helper}, jit=jit), (0, printed, ""))


if __name__ == "__main__":
    unittest.main()
