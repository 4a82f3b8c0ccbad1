"""Item stores whose value a local lends to the store, and statements that store a value and drop it (`m = b` as
the last statement of an `if` whose value goes unread), through the runner, at module level and inside a function,
JIT off and on: exact lists and dicts, a list subclass and a user class with their own `__setitem__`, a list that
holds itself, a big integer stored, and an index out of range with its error's text and place."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402

HELPER = """class Loud(list):
    def __setitem__(self, i, v):
        print("set", i, v)
        list.__setitem__(self, i, v)


class Box:
    def __init__(self):
        self.items = {}

    def __setitem__(self, k, v):
        self.items[k] = v
"""

BODY = """xs = [0, 0, 0]
ys = helper.Loud([0, 0])
box = helper.Box()
d = dict()
t = "text"
big = 2 ** 70
pick = (a, b) => {
  m = a
  if b < m { m = b }
  if b > 100 { m = 0 } else { m = m + 1 }
  n = m
  if n == 0 { n = -1 }
  n
}
for k in range(2) {
  s = t + str(k)
  xs[k] = s
  ys[k] = s
  box[s] = s
  d[s] = big
  xs[2] = xs
}
print(xs, ys, box.items, d, pick(5, 3), pick(3, 5), pick(1, 200))
last = "gone"
xs[5] = last
"""

OUT = ("set 0 text0\nset 1 text1\n['text0', 'text1', [...]] ['text0', 'text1'] {'text0': 'text0', 'text1': 'text1'} "
       "{'text0': 1180591620717411303424, 'text1': 1180591620717411303424} 4 4 -1\n")


class ItemStoreTests(unittest.TestCase):
    def test_stores_at_module_level_and_in_a_function(self):
        function = "main = () => {\n" + "".join("  " + line + "\n" for line in BODY.splitlines()) + "}\nmain()\n"
        forms = {
            "module": (BODY, "  26 | xs[5] = last\n     |         ^"),
            "function": (function, "  27 |   xs[5] = last\n     |           ^"),
        }
        for form, (body, place) in forms.items():
            for jit in (False, True):
                with self.subTest(form=form, jit=jit):
                    status, out, err = run_file('helper = import("helper")\n' + body, {"helper.py": HELPER}, jit=jit)
                    self.assertEqual((status, out), (1, OUT))
                    self.assertEqual(err.strip(), "main.omb: IndexError: list assignment index out of range\n" + place)


if __name__ == "__main__":
    unittest.main()
