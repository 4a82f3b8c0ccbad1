"""The VM's quick forms for number loops give what the written code gives, through the runner (status, standard
output and standard error exactly), at module level and inside a function, JIT off and on: comparisons that
decide a branch on small integers, floats and their mixes (NaN, -0.0, infinities), big integers, booleans and
objects, in `and` and `or` chains whose other side is no comparison or a struct's operator that returns no
boolean, and `if` without `else`; counters stepped by a constant into big integers; products and differences
whose right operand is a local, on every mix of numbers and on operands only Python or a struct's method takes;
errors in a chained test."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402


def in_function(source):
    body = "".join("  " + line + "\n" for line in source.splitlines())
    return "main = () => {\n" + body + "}\nmain()\n"


PLACES = [("module", lambda source: source), ("function", in_function)]

NAN, INF = float("nan"), float("inf")
# What CPython prints for the loops of the "products" program.
PRODUCTS = str([[1 * a * b, 0 - a - b, 0.5 * a * b - a]
                for a in [3, -2, 1.5, -0.0, INF, NAN, 2 ** 40, 2 ** 60, True]
                for b in [2, -0.0, 1e308, INF, 2 ** 30]])

# What CPython prints for the "big_integers" program.
BIGS = [2 ** 70, 0 - 2 ** 70, 2 ** 127 - 1, 2 ** 64, 2 ** 63]
BIG_ARITHMETIC = str([[a + b, a - b, b - a, a * b, a // b, a % b, b // a, b % a, a ** 2, a < b, b <= a, a > b, a >= b,
                       a * b % (2 ** 127 - 1), a - a, a * b // b]
                      for a in BIGS for b in [3, -7, 1, 2 ** 40, 2 ** 45 + 1]])

PROGRAMS = [
    # integers past the small ones beside small ones, with results that come back small
    ("big_integers", """bigs = [2 ** 70, 0 - 2 ** 70, 2 ** 127 - 1, 2 ** 64, 2 ** 63]
out = []
for a in bigs {
  for b in [3, -7, 1, 2 ** 40, 2 ** 45 + 1] {
    out.append([a + b, a - b, b - a, a * b, a // b, a % b, b // a, b % a, a ** 2, a < b, b <= a, a > b, a >= b,
      a * b % (2 ** 127 - 1), a - a, a * b // b])
  }
}
print(out)
""", BIG_ARITHMETIC + "\n"),
    ("every_comparison", """nan = float("nan")
inf = float("inf")
pairs = [[1, 2], [2, 2], [3, 2], [1.5, 2], [2, 2.0], [-0.0, 0.0], [nan, 1.0], [nan, nan], [inf, 1e308],
  [-inf, -1e308], [2 ** 53 + 1, 2.0 ** 53], [2 ** 46 - 1, 2 ** 46], [True, 1], [False, 0.5], ["a", "b"]]
for p in pairs {
  a = p[0]
  b = p[1]
  out = []
  if a < b { out.append("lt") }
  if a <= b { out.append("le") }
  if a > b { out.append("gt") }
  if a >= b { out.append("ge") }
  if a == b { out.append("eq") }
  if a != b { out.append("ne") }
  k = 0
  while k < 2 and a <= b { k = k + 1 }
  print(a, b, out, k)
}
""", "1 2 ['lt', 'le', 'ne'] 2\n2 2 ['le', 'ge', 'eq'] 2\n3 2 ['gt', 'ge', 'ne'] 0\n"
     "1.5 2 ['lt', 'le', 'ne'] 2\n2 2.0 ['le', 'ge', 'eq'] 2\n-0.0 0.0 ['le', 'ge', 'eq'] 2\n"
     "nan 1.0 ['ne'] 0\nnan nan ['ne'] 0\ninf 1e+308 ['gt', 'ge', 'ne'] 0\n-inf -1e+308 ['lt', 'le', 'ne'] 2\n"
     "9007199254740993 9007199254740992.0 ['gt', 'ge', 'ne'] 0\n70368744177663 70368744177664 ['lt', 'le', 'ne'] 2\n"
     "True 1 ['le', 'ge', 'eq'] 2\nFalse 0.5 ['lt', 'le', 'ne'] 2\na b ['lt', 'le', 'ne'] 2\n"),
    ("chains", """struct Odd { v = 0
  op < (self, other) => { if self.v < other.v { "yes" } else { "" } }
}
seen = []
for right in [[1], [], "", "s", 0.0, float("nan"), 2 ** 60, Odd(3) < Odd(4), Odd(4) < Odd(3)] {
  k = 0
  while k < 2 and right { k = k + 1 }
  n = 0
  while n < 3 and n * 1.5 <= 2.0 { n = n + 1 }
  m = 0
  while m > 9 or m < 4 and m != 2 { m = m + 1 }
  seen.append([k, n, m])
}
print(seen)
a = Odd(1)
hits = 0
while a < Odd(2) and hits < 5 { hits = hits + 1
  a = Odd(a.v + 1) }
print(hits, a.v)
p = 0
q = -1
while p <= 3 and q != 5 {
  if p == 2 { q = q + 2 }
  p = p + 1
}
print(p, q)
""", "[[2, 2, 2], [0, 2, 2], [0, 2, 2], [2, 2, 2], [0, 2, 2], [2, 2, 2], [2, 2, 2], [2, 2, 2], [0, 2, 2]]\n"
     "1 2\n4 1\n"),
    ("counters", """x = 2 ** 46 - 3
steps = 0
while x < 2 ** 46 + 2 { x = x + 1
  steps = steps + 1 }
y = 0.5
y = y + 1
s = "a"
s = s + "b"
t = s
t = steps + -1
print(x, steps, y, s, t)
""", "70368744177666 5 1.5 ab 4\n"),
    # `top * local` and `top - local` (the first line as CPython prints it), a struct's method answering on
    # the right, a string repeated
    ("products", """nan = float("nan")
inf = float("inf")
out = []
for a in [3, -2, 1.5, -0.0, inf, nan, 2 ** 40, 2 ** 60, True] {
  for b in [2, -0.0, 1e308, inf, 2 ** 30] {
    out.append([1 * a * b, 0 - a - b, 0.5 * a * b - a])
  }
}
print(out)
struct V { x = 0
  op * (self, o) => { V(self.x * o) }
}
t = 3
w = V(5)
s = "ab"
print((1 * t * w).x, 1 * t * s)
""", PRODUCTS + "\n15 ababab\n"),
    # the float loops' escape test: counts and the sum of where each point ended, as CPython computes them
    ("escape_loops", """n = 24
count = 0
total = 0.0
y = 0
while y < n {
  ci = 2.0 * y / n - 1.0
  x = 0
  while x < n {
    cr = 2.0 * x / n - 1.5
    zr = 0.0
    zi = 0.0
    it = 0
    while it < 50 and zr * zr + zi * zi <= 4.0 {
      t = zr * zr - zi * zi + cr
      zi = 2.0 * zr * zi + ci
      zr = t
      it = it + 1
    }
    if it == 50 { count = count + 1 }
    total = total + zr - zi
    x = x + 1
  }
  y = y + 1
}
print(count, total)
""", "231 -370.85555578812495\n"),
]

# Big integers at the edges of the quick integer arithmetic: powers on either side of its largest exponent and a
# negative one, operands past its size, small operands whose result is not small and the reverse, and the words
# only the out-of-line body takes (a float, a boolean).
BIG, HUGE, K = 2 ** 70, 7 ** 3000, 2 ** 45
BIG_EDGES = (f"{BIG ** -2} 1 {BIG} {len(str(BIG ** 64))} {len(str(BIG ** 65))}\n"
             f"{K * K} {K * K // K} {K * K % 1000} {K + K} {0 - K - K} {HUGE % 1000} {HUGE // HUGE} {HUGE + 1 - HUGE} "
             f"{BIG * 1.5} {BIG + True} {(BIG - 1) % BIG} {0 - BIG // 3}\n")
PROGRAMS.append(("big_edges", """big = 2 ** 70
huge = 7 ** 3000
out = []
for e in [-2, 0, 1, 64, 65] { out.append(big ** e) }
print(out[0], out[1], out[2], len(str(out[3])), len(str(out[4])))
k = 2 ** 45
print(k * k, k * k // k, k * k % 1000, k + k, 0 - k - k, huge % 1000, huge // huge, huge + 1 - huge, big * 1.5,
  big + True, (big - 1) % big, 0 - big // 3)
""", BIG_EDGES))

ERROR = 'i = 0\nwhile i < 3 and i < "a" { i = i + 1 }\n'


class BranchTests(unittest.TestCase):
    def test_programs(self):
        for name, source, out in PROGRAMS:
            for place, wrap in PLACES:
                for jit in (False, True):
                    with self.subTest(name, place=place, jit=jit):
                        self.assertEqual(run_file(wrap(source), jit=jit), (0, out, ""))

    def test_error_in_a_chained_test(self):
        message = "main.omb: TypeError: '<' not supported between instances of 'int' and 'str'\n"
        for place, wrap, line in (("module", lambda s: s, "  2 | while i < 3 and i < \"a\" { i = i + 1 }\n"
                                   "    |                 ^\n"),
                                  ("function", in_function, "  3 |   while i < 3 and i < \"a\" { i = i + 1 }\n"
                                   "    |                   ^\n")):
            for jit in (False, True):
                with self.subTest(place=place, jit=jit):
                    self.assertEqual(run_file(wrap(ERROR), jit=jit), (1, "", message + line))

    def test_big_integer_by_zero(self):
        for op, caret in (("%", 10), ("//", 11)):
            source = f"z = 0\nb = 2 ** 70\nprint(b {op} z)\n"
            message = "main.omb: ZeroDivisionError: integer division or modulo by zero\n"
            for place, wrap, line in (("module", lambda s: s, f"  3 | print(b {op} z)\n    | {' ' * caret}^\n"),
                                      ("function", in_function, f"  4 |   print(b {op} z)\n    | {' ' * (caret + 2)}^\n")):
                for jit in (False, True):
                    with self.subTest(op, place=place, jit=jit):
                        self.assertEqual(run_file(wrap(source), jit=jit), (1, "", message + line))


if __name__ == "__main__":
    unittest.main()
