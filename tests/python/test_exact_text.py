"""f-strings, `int(s)` and loops over Python's own iterables give what the out-of-line bodies give, through the runner
(status, standard output and standard error exactly), at module level and inside a function, JIT off and on: small
integers, floats and strs formatted with and without specs and `!s`, beside big integers, booleans, nil, str
subclasses with their own `__format__` and `__str__`, wide strings and specs the type refuses; decimal texts read by
`int` beside spaces, underscores, other digits, long texts and texts that are no number; dicts, views, sets, strs and
enumerates iterated, beside subclasses with their own `__iter__`, generators and an enumerate walked twice."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402
from test_exact_types import in_function, place_in_function  # noqa: E402

HELPER = """class Fmt(str):
    def __format__(self, spec):
        return "fmt[" + spec + "]"

    def __str__(self):
        return "str of fmt"


class Keys(dict):
    def __iter__(self):
        return iter(["own", "keys"])


def gen():
    yield "g1"
    yield "g2"
"""

FORMATS = """helper = import("helper")
a = 5
n = -42
x = 2.5
s = "ab"
w = "€𝄞"
f = helper.Fmt("q")
for lap in range(2) {
  print(f"<{a}>", f"{n}|{x}|{s}|{w}", f"{a:>4}|{n:04d}|{x:.3f}|{x:>8.1f}|{s:>5}|{s:*^6}|{w:>4}", f"{a!s}{s!s}{x!s}")
  print(f"{2 ** 70}", f"{2 ** 70:,}", f"{True}{None}{False:>6}", f"{f}", f"{f:>3}", f"{f!s}", f"{s!r}", f"{1.0 / 3}", f"{float('nan')}{-0.0}")
  print(f"{s}{s}{s}" + f"é{a}é{w}{a}" + f"{''}{''}{''}", f"{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}")
}
"""
FORMATS_LAP = ("<5> -42|2.5|ab|€𝄞    5|-042|2.500|     2.5|   ab|**ab**|  €𝄞 5ab2.5\n"
               "1180591620717411303424 1,180,591,620,717,411,303,424 TrueNone     0 fmt[] fmt[>3] str of fmt 'ab' "
               "0.3333333333333333 nan-0.0\n"
               "abababé5é€𝄞5 555555555555555555\n")

INTS = """texts = ["17", "-0", "+12", "007", " 7 ", "1_0", "٣", "9999999999999", "-9999999999999", "99999999999999",
         "123456789012345678901234567890", "0"]
for lap in range(2) {
  got = []
  for t in texts { got.append(int(t)) }
  print(got, int("12") + 1)
}
"""
INTS_LAP = ("[17, 0, 12, 7, 7, 10, 3, 9999999999999, -9999999999999, 99999999999999, 123456789012345678901234567890, 0] "
            "13\n")

LOOPS = """helper = import("helper")
d = {"a": 1, "b": 2}
for lap in range(2) {
  got = []
  for k in d { got.append(k) }
  for k in d.keys() { got.append(k) }
  for v in d.values() { got.append(v) }
  for k, v in d.items() { got.append(k + str(v)) }
  for c in "hé𝄞" { got.append(c) }
  for e in set(3) { got.append(e) }
  for e in frozenset(["f"]) { got.append(e) }
  for k in helper.Keys(z=1) { got.append(k) }
  for g in helper.gen() { got.append(g) }
  e = enumerate("xy")
  for i, c in e { got.append(tuple(i, c)) }
  for i, c in e { got.append("again") }
  it = iter([1, 2])
  for v in it { got.append(v) }
  for i, k in enumerate(d) { got.append(tuple(i, k)) }
  print(got)
}
"""
LOOPS_LAP = ("['a', 'b', 'a', 'b', 1, 2, 'a1', 'b2', 'h', 'é', '𝄞', 3, 'f', 'own', 'keys', 'g1', 'g2', (0, 'x'), "
             "(1, 'y'), 1, 2, (0, 'a'), (1, 'b')]\n")

# Methods of strs, lists and dicts in a loop that writes the variables a callback then reads: a method that runs
# the program's code (a `map` of a VM function given to `join`) sees every write made before it.
CALLBACKS = """n = 0
m = 0
xs = ["a", "b"]
out = []
sep = ","
for i in range(3) {
  n = n + 1
  s = sep.join(xs)
  t = s.startswith("a")
  out.append(sep.join(map((x) => { x + str(n) }, xs)))
  out.append("-".join(map((x) => { x + str(n) }, xs)))
  m = n * 10
  out.append(str(s.split(",")) + str(t))
}
print(out, n, m)
"""
CALLBACKS_OUT = ("['a1,b1', 'a1-b1', \"['a', 'b']True\", 'a2,b2', 'a2-b2', \"['a', 'b']True\", 'a3,b3', 'a3-b3', "
                 "\"['a', 'b']True\"] 3 30\n")

ERRORS = [
    ('a spec an int refuses', 'a = 5\nprint(f"<{a:q}>")',
     "main.omb: ValueError: Unknown format code 'q' for object of type 'int'\n  3 | print(f\"<{a:q}>\")\n"
     "    |           ^\n"),
    ('a spec a str refuses', 's = "ab"\nprint(f"{s:d}")',
     "main.omb: ValueError: Unknown format code 'd' for object of type 'str'\n  3 | print(f\"{s:d}\")\n"
     "    |          ^\n"),
    ('int of a word', 't = "x1"\nprint(int(t))',
     "main.omb: ValueError: invalid literal for int() with base 10: 'x1'\n  3 | print(int(t))\n    |           ^\n"),
    ('int of a sign alone', 't = "-"\nprint(int(t))',
     "main.omb: ValueError: invalid literal for int() with base 10: '-'\n  3 | print(int(t))\n    |           ^\n"),
    ('int of nothing', 't = ""\nprint(int(t))',
     "main.omb: ValueError: invalid literal for int() with base 10: ''\n  3 | print(int(t))\n    |           ^\n"),
    ('a dict that grows in its loop', 'd = {"a": 1}\nfor k in d { d[k + "x"] = 1 }',
     "main.omb: RuntimeError: dictionary changed size during iteration\n  3 | for k in d { d[k + \"x\"] = 1 }\n"
     "    |          ^\n"),
]


class ExactText(unittest.TestCase):
    def run_each(self, source):
        for form, make in (("module", lambda s: s), ("function", in_function)):
            for jit in (False, True):
                yield form, jit, run_file(make(source), files={"helper.py": HELPER}, jit=jit)

    def test_formats(self):
        for form, jit, got in self.run_each(FORMATS):
            with self.subTest(form=form, jit=jit):
                self.assertEqual(got, (0, FORMATS_LAP * 2, ""))

    def test_int_of_texts(self):
        for form, jit, got in self.run_each(INTS):
            with self.subTest(form=form, jit=jit):
                self.assertEqual(got, (0, INTS_LAP * 2, ""))

    def test_loops_over_python_iterables(self):
        for form, jit, got in self.run_each(LOOPS):
            with self.subTest(form=form, jit=jit):
                self.assertEqual(got, (0, LOOPS_LAP * 2, ""))

    def test_methods_before_code_that_reads_the_loop(self):
        for form, jit, got in self.run_each(CALLBACKS):
            with self.subTest(form=form, jit=jit):
                self.assertEqual(got, (0, CALLBACKS_OUT, ""))

    def test_failures_keep_their_texts_and_places(self):
        for name, body, report in ERRORS:
            for form, jit, got in self.run_each('helper = import("helper")\n' + body + "\n"):
                with self.subTest(name, form=form, jit=jit):
                    self.assertEqual(got, (1, "", report if form == "module" else place_in_function(report)))


if __name__ == "__main__":
    unittest.main()
