"""Items, membership, comparisons, slices, unpacking, iteration, builds, method calls and tuple matches on Python's
exact built-in types give what the out-of-line bodies give, through the runner (status, standard output and standard
error exactly), at module level and inside a function, JIT off and on: lists, tuples, strs and dicts indexed and stored
into, `in` on each kind of container, strs and tuples compared, pairs unpacked and dicts walked, tuple patterns with
literals, bindings and guards, beside the subclasses, user classes, big integers, NaN, -0.0, mixed numbers and
unhashable keys that take the general roads, and each failure's text and place."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402

HELPER = """class Missing(dict):
    def __missing__(self, key):
        return "missing " + repr(key)


class Shout(list):
    def __getitem__(self, i):
        return "item " + repr(i)

    def __contains__(self, x):
        return x == "yes"


class Key:
    def __init__(self, k):
        self.k = k

    def __hash__(self):
        return hash(self.k)

    def __eq__(self, other):
        return other.k == self.k if isinstance(other, Key) else other == self.k

    def __repr__(self):
        return f"Key({self.k!r})"


class Text(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__

    def __lt__(self, other):
        return True


class Loud:
    def __init__(self, k):
        self.k = k

    def __eq__(self, other):
        print("eq", self.k, other.k)
        return self.k == other.k

    def __lt__(self, other):
        print("lt", self.k, other.k)
        return self.k < other.k

    __hash__ = object.__hash__

nan = float("nan")


class Stack(list):
    def pop(self, *a):
        return "popped"


class Affix(str):
    def startswith(self, p):
        return "user startswith"


class Pairs(dict):
    def items(self):
        return [("x", 1)]


class Backwards(dict):
    def __iter__(self):
        return iter(sorted(dict.keys(self), reverse=True))


class Log(list):
    def append(self, x):
        list.append(self, "log " + x)


class Counted:
    def pop(self):
        return "user pop"

    def endswith(self, p):
        return "user endswith"


class Echo(list):
    def append(self, x):
        print("log", x)
        super().append(x)


class Digits(str):
    def isdigit(self):
        return "user isdigit"


def gen():
    yield "g1"
    yield "g2"


class Swapped(tuple):
    def __iter__(self):
        return iter(list(tuple.__iter__(self))[::-1])


def pair(a, b):
    return (a, b)


class Attrs:
    def __init__(self):
        self.x = 1
        self.y = 2


def attrs():
    return vars(Attrs())  # a dict whose values live apart from its keys


class Gone:
    def __init__(self, k):
        self.k = k

    def __del__(self):
        print("del", self.k)


def collect():
    import gc
    gc.collect()


def tracked(o):
    import gc
    return gc.is_tracked(o)


class Clears:
    def __init__(self, xs):
        self.xs = xs

    def __del__(self):
        self.xs.clear()
"""


def in_function(source):
    body = "".join("  " + line + "\n" for line in source.splitlines())
    return "main = () => {\n" + body + "}\nmain()\n"


def place_in_function(stderr):
    """The report of a failure in `in_function`'s form of a program: its place one line down, two columns in."""
    def moved(m):
        line = str(int(m.group(1)) + 1)
        return f"  {line} |   {m.group(2)}\n{' ' * (2 + len(line))} |  {m.group(3)}"
    return re.sub(r"  (\d+) \| (.*)\n +\|( *\^)", moved, stderr)


PROBE = """helper = import("helper")
nan = helper.nan
xs = [1, None, True, 2 ** 70, -0.0, nan, "s", [1], tuple(1, 2), {"a": 1}, 1.5]
ts = tuple(*xs)
s = "héllo€𝄞"
d = {"a": 1, 2: "two", 2.5: None, tuple(1, "x"): [1], None: "nil", True: "t", 2 ** 70: "big", nan: "nan"}
m = helper.Missing(a=1)
sh = helper.Shout([1, 2])
kd = {helper.Key("a"): "ka"}
struct P { x = 0 }
enum C { R; G }
ps = [P(1), C.G]
pd = {"p": P(2), "c": C.R}
sk = {P(5): "five"}
out = []
for lap in range(2) {
  out = []
  for k in range(-11, 11) { out.append(xs[k]) }
  print(out)
  out = []
  for k in range(-11, 11) { out.append(ts[k]) }
  print(out)
  out = []
  for k in range(-7, 7) { out.append(s[k]) }
  print(out)
  print(d["a"], d[2], d[2.0], d[2.5], d[tuple(1, "x")], d[None], d[True], d[1], d[1.0], d[2 ** 70], d[nan])
  print({0: "zero"}[-0.0], {-0.0: "z"}[0], m["a"], m["q"], m[3], sh[0], sh[-5], kd["a"], kd[helper.Key("a")])
  keys = ["a", 2, 2.0, 3, None, nan, 2 ** 70, tuple(1, "x"), tuple(1, "y"), helper.Key("a"), True, 0, -0.0]
  r0 = []
  for k in keys { r0.append(k in d) }
  r1 = []
  for k in keys { r1.append(k not in d) }
  print(r0, r1)
  r0 = []
  for k in keys { r0.append(k in set(*keys)) }
  print(r0, ["a" in m, "q" in m, "yes" in sh, 1 in sh, "a" in kd])
  items = [1, 2.5, "a", None, True, nan, -0.0]
  probes = [1, 1.0, 2.5, "a", "b", None, True, False, 0, nan, 0.0, 2 ** 70]
  r0 = []
  for p in probes { r0.append(p in items) }
  r1 = []
  for p in probes { r1.append(p not in tuple(*items)) }
  print(r0, r1)
  print(["ll" in "hello", "" in "abc", "é€" in s, "x" not in s, helper.Key("a") in ["a"], "a" in [helper.Key("a")]])
  print("a" < "b", "b" <= "a", "é" > "e", "" == "", "abc" != "abd", "a" == 1, "10" < "9", "a" >= "a", s == "héllo€𝄞")
  print(helper.Text("z") == "a", "a" == helper.Text("z"), helper.Text("z") < "a", "q" != helper.Text("q"))
  print(tuple(1, "b") < tuple(1, "c"), tuple(1, 2) < tuple(1, 2, 0), tuple(nan, 1) < tuple(nan, 2), tuple(1, 2) == tuple(1.0, 2), tuple(-0.0) == tuple(0), tuple(2, "a") > tuple(1, 2), tuple(tuple(1, 2), 3) <= tuple(tuple(1, 2), 3), tuple(1, 2) != tuple(1, 2))
  a, b = tuple(1, "x")
  c, e = [None, 2 ** 70]
  g, h = "xy"
  i, j = tuple(nan, -0.0)
  print(a, b, c, e, g, h, i, j)
  got = []
  for key, val in d.items() { got.append(tuple(key, val)) }
  for key in d { got.append(key) }
  for val in d.values() { got.append(val) }
  for ch in s { got.append(ch) }
  for n, w in enumerate(["p", "q"]) { got.append(tuple(n, w)) }
  print(got)
  ys = [1, 2, 3]
  ys[0] = "one"
  ys[-1] = None
  ys[1] = 2 ** 70
  e2 = dict()
  e2["k"] = 1
  e2[5] = 2.5
  e2[tuple(1, 2)] = [3]
  e2[None] = True
  e2[1.0] = "float one"
  m["z"] = 26
  print(ps[0].x, ps[-1] == C.G, pd["p"].x, pd["c"], P(1) in ps, C.G in ps, ps[0] in ps, sk[P(5)], P(5) in sk)
  print(ys, e2, m)
  print("héllo"[1:3], "abc"[-2:], "abc"[:-1], "abc"[5:], "abc"[2:1], [1, 2, 3][1:], tuple(1, 2, 3)[:2], "abcdef"[::2], "abc"[0:2:1], [1, 2, 3][-10:10], "abc"[2 ** 70:], xs[3:5])
  bt = tuple(None, True, 2.5, "s", [1], 2 ** 70, P(3))
  bl = [None, False, -0.0, nan, "x", tuple(1), 2 ** 70]
  print(bt, bl, len(bt), len(bl))
  words = "a,b,,c".split(",")
  print(words, ",".join(words), "xyx".replace("x", "z"), "abc".startswith("ab"), "  pad ".strip(), "{}-{}".format(1, "two"), [3, 1].pop(), {"k": 1}.get("k"), {"k": 1}.get("z"), {"k": 1}.get("z", 0.5), "ab".upper(), "a b".split(), [1].copy(), "abc".find("c"), "abc".isdigit(), s[1].isalpha())
  acc = []
  acc.append(1)
  acc.extend([2, 3])
  acc.append(acc.pop() * 10)
  dd = dict()
  dd.setdefault("k", []).append(1)
  print(acc, dd, list(dd.items()), list(dd.keys()), list(dd.values()), m.get("q"), m.get("a"))
}
"""

# What the build before these paths printed for a lap of PROBE.
PROBE_LAP = ("[1, None, True, 1180591620717411303424, -0.0, nan, 's', [1], (1, 2), {'a': 1}, 1.5, 1, None, True, 1180591620717411303424, -0.0, nan, 's', [1], (1, 2), {'a': 1}, 1.5]\n"
             "[1, None, True, 1180591620717411303424, -0.0, nan, 's', [1], (1, 2), {'a': 1}, 1.5, 1, None, True, 1180591620717411303424, -0.0, nan, 's', [1], (1, 2), {'a': 1}, 1.5]\n"
             "['h', 'é', 'l', 'l', 'o', '€', '𝄞', 'h', 'é', 'l', 'l', 'o', '€', '𝄞']\n"
             '1 two two None [1] nil t t t big nan\n'
             "zero z 1 missing 'q' missing 3 item 0 item -5 ka ka\n"
             '[True, True, True, False, True, True, True, True, False, True, True, False, False] [False, False, False, True, False, False, False, False, True, False, False, True, True]\n'
             '[True, True, True, True, True, True, True, True, True, True, True, True, True] [True, False, True, False, True]\n'
             '[True, True, True, True, False, True, True, True, True, True, True, False] [False, False, False, False, True, False, False, False, False, False, False, True]\n'
             '[True, True, False, True, True, True]\n'
             'True False True True True False True True True\n'
             'True True True False\n'
             'True True True True True True True False\n'
             '1 x None 1180591620717411303424 x y nan -0.0\n'
             "[('a', 1), (2, 'two'), (2.5, None), ((1, 'x'), [1]), (None, 'nil'), (True, 't'), (1180591620717411303424, 'big'), (nan, 'nan'), 'a', 2, 2.5, (1, 'x'), None, True, 1180591620717411303424, nan, 1, 'two', None, [1], 'nil', 't', 'big', 'nan', 'h', 'é', 'l', 'l', 'o', '€', '𝄞', (0, 'p'), (1, 'q')]\n"
             '1 True 2 C.R True True True five True\n'
             "['one', 1180591620717411303424, None] {'k': 1, 5: 2.5, (1, 2): [3], None: True, 1.0: 'float one'} {'a': 1, 'z': 26}\n"
             'él bc ab   [2, 3] (1, 2) ace ab [1, 2, 3]  [1180591620717411303424, -0.0]\n'
             "(None, True, 2.5, 's', [1], 1180591620717411303424, P(x=3)) [None, False, -0.0, nan, 'x', (1,), 1180591620717411303424] 7 7\n"
             "['a', 'b', '', 'c'] a,b,,c zyz True pad 1-two 1 1 None 0.5 AB ['a', 'b'] [1] 2 False True\n"
             "[1, 2, 30] {'k': [1]} [dict_items([('k', [1])])] [dict_keys(['k'])] [dict_values([[1]])] None 1\n")

# (name, program, its report as the build before these paths gave it at module level)
SWAP = "swap = (h, i, j) => {\n  t = h[i]\n  h[i] = h[j]\n  h[j] = t\n}\n"
ERRORS = [
    ('pop of an empty list', 'ys = [1]\nys.pop()\nprint(ys.pop())',
     'main.omb: IndexError: pop from empty list\n  4 | print(ys.pop())\n    |       ^\n'),
    ('startswith of an int', 's = "abc"\np = 1\nprint(s.startswith(p))',
     'main.omb: TypeError: startswith first arg must be str or a tuple of str, not int\n  4 | print(s.startswith(p))\n    |                    ^\n'),
    ('endswith of an int', 'print("abc".endswith(1))',
     'main.omb: TypeError: endswith first arg must be str or a tuple of str, not int\n  2 | print("abc".endswith(1))\n    |            ^\n'),
    ('join of a non-str', 'print("".join(["a", 1]))',
     'main.omb: TypeError: sequence item 1: expected str instance, int found\n  2 | print("".join(["a", 1]))\n    |               ^\n'),
    ('join of a local with a tuple', 'sep = "-"\nxs = ["a", tuple()]\nprint(sep.join(xs))',
     'main.omb: TypeError: sequence item 1: expected str instance, tuple found\n  4 | print(sep.join(xs))\n    |                ^\n'),
    ('a character test given an argument', 'xs = ["a"]\nc = "b"\nprint(c.isdigit(xs[0].isalpha(2)))',
     'main.omb: TypeError: str.isalpha() takes no arguments (1 given)\n  4 | print(c.isdigit(xs[0].isalpha(2)))\n    |                 ^\n'),
    ('split by an empty str', 'w = "abc"\nprint(w.split(""))',
     'main.omb: ValueError: empty separator\n  3 | print(w.split(""))\n    |       ^\n'),
    ('dict grown under items', 'd = {"a": 1}\nfor k, v in d.items() { d[k + "x"] = v }',
     'main.omb: RuntimeError: dictionary changed size during iteration\n  3 | for k, v in d.items() { d[k + "x"] = v }\n    |             ^\n'),
    ('pair from a longer str', 'for a, b in {"abc": 1} { print(a) }',
     'main.omb: RuntimeError: Cannot unpack 3 values into 2 variables\n  2 | for a, b in {"abc": 1} { print(a) }\n    |             ^\n'),
    ('three from an enumerate', 'for a, b, c in enumerate([1]) { print(a) }',
     'main.omb: RuntimeError: Cannot unpack 2 values into 3 variables\n  2 | for a, b, c in enumerate([1]) { print(a) }\n    |                          ^\n'),
    ('dict by a missing constant key', 'd = {"a": 1}\nprint(d["k"])',
     "main.omb: KeyError: 'k'\n  3 | print(d[\"k\"])\n    |       ^\n"),
    ('dict local by a missing key stored', 'd = {1: "a"}\nk = 5\nv = "x"\nv = d[k]',
     'main.omb: KeyError: 5\n  5 | v = d[k]\n    |       ^\n'),
    ('dict local by an unhashable key stored', 'd = dict()\nk = [1]\nv = "x"\nv = d[k]',
     "main.omb: TypeError: unhashable type: 'list'\n  5 | v = d[k]\n    |       ^\n"),
    ('dict local by a missing key compared', 'd = dict()\nk = "a"\nif d[k] == "a" { print(1) }',
     "main.omb: KeyError: 'a'\n  4 | if d[k] == \"a\" { print(1) }\n    |      ^\n"),
    ('list by a constant str', 'xs = [1]\nv = xs["k"]',
     'main.omb: TypeError: list indices must be integers or slices, not str\n  3 | v = xs["k"]\n    |     ^\n'),
    ('list index', 'xs = [1, 2]\nk = 5\nprint(xs[k])',
     'main.omb: IndexError: list index out of range\n  4 | print(xs[k])\n    |          ^\n'),
    ('list negative index', 'xs = [1, 2]\nk = -3\nprint(xs[k])',
     'main.omb: IndexError: list index out of range\n  4 | print(xs[k])\n    |          ^\n'),
    ('tuple index', 'ts = tuple(1, 2)\nprint(ts[2])',
     'main.omb: IndexError: tuple index out of range\n  3 | print(ts[2])\n    |       ^\n'),
    ('str index', 's = "abc"\nk = 9\nprint(s[k])',
     'main.omb: IndexError: string index out of range\n  4 | print(s[k])\n    |         ^\n'),
    ('str index stored', 's = "abc"\nc = "x"\nk = -4\nc = s[k]',
     'main.omb: IndexError: string index out of range\n  5 | c = s[k]\n    |       ^\n'),
    ('str index compared', 's = "abc"\nk = 9\nif "a" == s[k] { print(1) }',
     'main.omb: IndexError: string index out of range\n  4 | if "a" == s[k] { print(1) }\n    |             ^\n'),
    ('int ordered against a str literal', 'v = 1\nif v < "a" { print(1) }',
     "main.omb: TypeError: '<' not supported between instances of 'int' and 'str'\n  3 | if v < \"a\" { print(1) }\n    |    ^\n"),
    ('dict literal with an unhashable key', 'k = "a"\nprint({k: 1, [2]: 3})',
     "main.omb: TypeError: unhashable type: 'list'\n  3 | print({k: 1, [2]: 3})\n    |              ^\n"),
    ('list store out of range', 'flags = [True]\nk = 2\nflags[k] = False',
     'main.omb: IndexError: list assignment index out of range\n  4 | flags[k] = False\n    |       ^\n'),
    ('list items compared', 'ts = [tuple(1, "a"), tuple(1, 2)]\nj = 1\nif ts[0] < ts[j] { print(1) }',
     "main.omb: TypeError: '<' not supported between instances of 'str' and 'int'\n  4 | if ts[0] < ts[j] { print(1) }\n    |               ^\n"),
    ('str index by str', 's = "abc"\nprint(s["a"])',
     'main.omb: TypeError: string indices must be integers, not \'str\'\n  3 | print(s["a"])\n    |       ^\n'),
    ('missing key', 'd = {"a": 1}\nk = "zz"\nprint(d[k])',
     "main.omb: KeyError: 'zz'\n  4 | print(d[k])\n    |         ^\n"),
    ('missing int key', 'd = {1: 1}\nprint(d[2])',
     'main.omb: KeyError: 2\n  3 | print(d[2])\n    |       ^\n'),
    ('missing big key', 'd = {2 ** 70: 1}\nprint(d[2 ** 71])',
     'main.omb: KeyError: 2361183241434822606848\n  3 | print(d[2 ** 71])\n    |         ^\n'),
    ('missing tuple key', 'd = {"a": 1}\nk = tuple(1, "b")\nprint(d[k])',
     "main.omb: KeyError: (1, 'b')\n  4 | print(d[k])\n    |         ^\n"),
    ('missing float key', 'd = {"a": 1}\nk = -0.0\nprint(d[k])',
     'main.omb: KeyError: -0.0\n  4 | print(d[k])\n    |         ^\n'),
    ('get of unhashable', 'd = {"a": 1}\nk = [1]\nprint(d.get(k, 0))',
     "main.omb: TypeError: unhashable type: 'list'\n  4 | print(d.get(k, 0))\n    |             ^\n"),
    ('get without a key', 'd = {"a": 1}\nprint(d.get())',
     'main.omb: TypeError: get expected at least 1 argument, got 0\n  3 | print(d.get())\n    |       ^\n'),
    ('unhashable key', 'd = {"a": 1}\nprint(d[[1]])',
     "main.omb: TypeError: unhashable type: 'list'\n  3 | print(d[[1]])\n    |         ^\n"),
    ('swap from out of range', SWAP + 'swap([1, 2], 5, 1)',
     'main.omb: IndexError: list index out of range\n  3 |   t = h[i]\n    |         ^\n'),
    ('swap to out of range', SWAP + 'swap([1, 2], 0, -3)',
     'main.omb: IndexError: list index out of range\n  4 |   h[i] = h[j]\n    |            ^\n'),
    ('swap in a tuple', SWAP + 'swap(tuple(1, 2), 0, 1)',
     "main.omb: TypeError: 'tuple' object does not support item assignment\n  4 |   h[i] = h[j]\n    |            ^\n"),
    ('swap by a str', SWAP + 'swap([1, 2], 0, "1")',
     'main.omb: TypeError: list indices must be integers or slices, not str\n  4 |   h[i] = h[j]\n    |            ^\n'),
    ('swap emptying its list', SWAP.replace("(h, i, j)", "(h, i, j, t)") + 'xs = [1, 2]\nswap(xs, 0, 1, helper.Clears(xs))',
     'main.omb: IndexError: list index out of range\n  4 |   h[i] = h[j]\n    |            ^\n'),
    ('list store', 'xs = [1, 2]\nxs[9] = 1',
     'main.omb: IndexError: list assignment index out of range\n  3 | xs[9] = 1\n    | ^\n'),
    ('unhashable store', 'd = dict()\nd[[1]] = 1',
     "main.omb: TypeError: unhashable type: 'list'\n  3 | d[[1]] = 1\n    |   ^\n"),
    ('int in str', 'print(1 in "abc")',
     'main.omb: TypeError: \'in <string>\' requires string as left operand, not int\n  2 | print(1 in "abc")\n    |       ^\n'),
    ('unhashable in dict', 'print([1] in {"a": 1})',
     'main.omb: TypeError: unhashable type: \'list\'\n  2 | print([1] in {"a": 1})\n    |              ^\n'),
    ('unhashable local in a dict, branching', 'd = {"a": 1}\nk = [1]\nif k in d { print(1) }',
     "main.omb: TypeError: unhashable type: 'list'\n  4 | if k in d { print(1) }\n    |         ^\n"),
    ('int local not in a str, stored', 's = "abc"\nk = 1\nt = k not in s',
     "main.omb: TypeError: 'in <string>' requires string as left operand, not int\n  4 | t = k not in s\n    |              ^\n"),
    ('str in an int local, branching', 'n = 5\nif "a" in n { print(1) }',
     "main.omb: TypeError: argument of type 'int' is not iterable\n  3 | if \"a\" in n { print(1) }\n    |           ^\n"),
    ('unhashable in set', 'print([1] in set(1, 2))',
     "main.omb: TypeError: unhashable type: 'list'\n  2 | print([1] in set(1, 2))\n    |              ^\n"),
    ('str order with int', 'print("a" < 1)',
     'main.omb: TypeError: \'<\' not supported between instances of \'str\' and \'int\'\n  2 | print("a" < 1)\n    |       ^\n'),
    ('str order with int, branching', 'k = 1\nif "a" < k { print(1) }',
     'main.omb: TypeError: \'<\' not supported between instances of \'str\' and \'int\'\n  3 | if "a" < k { print(1) }\n    |          ^\n'),
    ('tuple order, branching', 'a = tuple(1, "a")\nwhile a < tuple(1, 2) { a = 1 }',
     'main.omb: TypeError: \'<\' not supported between instances of \'str\' and \'int\'\n  3 | while a < tuple(1, 2) { a = 1 }\n    |           ^\n'),
    ('tuple order', 'print(tuple(1, "a") < tuple(1, 2))',
     'main.omb: TypeError: \'<\' not supported between instances of \'str\' and \'int\'\n  2 | print(tuple(1, "a") < tuple(1, 2))\n    |                       ^\n'),
    ('unpack count', 'a, b = tuple(1, 2, 3)',
     'main.omb: RuntimeError: Cannot unpack 3 values into 2 variables\n  2 | a, b = tuple(1, 2, 3)\n    |        ^\n'),
    ('item unpack count', 'ts = [tuple(1, 2, 3)]\nk = 0\na, b = ts[k]',
     'main.omb: RuntimeError: Cannot unpack 3 values into 2 variables\n  4 | a, b = ts[k]\n    |           ^\n'),
    ('unpack short', 'a, b = ["x"]',
     'main.omb: RuntimeError: Cannot unpack 1 values into 2 variables\n  2 | a, b = ["x"]\n    |        ^\n'),
    ('unpack non-iterable', 'a, b = 5',
     'main.omb: TypeError: Cannot unpack non-iterable int\n  2 | a, b = 5\n    | ^\n'),
    ('enumerate of a tuple into three', 'for a, b, c in enumerate(tuple(1)) { print(a) }',
     'main.omb: RuntimeError: Cannot unpack 2 values into 3 variables\n  2 | for a, b, c in enumerate(tuple(1)) { print(a) }\n    |                          ^\n'),
    ('dict keys changed under a walk', 'd = {"a": 1, "b": 2}\nfor k in d { d.pop(k); d[k + "q"] = 1 }',
     'main.omb: RuntimeError: dictionary keys changed during iteration\n  3 | for k in d { d.pop(k); d[k + "q"] = 1 }\n    |          ^\n'),
    ('dict shrunk under its values', 'd = {"a": 1, "b": 2}\nfor v in d.values() { d.pop("b") }',
     'main.omb: RuntimeError: dictionary changed size during iteration\n  3 | for v in d.values() { d.pop("b") }\n    |          ^\n'),
    ('dict grown under its keys', 'd = {"a": 1}\nks = d.keys()\nfor k in ks { d[k + "x"] = 1 }',
     'main.omb: RuntimeError: dictionary changed size during iteration\n  4 | for k in ks { d[k + "x"] = 1 }\n    |          ^\n'),
    ('dict changed in loop', 'd = {"a": 1}\nfor k in d { d[k + "x"] = 1 }',
     'main.omb: RuntimeError: dictionary changed size during iteration\n  3 | for k in d { d[k + "x"] = 1 }\n    |          ^\n'),
    ('pop from empty', 'xs = []\nprint(xs.pop())',
     'main.omb: IndexError: pop from empty list\n  3 | print(xs.pop())\n    |       ^\n'),
    ('substring not found', 'print("abc".index("z"))',
     'main.omb: ValueError: substring not found\n  2 | print("abc".index("z"))\n    |            ^\n'),
    ('no such method', 'print("abc".nope())',
     'main.omb: AttributeError: \'str\' object has no attribute \'nope\'\n  2 | print("abc".nope())\n    |            ^\n'),
    ('method arity', 'xs = []\nxs.append()',
     'main.omb: TypeError: list.append() takes exactly one argument (0 given)\n  3 | xs.append()\n    | ^\n'),
    ('pair compared out of range', 'ts = [tuple(1), tuple(2)]\ni = 0\nk = 5\nif ts[i] < ts[k] { print(1) }',
     'main.omb: IndexError: list index out of range\n  5 | if ts[i] < ts[k] { print(1) }\n    |               ^\n'),
    ('pair of other kinds', 'ts = [tuple(1), "a"]\ni = 0\nk = 1\nif ts[i] < ts[k] { print(1) }',
     "main.omb: TypeError: '<' not supported between instances of 'tuple' and 'str'\n  5 | if ts[i] < ts[k] { print(1) }\n    |               ^\n"),
    ('item stored out of range', 'xs = [1, 2]\nk = 2\nx = xs[k]',
     'main.omb: IndexError: list index out of range\n  4 | x = xs[k]\n    |        ^\n'),
    ('append with two', 'xs = []\nxs.append(1, 2)',
     'main.omb: TypeError: list.append() takes exactly one argument (2 given)\n  3 | xs.append(1, 2)\n    | ^\n'),
    ('append on a dict', 'd = dict()\nd.append(1)',
     "main.omb: AttributeError: 'dict' object has no attribute 'append'\n  3 | d.append(1)\n    | ^\n"),
    ('append gives None', 'xs = [1]\nn = 2\nxs.append(n * 3).x',
     "main.omb: AttributeError: 'NoneType' object has no attribute 'x'\n  4 | xs.append(n * 3).x\n    |           ^\n"),
    ('slice by str', 'print("abc"["a":])',
     'main.omb: TypeError: slice indices must be integers or None or have an __index__ method\n  2 | print("abc"["a":])\n    | ^\n'),
    ('missing key in a loop', 'd = {"a": 1}\nn = 0\nfor k in ["a", "a", "b"] { n = n + d[k] }',
     'main.omb: KeyError: \'b\'\n  4 | for k in ["a", "a", "b"] { n = n + d[k] }\n    |                                      ^\n'),
]


# Membership of a constant or a local in a local container, its answer stored or deciding a branch, on each
# exact kind beside a list subclass with `__contains__` and a dict subclass.
MEMBERS = """helper = import("helper")
cs = [{"a": 1, 2: "two"}, helper.Shout([1]), helper.Missing(a=1), set("a", 2), ["a", 2], tuple("a"), "abc", {"a" + "": 0}]
for lap in range(2) {
  out = []
  for c in cs {
    k = "yes"
    j = "a"
    if "a" in c { out.append(1) } else { out.append(0) }
    if k not in c { out.append(1) } else { out.append(0) }
    t = "zz" in c
    u = j in c
    out.append(tuple(t, u))
  }
  print(out)
}
"""
MEMBERS_LAP = ("[1, 1, (False, True), 0, 0, (False, False)" + ", 1, 1, (False, True)" * 6 + "]\n")


# Tuple patterns of literals, variables and wildcards, with guards, over tuples of plain items and others:
# the bindings a failed guard made are undone, also when the guard raises and the error is caught.
MATCHES = """nan = float("nan")
subjects = [tuple("move", 3), tuple("move", -2), tuple("turn", "left"), tuple("jump", 1, 2), tuple("jump", 0, 4),
  tuple(True, 1), tuple(1.0, None), tuple(nan, 0), tuple(-0.0, "x"), tuple(2 ** 70, 1), tuple(tuple(1, 2), 3),
  ["move", 5], tuple("move"), "move", 7, tuple("wait", 2.5), tuple(None, None)]
a = "before"
d = "before"
out = []
for lap in range(2) {
  for s in subjects {
    r = match s {
      ("move", d) if d > 0 => { f"fwd {d}" }
      ("move", d) if d < 0 => { f"back {d}" }
      ("turn", "left") => { "left" }
      ("jump", dx, dy) if dx != 0 => { f"jump {dx} {dy}" }
      (1, 1) => { "ones" }
      (1, None) => { "one none" }
      (0, "x") => { "zero x" }
      (a, 0) if a != a => { "nan first" }
      (a, 1) if a > 10 => { "big first" }
      ("wait", 2.5) => { "wait" }
      (None, None) => { "nones" }
      (a, b) => { f"pair {a} {b}" }
      _ => { "other" }
    }
    out.append(r)
  }
  print(out, a, d)
  out = []
}
try {
  match tuple("move", "far") {
    ("move", d) if d > 0 => { print("no") }
    _ => { print("no") }
  }
} except {
  e: TypeError => { print("caught", str(e), d) }
}
"""
MATCHES_OUT = ("['fwd 3', 'back -2', 'left', 'jump 1 2', 'other', 'ones', 'one none', 'nan first', 'zero x', 'big first', 'pair (1, 2) 3', 'fwd 5', 'other', 'other', 'other', 'wait', 'nones'] (1, 2) 5\n"
                 "['fwd 3', 'back -2', 'left', 'jump 1 2', 'other', 'ones', 'one none', 'nan first', 'zero x', 'big first', 'pair (1, 2) 3', 'fwd 5', 'other', 'other', 'other', 'wait', 'nones'] (1, 2) 5\n"
                 "caught '>' not supported between instances of 'str' and 'int' 5\n")


# Tuples ordered item by item where items are the same object (a user object's `__eq__` is not asked), ints, big ints,
# strs of one content in two objects, NaN and mixed numbers, and a user object's own `__eq__` and `__lt__` where two
# differ; items stored into a list and a dict stay the objects they were.
TUPLES = """helper = import("helper")
nan = float("nan")
u = helper.Loud(1)
v = helper.Loud(2)
s1 = "ab" + "c"
s2 = "a" + "bc"
big = 2 ** 70
for lap in range(2) {
  print(tuple(u, 1) < tuple(u, 2), tuple(u, 3) == tuple(u, 3), tuple(u, 1) < tuple(v, 0), tuple(v, "x") > tuple(u, "y"))
  print(tuple(1, 5) == tuple(2, 5), tuple(1, 5) != tuple(2, 5), tuple(3, 1) <= tuple(3, 1), tuple(3, 1) >= tuple(3, 2), tuple(-1, 0) < tuple(1, 0), tuple(big, 1) < tuple(big + 1, 0), tuple(big, 2) > tuple(2 ** 70, 1))
  print(tuple(s1, 1) < tuple(s2, 2), tuple(s1, 1) == tuple(s2, 1), tuple("é", 1) > tuple("z", 2), tuple("b", 0) < tuple("ab", 9), tuple(nan, 1) == tuple(nan, 1), tuple(float("nan"), 1) < tuple(float("nan"), 2), tuple(1, 2.5) < tuple(1, 3), tuple(True, 0) == tuple(1, 0))
  xs = [tuple(1, "a"), tuple(2, "b"), u]
  xs[0] = xs[1]
  xs[-1] = "s"
  d = {"k": xs[0]}
  d["j"] = u
  print(xs, d["k"] is xs[1], d["j"] is u)
}
"""
# What the build before these paths printed.
TUPLES_OUT = "eq 1 2\nlt 1 2\neq 2 1\nlt 1 2\nTrue True True True\nFalse True True False True True True\nTrue True True False True True True True\n[(2, 'b'), (2, 'b'), 's'] True True\neq 1 2\nlt 1 2\neq 2 1\nlt 1 2\nTrue True True True\nFalse True True False True True True\nTrue True True False True True True True\n[(2, 'b'), (2, 'b'), 's'] True True\n"

# Methods done on the words (`pop` of a list, `startswith` and `endswith` of a str, `join`, `split`, `replace`, the
# strips and cases of strs of strs, a dict's views) and pairs unpacked straight from
# `items()` and `enumerate`, beside a list subclass, a str subclass, a dict subclass and a user class and struct with
# methods of those names, other argument kinds and counts, lists that shrink, a generator, a start past the small
# integers, pairs that are no tuples and loops that keep their pairs.
METHODS = """helper = import("helper")
struct P {
  x = 0
  pop(self) => { f"struct pop {self.x}" }
}
nan = float("nan")
xs = [1, 2.5, "s", None, True, 2 ** 70, [1], tuple(1, 2), {"a": 1}, -0.0, nan, P(4)]
for lap in range(2) {
  ys = xs.copy()
  out = []
  while len(ys) > 0 { out.append(ys.pop()) }
  big = []
  for i in range(40) { big.append(i) }
  while len(big) > 3 { big.pop() }
  print(out, big, [5, 6].pop(0), helper.Stack([1]).pop(), helper.Counted().pop(), P(7).pop(), ys)
  s = "héllo€𝄞"
  print(s.startswith("hé"), s.startswith(""), s.endswith("€𝄞"), s.endswith("o"), s.startswith(tuple("x", "h")), s.startswith("l", 2), "abc".startswith(helper.Affix("ab")), helper.Affix("abc").startswith("a"), helper.Counted().endswith("x"), "".endswith(""), "ab".startswith("abc"))
  sep = ","
  line = " k = v "
  words = "a,b,,c".split(sep)
  dd = {"a": 1}
  print(words, "x y  z".split(), sep.join(words), "-".join(tuple("p", "q")), "".join([]), sep.join(helper.gen()), line.replace(" ", ""), line.replace(" ", "_", 1), line.strip(), line.split("="), "xpx".strip("x"), "xpx".lstrip("x"), "xpx".rstrip("x"), "ÉA".lower(), line.upper(), helper.Affix(" q ").strip(), dd.keys(), dd.values(), dd.items(), helper.Pairs(b=2).items(), line.strip(None))
  got = []
  d = {"a": 1, 2: "two", None: nan, tuple(1, "x"): [1], "p": P(3), 2 ** 70: -0.0}
  for k, v in d.items() { got.append(tuple(k, v)) }
  for k, v in helper.Pairs(a=1).items() { got.append(tuple(k, v)) }
  for a, b in {"ab": 1, "cd": 2} { got.append(b + a) }
  for a, b in {"k": tuple(1, 2), "j": [3, 4]}.values() { got.append(tuple(b, a)) }
  print(got)
  got = []
  for i, x in enumerate(xs) { got.append(tuple(i, x)) }
  for i, x in enumerate("hé", 5) { got.append(tuple(i, x)) }
  for i, x in enumerate(helper.gen()) { got.append(tuple(i, x)) }
  for i, x in enumerate(["q"], 2 ** 70) { got.append(tuple(i, x)) }
  for i, x in enumerate(d.items()) { got.append(tuple(i, x)) }
  for p in enumerate(range(2)) { got.append(p) }
  for i, (k, v) in enumerate({"z": 26}.items()) { got.append(tuple(i, k, v)) }
  print(got)
  logged = helper.Log()
  plain = []
  for w in words { logged.append(w + "!"); plain.append(w + "?"); plain.append(len(w) * 2) }
  print(logged, plain)
}
"""
METHODS_LAP = ("[P(x=4), nan, -0.0, {'a': 1}, (1, 2), [1], 1180591620717411303424, True, None, 's', 2.5, 1] [0, 1, 2] 5 popped user pop struct pop 7 []\n"
               "True True True False True True True user startswith user endswith True False\n"
               "['a', 'b', '', 'c'] ['x', 'y', 'z'] a,b,,c p-q  g1,g2 k=v _k = v  k = v [' k ', ' v '] p px xp éa  K = V  q dict_keys(['a']) dict_values([1]) dict_items([('a', 1)]) [('x', 1)] k = v\n"
               "[('a', 1), (2, 'two'), (None, nan), ((1, 'x'), [1]), ('p', P(x=3)), (1180591620717411303424, -0.0), ('x', 1), 'ba', 'dc', (2, 1), (4, 3)]\n"
               "[(0, 1), (1, 2.5), (2, 's'), (3, None), (4, True), (5, 1180591620717411303424), (6, [1]), (7, (1, 2)), (8, {'a': 1}), (9, -0.0), (10, nan), (11, P(x=4)), (5, 'h'), (6, 'é'), (0, 'g1'), (1, 'g2'), (1180591620717411303424, 'q'), (0, ('a', 1)), (1, (2, 'two')), (2, (None, nan)), (3, ((1, 'x'), [1])), (4, ('p', P(x=3))), (5, (1180591620717411303424, -0.0)), (0, 0), (1, 1), (0, 'z', 26)]\n"
               "['log a!', 'log b!', 'log !', 'log c!'] ['a?', 2, 'b?', 2, '?', 0, 'c?', 2]\n")

# Walks of dicts: items, keys and values of exact dicts, of a dict whose values live apart from its keys, of a view
# kept in a variable and of a subclass with its own `__iter__`; walks left early, nested, and over a dict whose items
# are replaced (no change of size) meanwhile. Then enumerates of lists that grow and shrink under them and of tuples,
# and appends of numbers, truths and nil made in the loop.
WALKS = """helper = import("helper")
nan = float("nan")
for lap in range(2) {
  got = []
  d = {"a": 1, 2: "two", None: nan, tuple(1, "x"): [1], 2 ** 70: -0.0, "f": 2.5}
  for k, v in d.items() { got.append(tuple(k, v)) }
  for k in d.keys() { got.append(k) }
  for v in d.values() { got.append(v) }
  for p in d.items() { got.append(p) }
  view = d.items()
  for k, v in view { got.append(v) }
  for k, v in helper.attrs().items() { got.append(tuple(k, v)) }
  b = helper.Backwards(p=1, q=2)
  for k in b { got.append(k) }
  for k, v in b.items() { got.append(tuple(k, v)) }
  for k in b.keys() { got.append(k) }
  print(got)
  got = []
  for k, v in d.items() {
    if k == 2 { break }
    for j in d { got.append(tuple(k, j)) }
  }
  for k, v in d.items() { d[k] = "seen" }
  n = {"x": 1}
  for k in n { n[k] = n[k] + 1 }
  for (a, b), v in {tuple(1, 2): 3}.items() { got.append(tuple(a, b, v)) }
  print(got, d, n)
  got = []
  ys = [1, 2]
  for i, y in enumerate(ys) {
    if i < 3 { ys.append(i) }
    got.append(tuple(i, y))
  }
  zs = [1, 2, 3]
  for i, z in enumerate(zs) { zs.pop(); got.append(tuple(i, z)) }
  for p in enumerate(tuple("p", 2 ** 70)) { got.append(p) }
  for i, (a, b) in enumerate([tuple(1, 2), "xy"]) { got.append(tuple(i, a, b)) }
  for i, x in enumerate(zs) { if i == 0 { break } }
  for i, y in enumerate(ys) { got.append(y * 0.5); got.append(i > 2); got.append(2 ** (60 + i)) }
  got.append(None)
  print(got)
}
"""
WALKS_LAP = "[('a', 1), (2, 'two'), (None, nan), ((1, 'x'), [1]), (1180591620717411303424, -0.0), ('f', 2.5), 'a', 2, None, (1, 'x'), 1180591620717411303424, 'f', 1, 'two', nan, [1], -0.0, 2.5, ('a', 1), (2, 'two'), (None, nan), ((1, 'x'), [1]), (1180591620717411303424, -0.0), ('f', 2.5), 1, 'two', nan, [1], -0.0, 2.5, ('x', 1), ('y', 2), 'q', 'p', ('p', 1), ('q', 2), 'p', 'q']\n[('a', 'a'), ('a', 2), ('a', None), ('a', (1, 'x')), ('a', 1180591620717411303424), ('a', 'f'), (1, 2, 3)] {'a': 'seen', 2: 'seen', None: 'seen', (1, 'x'): 'seen', 1180591620717411303424: 'seen', 'f': 'seen'} {'x': 2}\n[(0, 1), (1, 2), (2, 0), (3, 1), (4, 2), (0, 1), (1, 2), (0, 'p'), (1, 1180591620717411303424), (0, 1, 2), (1, 'x', 'y'), 0.5, False, 1152921504606846976, 1.0, False, 2305843009213693952, 0.0, False, 4611686018427387904, 0.5, True, 9223372036854775808, 1.0, True, 18446744073709551616, None]\n"

# Dict reads by every kind of key, hits and misses: `d[k]` caught as KeyError (the handler counts in a variable the
# loop also writes), and `d.get` with no default and with defaults of each kind (NaNs are one key), on an exact dict
# and a subclass with `__missing__`, whose `get` does not call it.
DICTS = """helper = import("helper")
nan = helper.nan
struct P { x = 0 }
d = {"a": 1, 2: "two", 2.5: None, tuple(1, "x"): [1], None: "nil", True: "t", 2 ** 70: "big", nan: "nan", "s": P(4)}
m = helper.Missing(a=1)
keys = ["a", "b", 2, 3, 2.0, 2.5, -0.0, 0, None, True, 1, 1.0, 2 ** 70, 2 ** 71, nan, float("nan"), tuple(1, "x"), tuple(1, "y"), "s", P(4)]
caught = 0
seen = []
for lap in range(2) {
  for k in keys {
    try { seen.append(d[k]) } except { e: KeyError => { caught = caught + 1
      seen.append(str(e)) } }
    dflt = P(9)
    seen.append(tuple(d.get(k), d.get(k, -1), d.get(k, "dflt"), d.get(k, 0.5), d.get(k, dflt), d.get(k, False), d.get(k, nan)))
  }
  print(seen, caught)
  seen = []
  k = "q"
  print(m.get("a"), m.get(k), m.get(k, 7), m[k])
}
"""
DICTS_LAP = ("[1, (1, 1, 1, 1, 1, 1, 1), \"'b'\", (None, -1, 'dflt', 0.5, P(x=9), False, nan), 'two', ('two', 'two', 'two', 'two', "
             "'two', 'two', 'two'), '3', (None, -1, 'dflt', 0.5, P(x=9), False, nan), 'two', ('two', 'two', 'two', 'two', 'two', "
             "'two', 'two'), None, (None, None, None, None, None, None, None), '-0.0', (None, -1, 'dflt', 0.5, P(x=9), False, "
             "nan), '0', (None, -1, 'dflt', 0.5, P(x=9), False, nan), 'nil', ('nil', 'nil', 'nil', 'nil', 'nil', 'nil', 'nil'), "
             "'t', ('t', 't', 't', 't', 't', 't', 't'), 't', ('t', 't', 't', 't', 't', 't', 't'), 't', ('t', 't', 't', 't', 't', "
             "'t', 't'), 'big', ('big', 'big', 'big', 'big', 'big', 'big', 'big'), '2361183241434822606848', (None, -1, 'dflt', "
             "0.5, P(x=9), False, nan), 'nan', ('nan', 'nan', 'nan', 'nan', 'nan', 'nan', 'nan'), 'nan', ('nan', 'nan', 'nan', "
             "'nan', 'nan', 'nan', 'nan'), [1], ([1], [1], [1], [1], [1], [1], [1]), \"(1, 'y')\", (None, -1, 'dflt', 0.5, P(x=9), False, "
             "nan), P(x=4), (P(x=4), P(x=4), P(x=4), P(x=4), P(x=4), P(x=4), P(x=4)), 'P(x=4)', (None, -1, 'dflt', 0.5, P(x=9), "
             "False, nan)]")

# Dict tables read in place: tables large enough for wide indices, with removed entries, int keys that share
# slots and hashes (-1 and -2), keys Python must compare itself (a str subclass, 1.0 for 1 and True), a big
# integer key, and a dict whose values live apart from its keys.
TABLES = """helper = import("helper")
big = dict()
for i in range(600) {
  big[str(i)] = i
  big[i * 8] = 0 - i
}
for i in range(0, 600, 3) {
  big.pop(str(i))
  big.pop(i * 8)
}
words = dict()
for i in range(300) { words["w" + str(i)] = i }
for i in range(0, 300, 4) { words.pop("w" + str(i)) }
odd = {-1: "m1", -2: "m2", 2 ** 40: "wide", 1.0: "one", helper.Text("a"): "text"}
sd = helper.attrs()
texts = dict()
for n in range(1, 21) {
  texts["k" * n] = n
  texts["\u00e9" * n] = 100 * n
}
for lap in range(2) {
  found = 0
  for n in range(1, 21) {
    for t in ["k" * n, "\u00e9" * n, "k" * (n - 1) + "j"] {
      if t in texts { found = found + texts[t] }
    }
  }
  print(found)
  hits = 0
  total = 0
  for i in range(-2, 610) {
    if str(i) in big {
      hits = hits + 1
      total = total + big[str(i)]
    }
    if i * 8 in big {
      hits = hits + 1
      total = total + big[i * 8]
    }
    if ("w" + str(i)) not in words { hits = hits + 1 } else { total = total + words["w" + str(i)] }
    total = total + big.get(i, 1000)
  }
  print(hits, total)
  print(odd[-1], odd[-2], odd[2 ** 40], odd[1], odd[True], odd["a"], "b" in odd, -1 in odd, 0 in odd)
  print(sd["x"], "x" in sd, "q" in sd, sd.get("y"), sd.get("q", 0), 1 in words)
  for p in [tuple(words, "w0"), tuple(big, 8), tuple(big, 24), tuple(sd, "q")] {
    d, k = p
    try { print(d[k]) } except { e: KeyError => { print("KeyError", str(e)) } }
  }
}
"""
TABLES_LAP = "21210\n1187 592799\nm1 m2 wide one one text False True False\n1 True False 2 0 False\nKeyError 'w0'\n-1\nKeyError 24\nKeyError 'q'\n"

# Comparisons that branch at once (`if a == b`, `while k < n`), on strs and tuples beside the subclasses, user
# classes and mixed kinds that take the written comparison.
BRANCHES = """helper = import("helper")
nan = helper.nan
u = helper.Loud(1)
v = helper.Loud(2)
t = helper.Text("z")
ordered = [tuple("a", "a"), tuple("ab", "a" + "b"), tuple("a", "b"), tuple("b", "ab"), tuple("é", "z"), tuple("𝄞", "€"),
           tuple("", "a"), tuple(tuple(1, "x"), tuple(1, "y")), tuple(tuple(nan, 1), tuple(nan, 1)),
           tuple(tuple(2, 0), tuple(1, 9)), tuple(tuple(u, 1), tuple(u, 2)), tuple(t, "a"), tuple("a", t)]
unordered = [tuple(tuple(u, 1), tuple(v, 1)), tuple("1", 1), tuple(1.5, "x"), tuple(b"a", "a"), tuple(tuple(1, 2), [1, 2])]
for lap in range(2) {
  for p in ordered {
    a, b = p
    out = []
    if a == b { out.append("eq") }
    if a != b { out.append("ne") }
    if a < b { out.append("lt") }
    if a <= b { out.append("le") }
    if a > b { out.append("gt") }
    if a >= b { out.append("ge") }
    print(" ".join(out))
  }
  for p in unordered {
    a, b = p
    if a == b { print("eq") } elif a != b { print("ne") }
  }
  k = ""
  while k != "aaa" { k = k + "a" }
  print(k)
}
"""
# What the same lines print in Python.
BRANCHES_OUT = ("eq le ge\neq le ge\nne lt le\nne gt ge\nne gt ge\nne gt ge\nne lt le\nne lt le\neq le ge\nne gt ge\nne lt le\neq ne lt gt ge\neq ne lt le gt\neq 1 2\neq 1 2\n"
                "ne\nne\nne\nne\nne\naaa\n")


# A local tested against a literal (`if kind == "num"`, `while k != "aaa"`, `while s < "mmm"`): strs compared at
# once, beside a str subclass, a user class with `__eq__`, bytes, tuples, big integers, NaN and None, which take the
# written comparison.
LITERALS = """helper = import("helper")
vals = ["a", "b", "", "ab", "é", "𝄞", helper.Text("q"), helper.Key("a"), 1, None, b"a", 2 ** 70, 1.5, tuple("a"), helper.nan]
for lap in range(2) {
  out = []
  for v in vals {
    row = ""
    if v == "a" { row = row + "=" } else { row = row + "." }
    if v != "a" { row = row + "!" } else { row = row + "." }
    if v == "é" { row = row + "e" }
    if v != "" { row = row + "n" }
    out.append(row)
  }
  print(out)
  k = ""
  while k != "aaa" { k = k + "a" }
  s = "m"
  n = 0
  while s < "mmm" {
    s = s + "m"
    n = n + 1
  }
  print(k, s, n)
}
"""
# What the same lines print in Python.
LITERALS_LAP = ("['=.n', '.!n', '.!', '.!n', '.!en', '.!n', '=!en', '=.n', '.!n', '.!n', '.!n', '.!n', '.!n', '.!n', "
                "'.!n']\naaa mmm 2\n")


# Strs of one length told apart after their first character, in each width, and equal strs made while the program
# runs (other objects than the literals), in branches and as values.
STR_BYTES = """words = ["ab", "ac", "a" + "b", "éa", "éb", "𝄞x", "𝄞y", "x", "y", "", "abc"[0:2], "é" + "a"]
for lap in range(2) {
  out = []
  for w in words {
    row = ""
    if w == "ab" { row = row + "=" } else { row = row + "." }
    if w == "éa" { row = row + "e" } else { row = row + "!" }
    if w == "𝄞y" { row = row + "c" }
    if w != "" { row = row + "n" }
    out.append(tuple(row, w == "x", w != "ac", w == "é" + "a"))
  }
  print(out)
}
"""
# What the same lines print in Python.
STR_BYTES_LAP = ("[('=!n', False, True, False), ('.!n', False, False, False), ('=!n', False, True, False), "
                 "('.en', False, True, True), ('.!n', False, True, False), ('.!n', False, True, False), "
                 "('.!cn', False, True, False), ('.!n', True, True, False), ('.!n', False, True, False), "
                 "('.!', False, True, False), ('=!n', False, True, False), ('.en', False, True, True)]\n")

# ASCII strs made while the program runs against literals of eight bytes and more, equal or told apart at their
# last byte or in the middle, beside a Latin-1 and a wider str of the same length.
STR_LONG = """words = ["abcdefgh", "abcdefgx", "abcdefghi", "abcdefghj", "abcdXfghi", "abcdéfghi", "abcd𝄞fghi", "abcdefghijklmnop", "abcdefghijklmnoq"]
for lap in range(2) {
  out = []
  for w in words {
    v = w[0:1] + w[1:len(w)]
    out.append(tuple(v == "abcdefgh", v != "abcdefghi", v == "abcdefghijklmnop", v == "abcdéfghi"))
  }
  print(out)
}
"""
# What the same lines print in Python.
STR_LONG_LAP = ("[(True, True, False, False), (False, True, False, False), (False, False, False, False), "
                "(False, True, False, False), (False, True, False, False), (False, True, False, True), "
                "(False, True, False, False), (False, True, True, False), (False, True, False, False)]\n")

# Dict literals whose keys and values are objects, numbers, booleans, None, big integers and NaN, a key repeated
# (the first place, the last value) and a user key equal to a str already in.
DICT_LITERALS = """helper = import("helper")
k = "a"
big = 2 ** 70
for lap in range(2) {
  d = {k: 1, "b": 2.5, 3: None, k: 4, 1.5: [1], True: "t", tuple(1, 2): {"x": lap}, big: -0.0, helper.Key("a"): "key", helper.nan: 1}
  print(d, len(d))
}
"""
# What the same lines print in Python.
DICT_LITERALS_OUT = "".join(
    "{'a': 'key', 'b': 2.5, 3: None, 1.5: [1], True: 't', (1, 2): {'x': %d}, 1180591620717411303424: -0.0, nan: 1} 8\n"
    % lap for lap in range(2))


# A character of a str compared at once with a string (`if c == s[k]`), beside lefts of other kinds, a str
# subclass on either side, negative indexes and an `and`; and lists of flags read and stored into.
CHARS = """helper = import("helper")
s = "aé𝄞b"
lefts = ["a", "é", "𝄞", "b", "ab", "", "A", 1, None, helper.Text("q")]
sub = helper.Affix("xy")
for lap in range(2) {
  out = []
  for c in lefts {
    row = []
    for k in range(-4, 4) {
      if c == s[k] { row.append("=") } elif c != s[k] { row.append("!") } else { row.append("?") }
      if c == s[k] and k >= 0 { row.append("+") }
      if c != s[k] { row.append("-") }
    }
    out.append("".join(row))
  }
  print(out, if "x" == sub[0] { "sub" } else { "no" }, if sub == s[0] { "eq" } else { "ne" })
  flags = [True] * 6
  flags[0] = False
  flags[-1] = None
  flags[2] = 7
  flags[3] = 2 ** 70
  flags[1] = 1.5
  n = 0
  for k in range(6) { if flags[k] { n = n + 1 } }
  sh = helper.Shout([1, 2])
  sh[0] = False
  print(flags, flags[0], flags[-1], flags[4], n, sh[0], list(sh))
}
"""

# What the build before these paths printed for a lap of CHARS.
CHARS_OUT = ("['=!-!-!-=+!-!-!-', '!-=!-!-!-=+!-!-', '!-!-=!-!-!-=+!-', '!-!-!-=!-!-!-=+', '!-!-!-!-!-!-!-!-', "
             "'!-!-!-!-!-!-!-!-', '!-!-!-!-!-!-!-!-', '!-!-!-!-!-!-!-!-', '!-!-!-!-!-!-!-!-', '=-=-=-=-=+-=+-=+-=+-'] sub ne\n"
             "[False, 1.5, 7, 1180591620717411303424, True, None] False None True 4 item 0 [[False, 2]]\n")


# Character-class tests of strs, on locals and on characters just read: ASCII and other characters, the empty str,
# longer strs, and a str subclass with its own `isdigit`.
CLASSES = """helper = import("helper")
words = ["", "a", "Z", "0", "a1", "12", "1 ", " ", "\t", chr(28), chr(11), "_", "²", "é", "½", "٣", chr(8195), chr(160), "ab c", "AbC9", helper.Digits("7")]
for lap in range(2) {
  out = []
  for w in words { out.append(tuple(w.isdigit(), w.isalpha(), w.isalnum(), w.isspace())) }
  line = "ab1 " + chr(28) + "9" + chr(160) + "²x_"
  k = 0
  for j in range(len(line)) {
    if line[j].isdigit() { k = k + 1 }
    if line[j].isalpha() { k = k + 10 }
    if line[j].isalnum() { k = k + 100 }
    if line[j].isspace() { k = k + 1000 }
  }
  print(out, k)
}
"""
CLASSES_OUT = ("[(False, False, False, False), (False, True, True, False), (False, True, True, False), (True, False, True, False), "
               "(False, False, True, False), (True, False, True, False), (False, False, False, False), (False, False, False, True), "
               "(False, False, False, True), (False, False, False, True), (False, False, False, True), (False, False, False, False), "
               "(True, False, True, False), (False, True, True, False), (False, False, True, False), (True, False, True, False), "
               "(False, False, False, True), (False, False, False, True), (False, False, False, False), (False, False, True, False), "
               "('user isdigit', False, True, False)] 3633\n")


# Characters read from a str straight into a local (the local's slot reused when its word is the only one) or
# tested at once by a class method: a local that another shares, a str read into its own local, negative indexes,
# characters beyond Latin-1 and ASCII, and a str subclass, whose items and methods take the general roads.
STR_READS = """helper = import("helper")
s = "a1é𝄞 "
sub = helper.Digits("7x")
for lap in range(2) {
  c = "start"
  kept = []
  for i in range(-5, 5) {
    c = s[i]
    d = c
    j = (i + 1) % 5
    c = s[j]
    kept.append(d + c)
  }
  w = "xyz"
  w = w[1]
  t = sub
  t = sub[0]
  tests = [sub.isdigit(), sub[0].isdigit(), sub[1].isdigit(), s[1].isdigit(), s[2].isalpha(), s[3].isalnum(), s[4].isspace(), s[-5].isalpha()]
  print(kept, c, w, t, tests)
}
"""
STR_READS_OUT = ("['a1', '1é', 'é𝄞', '𝄞 ', ' a', 'a1', '1é', 'é𝄞', '𝄞 ', ' a'] a y 7 "
                 "['user isdigit', True, False, True, True, False, True, True]\n")

# Pairs read from a list and unpacked straight into locals (a local's slot reused when its word is the only one):
# strs, numbers, None, truths, a big integer, a list item, a tuple subclass that iterates its own way, a local that
# another shares, and the list's own local stored into.
UNPACKED_ITEMS = """helper = import("helper")
ts = [tuple("num", 3), tuple("name", "x"), tuple(1.5, None), tuple(True, 2 ** 70), [tuple(1, 2), [3]], helper.Swapped(tuple("a", "b")), tuple("op", tuple())]
for lap in range(2) {
  out = []
  kind = "start"
  for pos in range(len(ts)) {
    kind, text = ts[pos]
    kept = kind
    kind, text = ts[pos]
    out.append(tuple(kept, kind, text))
  }
  xs = [tuple([7], "w")]
  xs, w = xs[0]
  k = 1
  a, b = ts[k]
  print(out, xs, w, a, b)
}
"""
UNPACKED_ITEMS_OUT = ("[('num', 'num', 3), ('name', 'name', 'x'), (1.5, 1.5, None), (True, True, 1180591620717411303424), "
                      "((1, 2), (1, 2), [3]), ('b', 'b', 'a'), ('op', 'op', ())] [7] w name x\n")
# A pair unpacked from a list's item where the first store drops the last count of an object whose `__del__`
# empties the pair itself: the second local still gets the item the pair held.
UNPACK_CLEARED = """helper = import("helper")
for lap in range(2) {
  inner = ["first" + str(lap), "second" + str(lap)]
  xs = [inner]
  a = helper.Clears(inner)
  b = 0
  a, b = xs[0]
  print(a, b, inner)
}
"""
UNPACK_CLEARED_OUT = "first0 second0 []\nfirst1 second1 []\n"

# Items of a list compared at once with the value below them (a heap's `h[i] < h[p]`): tuples of plain items,
# mixed numbers, NaN, big integers, prefixes and the empty tuple, strs beside a str subclass, and tuples whose first
# items are user objects that print when compared.
ORDERED_ITEMS = """helper = import("helper")
nan = helper.nan
u = helper.Loud(1)
v = helper.Loud(2)
ts = [tuple(1, "b"), tuple(1, "c"), tuple(2, 0), tuple(1.0, "b"), tuple(nan, 1), tuple(1, "b", 0), tuple(), tuple(True, "b"), tuple(2 ** 70, -0.0), tuple(2 ** 70, 0)]
ws = ["ab", "b", "é", "", helper.Text("z"), "a" + "b"]
ls = [tuple(u, 1), tuple(v, 0), tuple(u, 2)]
for lap in range(2) {
  out = []
  for i in range(len(ts)) {
    row = []
    for j in range(len(ts)) {
      if ts[i] < ts[j] { row.append("<") }
      if ts[i] == ts[j] { row.append("=") }
      if j >= 0 and ts[i] != ts[j] { row.append("!") }
      if ts[i] >= ts[j] { row.append(">") }
    }
    out.append("".join(row))
  }
  print(out)
  out = []
  for i in range(len(ws)) {
    a = ws[i]
    row = []
    for j in range(len(ws)) {
      if a <= ws[j] { row.append("<") } else { row.append(">") }
      if a == ws[j] { row.append("=") }
    }
    out.append("".join(row))
  }
  print(out)
  for i in range(3) {
    for j in range(3) { if ls[i] < ls[j] { print("lt", i, j) } }
  }
}
"""
# What the same lines print in Python (the user objects' lines as the build before printed them).
ORDERED_ITEMS_OUT = """['=><!<!=>!<!!>=><!<!', '!>=><!!>!!>!>!><!<!', '!>!>=>!>!!>!>!><!<!', '=><!<!=>!<!!>=><!<!', '!!!!=>!!>!!!', '!><!<!!>!=>!>!><!<!', '<!<!<!<!<!<!=><!<!<!', '=><!<!=>!<!!>=><!<!', '!>!>!>!>!!>!>!>=>=>', '!>!>!>!>!!>!>!>=>=>']
['<=<<><=<=', '><=<><=>', '>><=>>=>', '<<<<=<=<', '>=>=<=>=<=>=', '<=<<><=<=']
eq 1 2
lt 1 2
lt 0 1
lt 0 2
eq 2 1
lt 2 1
eq 2 1
lt 2 1
eq 1 2
lt 1 2
lt 2 1
"""


# Tuples built of words and unpacked again in a loop (each local overwritten lap by lap): small and big integers, strs,
# floats, None and objects, beside a tuple subclass with its own `__iter__`, a list subclass and a pair made in Python;
# a loop over a list subclass walks its own items, as unpacking it does, not what its `__getitem__` gives.
BUILT_PAIRS = """helper = import("helper")
for lap in range(2) {
  got = []
  for v in [1, -5, 256, 257, 2 ** 40, 2 ** 70, "s", 2.5, -0.0, None, True, [1], helper.Text("q")] {
    p = tuple(v, "k")
    a, b = p
    c, e = [b, v]
    got.append(tuple(a, b, c, e) == tuple(v, "k", "k", v))
  }
  a, b = helper.Swapped(tuple(1, 2))
  c, e = helper.Shout(["x", "y"])
  g, h = helper.pair(3, "z")
  walked = []
  for v in helper.Shout(["x", "y"]) { walked.append(v) }
  print(got.count(True), len(got), a, b, c, e, g, h, tuple(2 ** 70, None, 1.5), walked)
}
"""
BUILT_PAIRS_OUT = "13 13 2 1 x y 3 z (1180591620717411303424, None, 1.5) ['x', 'y']\n" * 2


# Appends of computed words of every kind to exact lists (no None made for a statement, none written back before
# it at module level, while a call after it still sees the module's variables), beside a list subclass with its own
# append, a struct method of that name, and an append whose None is used.
APPENDS = """helper = import("helper")
struct P { x = 0 }
struct Q {
  got = 0
  append(self, v) => { self.got = self.got + v }
}
enum C { R; G }
nan = float("nan")
total = 0
seen = () => { total }
for lap in range(2) {
  xs = []
  n = 3
  xs.append(n * 2)
  xs.append(n / 2)
  xs.append(-0.0 * n)
  xs.append(nan + n)
  xs.append(n > 1)
  xs.append(None)
  xs.append(2 ** 70 + n)
  xs.append("s" + str(n))
  xs.append(tuple(n, "t"))
  xs.append(P(n))
  xs.append(C.G)
  xs.append(xs)
  r = xs.append(n - 10)
  if n > 0 { xs.append("if") }
  print(r, len(xs), xs[:9], xs[9].x, xs[10] == C.G, xs[11] is xs, xs[12:])
  lg = helper.Echo()
  lg.append(n + 1)
  q = Q()
  q.append(n + 2)
  sums = []
  for i in range(3) {
    total = total + i
    sums.append(total * 10)
    sums.append(seen())
  }
  print(lg, q.got, sums, total)
}
"""
APPENDS_LAP = ("None 14 [6, 1.5, -0.0, nan, True, None, 1180591620717411303427, 's3', (3, 't')] 3 True True [-7, 'if']\n"
               "log 4\n")
APPENDS_OUT = {"module": APPENDS_LAP + "[4] 5 [0, 0, 10, 1, 30, 3] 3\n" + APPENDS_LAP + "[4] 5 [30, 3, 40, 4, 60, 6] 6\n",
               # `total` is the function's own there: `seen` reads the module's.
               "function": APPENDS_LAP + "[4] 5 [0, 0, 10, 0, 30, 0] 3\n" + APPENDS_LAP + "[4] 5 [30, 0, 40, 0, 60, 0] 6\n"}


# Tuples and lists built and appended as statements, which go straight into an exact list with room for them:
# a list that grows meanwhile, items that make no word (a struct, a function), a list subclass and a struct with
# an append of their own, an append whose None is kept, and a tuple holding the list's own item.
BUILT_APPENDS = """helper = import("helper")
struct P { x = 0 }
struct Q {
  got = 0
  append(self, v) => { self.got = v[0] }
}
f = (v) => { v }
for lap in range(2) {
  toks = []
  for i in range(20) { toks.append(tuple("n", i)) }
  toks.append([lap, "l"])
  toks.append(tuple(P(7), 2))
  toks.append(tuple(f, 1))
  lg = helper.Echo()
  lg.append(tuple(1, "e"))
  q = Q()
  q.append(tuple(2, "q"))
  r = toks.append(tuple(3, "r"))
  toks.append(tuple(toks[0], toks[0][1], 2 ** 70, 0.5, None, True))
  print(len(toks), toks[:3], toks[19:21], toks[21][0].x, toks[22][1], r, lg, q.got, toks[-2:])
}
"""
BUILT_APPENDS_OUT = "".join(
    "log (1, 'e')\n25 [('n', 0), ('n', 1), ('n', 2)] [('n', 19), [" + str(lap) + ", 'l']] 7 1 None [(1, 'e')] 2 "
    "[(3, 'r'), (('n', 0), 0, 1180591620717411303424, 0.5, None, True)]\n" for lap in range(2))

# Tuples and lists built from strs only their stack words hold (sliced, formatted, joined), beside one a local keeps
# and one given twice: the same objects end up inside, and the local still reads its str.
BUILT_FROM_TEMPORARIES = """s = "abcdef"
for lap in range(2) {
  kept = s[1:3]
  toks = []
  for i in range(3) { toks.append(tuple("name", s[i:i + 2], f"<{i}>")) }
  t = tuple(kept, kept)
  u = tuple(s[0:2] + "!", kept, 2 ** 70)
  w = [f"w{lap}", kept, s[lap:lap + 1]]
  print(toks, t, t[0] is t[1], t[0] is kept, u, w, w[1] is kept, kept)
}
"""
BUILT_FROM_TEMPORARIES_OUT = "".join(
    f"[('name', 'ab', '<0>'), ('name', 'bc', '<1>'), ('name', 'cd', '<2>')] ('bc', 'bc') True True "
    f"('ab!', 'bc', 1180591620717411303424) ['w{lap}', 'bc', '{'ab'[lap]}'] True bc\n" for lap in range(2))

# Items compared at once by constant keys, negative ones included, and items stored straight into a local.
PAIRS = """ts = [tuple(1, "b"), tuple(1, "c"), "x", "y"]
out = []
for lap in range(2) {
  if ts[0] < ts[1] { out.append("a") }
  if ts[-1] > ts[-2] { out.append("b") }
  if ts[1] <= ts[0] { out.append("c") } else { out.append("d") }
  i = 2
  x = ts[i]
  y = ts[-1]
  out.append(x + y)
}
print(out)
"""

# Negative floats dropped by the inline paths (an item looked up, stored,
# appended or asked for) while a container waits on the stack lent by its
# local: a negative float's sign bit is the bit that marks a lent word, and a
# range's item read goes out of line after them.
NEGATIVE_FLOATS = """r = range(10, 20)
d = {-1.5: 3}
k = -1.5
xs = [0]
for i in range(2) {
  b = k * 1.0 in d
  print(r[i + 1], b)
  xs[0] = k * 2.0
  print(r[i + 2], xs)
  xs.append(k * 3.0)
  print(r[i + 3], xs)
  b = d[k * 1.0]
  print(r[i + 4], b)
  b = k * 1.0 not in xs
  print(r[i + 5], b, r)
}
"""
NEGATIVE_FLOATS_OUT = """11 True
12 [-3.0]
13 [-3.0, -4.5]
14 3
15 True range(10, 20)
12 True
13 [-3.0, -4.5]
14 [-3.0, -4.5, -4.5]
15 3
16 True range(10, 20)
"""


# One reading site (`r["name"]`, `in`, `not in`, `.get`) meets rows of other shapes and kinds (a table with an int
# key, a str subclass key of the same hash, a subclass with `__missing__`), and one dict whose key is removed, put
# back further on, moved by growth, cleared, stored again as an equal str made apart, and joined by an int key; and
# keys a local holds, among them an equal str made apart and str subclasses.
CHANGING_DICTS = """helper = import("helper")
show = (r) => {
  out = []
  for lap in range(2) {
    try { out.append(r["name"]) } except { e: KeyError => { out.append("KeyError " + str(e)) } }
    out.append(tuple("name" in r, "name" not in r, r.get("name"), r.get("name", 0)))
  }
  out
}
rows = [{"name": "a", "age": 1}, {"age": 2, "name": "b"}, {"x": 1, "y": 2, "name": "c"}, {"name": "any", 1: "one"},
        {helper.Text("name"): "text"}, helper.Missing(age=3), dict(), {"age": 4}]
for lap in range(2) {
  for r in rows { print(show(r)) }
}
d = {"name": 1, "age": 2}
steps = []
steps.append(show(d))
d.pop("name")
steps.append(show(d))
d["name"] = 3
steps.append(show(d))
for i in range(50) { d["k" + str(i)] = i }
steps.append(show(d))
d.clear()
steps.append(show(d))
d["nam" + "e"] = "made"
steps.append(show(d))
d[1] = "int"
steps.append(show(d))
for s in steps { print(s) }
keyed = (r, ks) => {
  out = []
  for k in ks { out.append(tuple(r.get(k, "-"), k in r)) }
  out
}
for lap in range(2) { print(keyed({"name": "n", "age": 1}, ["name", helper.Text("zz"), "na" + "me", "age", helper.Text("name")])) }
"""
# Each row of dicts as one read site meets it, twice over.
CHANGING_DICT_ROWS = ("['a', (True, False, 'a', 'a'), 'a', (True, False, 'a', 'a')]\n"
    "['b', (True, False, 'b', 'b'), 'b', (True, False, 'b', 'b')]\n"
    "['c', (True, False, 'c', 'c'), 'c', (True, False, 'c', 'c')]\n"
    "['any', (True, False, 'any', 'any'), 'any', (True, False, 'any', 'any')]\n"
    "['text', (True, False, 'text', 'text'), 'text', (True, False, 'text', 'text')]\n"
    '["missing \'name\'", (False, True, None, 0), "missing \'name\'", (False, True, None, 0)]\n'
    '["KeyError \'name\'", (False, True, None, 0), "KeyError \'name\'", (False, True, None, 0)]\n'
    '["KeyError \'name\'", (False, True, None, 0), "KeyError \'name\'", (False, True, None, 0)]\n')
CHANGING_DICTS_OUT = CHANGING_DICT_ROWS * 2 + ('[1, (True, False, 1, 1), 1, (True, False, 1, 1)]\n'
    '["KeyError \'name\'", (False, True, None, 0), "KeyError \'name\'", (False, True, None, 0)]\n'
    '[3, (True, False, 3, 3), 3, (True, False, 3, 3)]\n'
    '[3, (True, False, 3, 3), 3, (True, False, 3, 3)]\n'
    '["KeyError \'name\'", (False, True, None, 0), "KeyError \'name\'", (False, True, None, 0)]\n'
    "['made', (True, False, 'made', 'made'), 'made', (True, False, 'made', 'made')]\n"
    "['made', (True, False, 'made', 'made'), 'made', (True, False, 'made', 'made')]\n"
    "[('n', True), ('-', False), ('n', True), (1, True), ('n', True)]\n"
    "[('n', True), ('-', False), ('n', True), (1, True), ('n', True)]\n")

# Reads by a constant str (`r["name"]`, `r.get("name")`): items of every kind, a str stored into a local whose object
# nothing else holds and into one another local shares, a local that holds the dict it reads (`cur = cur["in"]`), a
# missing key's None from `get`, beside dict subclasses, a dict whose values live apart, a list and a str.
CONST_KEYS = """helper = import("helper")
struct P { x = 0 }
rec = {"name": "ann", "f": 2.5, "t": True, "n": None, "xs": [1], "tp": tuple(1, 2), "in": {"name": "inner"},
       "p": P(3), "big": 2 ** 70, "neg": -7, 1: "int"}
others = [helper.Missing(name="m"), helper.Pairs(name="pairs"), [1], "name", helper.attrs()]
out = []
for lap in range(2) {
  name = "x" + str(lap)
  kept = name
  name = rec["name"]
  sole = "y" + str(lap)
  sole = rec["name"]
  out.append(tuple(name, kept, sole, rec["f"], rec["t"], rec["n"], rec["xs"], rec["tp"], rec["p"], rec["big"], rec["neg"]))
  cur = rec
  cur = cur["in"]
  got = cur.get("name")
  out.append(tuple(cur, got, rec.get("name"), rec.get("zz"), rec.get("p"), rec.get("neg")))
  for o in others {
    try { out.append(o.get("name")) } except { e: AttributeError => { out.append("AttributeError") } }
    try { out.append(tuple(o["name"], o.get("nope"))) } except { e: TypeError => { out.append("TypeError") } e: KeyError => { out.append("KeyError") } }
  }
}
print(out)
"""
CONST_KEYS_LAP = ("('ann', 'xLAP', 'ann', 2.5, True, None, [1], (1, 2), P(x=3), 1180591620717411303424, -7), "
                  "({'name': 'inner'}, 'inner', 'ann', None, P(x=3), -7), 'm', ('m', None), 'pairs', ('pairs', None), "
                  "'AttributeError', 'TypeError', 'AttributeError', 'TypeError', None, 'KeyError'")


# Loops over lists and tuples one after another, nested, left early, grown
# while they run and run by a callee: each walk its own sequence's items,
# and a list nothing else holds released as its loop ends.
LIST_WALKS = """helper = import("helper")
walk = (xs) => {
  out = []
  for x in xs { for y in xs { out.append(x * 10 + y) } }
  out
}
print(walk([1, 2]), walk(tuple(3, 4)), walk([]))
n = 0
for x in [1, helper.Gone("a"), 2] { n = n + 1 }
print("after", n)
ys = [1, 2, 3]
for y in ys { if y == 2 { ys.append(9) } }
print(ys)
for y in ys { if y == 2 { break } }
seen = []
for t in [tuple(1, "a"), tuple(2, "b")] { for u in t { seen.append(u) } }
inner = (k) => {
  s = 0
  for v in [k, k + 1] { s = s + v }
  s
}
total = 0
for k in [1, 2, 3] { total = total + inner(k) }
print(seen, total)
"""
LIST_WALKS_OUT = "[11, 12, 21, 22] [33, 34, 43, 44] []\ndel a\nafter 3\n[1, 2, 3, 9]\n[1, 'a', 2, 'b'] 15\n"

# Walks whose items go into a local that held a number, nothing or an
# object: small and big integers, truths, floats, None, strs and lists in
# turn, a walk of a list built for it alone, and one of a list a local holds.
ITEM_WALKS = """walk = (xs) => {
  out = []
  for x in xs { out.append(x) }
  out
}
print(walk([1, -2, 2 ** 70, True, 3.5, None, "s", 0, [7], 8, -(2 ** 46), 2 ** 46]))
total = 0
for k in [5, 6, 7] { for j in [k, "x", k] { if j != "x" { total = total + j } } }
ks = [1, 2]
for r in range(2) { for k in ks { total = total + k } }
print(total)
"""
ITEM_WALKS_OUT = "[1, -2, 1180591620717411303424, True, 3.5, None, 's', 0, [7], 8, -70368744177664, 70368744177664]\n42\n"


# Tuples built into a local that held one (refilled in place when nothing
# else holds it) beside one kept in a list, in another local or of another
# size, what they held going last item first, and one the collector let go
# of; pairs unpacked into locals from a local, a call and a list, into the
# local they came from, over values that go as they are replaced.
REFILLS = """helper = import("helper")
for lap in range(2) {
  kept = []
  p = tuple(0, "a")
  q = 0
  for i in range(4) {
    q = p
    p = tuple(i, "x" * i, [i], 2 ** 70 + i, i * 0.5, i == 1, None)
    kept.append(p)
    p = tuple(i, "y")
    if i == 2 { p = tuple(i) }
  }
  print(kept, p, q)
  p = tuple(helper.Gone("a"), helper.Gone("b"))
  p = tuple(1, 2)
  print("refilled", p)
  helper.collect()
  before = helper.tracked(p)
  p = tuple(3, 4)
  print(before, helper.tracked(p), p)
  p = tuple("k", 7)
  a = 0
  b = helper.Gone("y")
  a, b = p
  print(a, b)
  a, p = p
  print(a, p)
  p = tuple("k", 7)
  p, a = p
  print(p, a)
  a, b, c = [1, "s", tuple()]
  print(a, b, c)
  a, b = helper.pair(tuple(1.5, None), -0.0)
  print(a, b)
}
"""
REFILLS_LAP = """[(0, '', [0], 1180591620717411303424, 0.0, False, None), (1, 'x', [1], 1180591620717411303425, 0.5, True, None), (2, 'xx', [2], 1180591620717411303426, 1.0, False, None), (3, 'xxx', [3], 1180591620717411303427, 1.5, False, None)] (3, 'y') (2,)
del b
del a
refilled (1, 2)
False True (3, 4)
del y
k 7
k 7
k 7
1 s ()
(1.5, None) -0.0
"""


# Two items of a list trading places through a local (`t = h[i]; h[i] = h[j];
# h[j] = t`), in a function's body, in a block and in a loop: items of each
# kind, negative and equal indexes, beside a list subclass, a dict, a local
# that is also an index, and what t held going (a `__del__` runs first).
SWAPS = """helper = import("helper")
nan = float("nan")
swap = (h, i, j) => {
  t = h[i]
  h[i] = h[j]
  h[j] = t
  t
}
guarded = (h, i, j) => {
  if i != j {
    t = h[i]
    h[i] = h[j]
    h[j] = t
  }
  h
}
reversed = (h) => {
  i = 0
  while True {
    j = len(h) - 1 - i
    if j <= i { break }
    t = h[i]
    h[i] = h[j]
    h[j] = t
    i = i + 1
  }
  h
}
fresh = (k) => {
  if k == 0 { [tuple(3, "c"), tuple(1, "a"), tuple(2, "b")] } else { [1, 2.5, -0.0, nan, True, None, "s", 2 ** 70, [1], {"a": 1}, helper.Key(1), tuple()] }
}
for k in range(2) {
  ys = fresh(k)
  print(swap(ys, 0, 2), swap(ys, -1, 1), swap(ys, 1, 1), ys)
  print(guarded(fresh(k), 0, -1), guarded(fresh(k), 1, 1))
  print(reversed(fresh(k)))
}
print(reversed([]), reversed(helper.Shout([1, 2, 3])), reversed(helper.Shout([1, 2, 3]).copy()))
d = {"x": 1, "y": 2}
print(swap(d, "x", "y"), d)
h = [1, 0, 2]
alias = (i) => {
  i = h[i]
  h[i] = h[2]
  h[2] = i
  h
}
print(alias(0))
keep = (h, i, j, t) => {
  t = h[i]
  h[i] = h[j]
  h[j] = t
  t
}
gs = [helper.Gone("a"), helper.Gone("b")]
print(keep([1, 2], 0, 1, helper.Gone("old")), keep(gs, 0, 1, 5).k, gs[0].k, gs[1].k)
"""
SWAPS_OUT = """(3, 'c') (3, 'c') (3, 'c') [(2, 'b'), (3, 'c'), (1, 'a')]
[(2, 'b'), (1, 'a'), (3, 'c')] [(3, 'c'), (1, 'a'), (2, 'b')]
[(2, 'b'), (1, 'a'), (3, 'c')]
1 () () [-0.0, (), 1, nan, True, None, 's', 1180591620717411303424, [1], {'a': 1}, Key(1), 2.5]
[(), 2.5, -0.0, nan, True, None, 's', 1180591620717411303424, [1], {'a': 1}, Key(1), 1] [1, 2.5, -0.0, nan, True, None, 's', 1180591620717411303424, [1], {'a': 1}, Key(1), ()]
[(), Key(1), {'a': 1}, [1], 1180591620717411303424, 's', None, True, nan, -0.0, 2.5, 1]
[] ['item 2', 2, 'item 0'] [3, 2, 1]
1 {'x': 2, 'y': 1}
[1, 2, 1]
del old
1 a b a
del a
del b
"""


# Items of locals that only dict literals set, read by each kind of key (small and negative integers, a big integer,
# strs, one made apart and a str subclass, a tuple, floats equal to an int and NaN, a missing key and an unhashable
# one) into a local (its slot reused when its word is the only one: a local another shares, the key's own local, the
# dict's own local), unpacked, stored into a list, compared at once; items of every kind, a struct among them; and a
# subclass with `__missing__` beside them.
DICT_LOCALS = """helper = import("helper")
struct P { x = 0 }
nan = helper.nan
d = {1: "one", 2: ["two"], 3: tuple("t", 3), 4: {"k": 4}, 5: 5, 6: 2.5, 7: None, 8: True, 9: P(9), -1: "neg",
     "name": "N", 2 ** 70: "big", tuple(1, "x"): "pair", nan: "nan", 1.5: "half", -2: 2 ** 80, "pq": tuple("p", "q")}
m = helper.Missing(a=1)
keys = [1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -2, "name", "na" + "me", 2 ** 70, tuple(1, "x"), 1.0, True, 1.5, nan, 10, "zz", helper.Text("name"), [1]]
for lap in range(2) {
  v = "start"
  got = []
  for k in keys {
    try {
      v = d[k]
      w = v
      v = d[k]
      got.append(tuple(v, w, d[k] == w))
    } except { e: KeyError => { got.append("KeyError " + str(e)) } e: TypeError => { got.append(str(e)) } }
  }
  print(got)
  k = "name"
  k = d[k]
  e = d
  e = e[4]
  a, b = d[3]
  xs = [0, 0]
  xs[0] = d[1]
  j = 2
  xs[1] = d[j]
  if d[1] == "one" { a = a + "!" }
  if d[-1] < "a" { b = b + 1 }
  j = "pq"
  if d[j] < d[3] { b = b + 10 }
  q = "q"
  mv = m[q]
  mw = mv
  mv = m["a"]
  d[2].append(lap)
  j = 2
  v = d[j]
  v.append("v")
  print(k, e, a, b, xs, mv, mw, v, d[2])
}
"""
DICT_LOCALS_OUT = ('[(\'one\', \'one\', True), ([\'two\'], [\'two\'], True), ((\'t\', 3), (\'t\', 3), True), ({\'k\': 4}, {\'k\': 4}, True), (5, 5, True), (2.5, 2.5, True), (None, None, True), (True, True, True), (P(x=9), P(x=9), True), (\'neg\', \'neg\', True), (1208925819614629174706176, 1208925819614629174706176, True), (\'N\', \'N\', True), (\'N\', \'N\', True), (\'big\', \'big\', True), (\'pair\', \'pair\', True), (\'one\', \'one\', True), (\'one\', \'one\', True), (\'half\', \'half\', True), (\'nan\', \'nan\', True), \'KeyError 10\', "KeyError \'zz\'", (\'N\', \'N\', True), "unhashable type: \'list\'"]\n'
                   "N {'k': 4} t! 13 ['one', ['two', 0, 'v']] 1 missing 'q' ['two', 0, 'v'] ['two', 0, 'v']\n"
                   '[(\'one\', \'one\', True), ([\'two\', 0, \'v\'], [\'two\', 0, \'v\'], True), ((\'t\', 3), (\'t\', 3), True), ({\'k\': 4}, {\'k\': 4}, True), (5, 5, True), (2.5, 2.5, True), (None, None, True), (True, True, True), (P(x=9), P(x=9), True), (\'neg\', \'neg\', True), (1208925819614629174706176, 1208925819614629174706176, True), (\'N\', \'N\', True), (\'N\', \'N\', True), (\'big\', \'big\', True), (\'pair\', \'pair\', True), (\'one\', \'one\', True), (\'one\', \'one\', True), (\'half\', \'half\', True), (\'nan\', \'nan\', True), \'KeyError 10\', "KeyError \'zz\'", (\'N\', \'N\', True), "unhashable type: \'list\'"]\n'
                   "N {'k': 4} t! 13 ['one', ['two', 0, 'v', 1, 'v']] 1 missing 'q' ['two', 0, 'v', 1, 'v'] ['two', 0, 'v', 1, 'v']\n")


# Keys equal in text to a table's but made apart (a graph's node names from f-strings), looked for with `in`, `not in`
# and reads in tables of each width of index, after removals, beside non-ASCII and long keys made apart.
APART_KEYS = """out = []
for n in [5, 200, 50000] {
  d = dict()
  for i in range(n) { d[f"k{i}"] = i }
  for i in range(0, n, 7) { d.pop(f"k{i}") }
  w = {f"\u00e9{n}": 1, f"a long key, number {n}": 2}
  hits = 0
  total = 0
  for i in range(n + 3) {
    k = f"k{i}"
    if k in d { hits = hits + 1 }
    if k not in d { total = total - 1 } else { total = total + d[k] }
  }
  out.append(tuple(n, hits, total, f"\u00e9{n}" in w, w[f"\u00e9{n}"], f"a long key, number {n}" not in w,
                   w[f"a long key, number {n}"], f"\u00e9{n + 1}" in w))
}
print(out)
"""


def apart_keys_out():
    """What Python prints for APART_KEYS."""
    out = []
    for n in [5, 200, 50000]:
        d = {f"k{i}": i for i in range(n) if i % 7}
        w = {f"\u00e9{n}": 1, f"a long key, number {n}": 2}
        hits = sum(f"k{i}" in d for i in range(n + 3))
        total = sum(d.get(f"k{i}", -1) for i in range(n + 3))
        out.append((n, hits, total, f"\u00e9{n}" in w, w[f"\u00e9{n}"], f"a long key, number {n}" not in w,
                    w[f"a long key, number {n}"], f"\u00e9{n + 1}" in w))
    return f"{out}\n"


# Appends of computed words: small ints at the ends of Python's own table and past them, a str a local keeps beside
# one nothing else holds, a list only the call holds, lists that grow past their room, and a subclass's own append.
COMPUTED_APPENDS = """helper = import("helper")
fresh = () => { [] }
for lap in range(2) {
  xs = []
  for v in [-6, -5, 0, 256, 257, 2 ** 40] { xs.append(v + 0) }
  w = "kept"
  xs.append(w)
  xs.append(w + "!")
  xs.append(xs[0] - 0)
  print(xs, fresh().append(len(xs) + 0))
  grown = []
  for i in range(40) { grown.append(i * i) }
  e = helper.Echo()
  e.append(len(grown) + 0)
  print(grown[-3:], len(grown), e, w)
}
"""
COMPUTED_APPENDS_LAP = ("[-6, -5, 0, 256, 257, 1099511627776, 'kept', 'kept!', -6] None\n"
                        "log 40\n[1369, 1444, 1521] 40 [40] kept\n")


class EachForm(unittest.TestCase):
    """A program run at module level and inside a function, with the JIT off
    and on, beside the Python module `helper` (the class's HELPER)."""
    HELPER = ""

    def run_each(self, source):
        for form, make in (("module", lambda s: s), ("function", in_function)):
            for jit in (False, True):
                yield form, jit, run_file(make(source), files={"helper.py": self.HELPER}, jit=jit)

    def assert_each_prints(self, source, expected):
        for form, jit, got in self.run_each(source):
            with self.subTest(form=form, jit=jit):
                self.assertEqual(got, (0, expected, ""))

    def assert_each_fails(self, errors):
        """Each (name, body, report): the body run after importing helper
        fails with the report, its place moved for the function form."""
        for name, body, report in errors:
            for form, jit, got in self.run_each('helper = import("helper")\n' + body + "\n"):
                with self.subTest(name, form=form, jit=jit):
                    self.assertEqual(got, (1, "", report if form == "module" else place_in_function(report)))


class ExactTypes(EachForm):
    HELPER = HELPER

    def test_results_beside_the_general_roads(self):
        self.assert_each_prints(PROBE, PROBE_LAP * 2)

    def test_dict_walks(self):
        self.assert_each_prints(WALKS, WALKS_LAP * 2)

    def test_dict_reads_hits_and_misses(self):
        expected = f"{DICTS_LAP} 7\n1 None 7 missing 'q'\n{DICTS_LAP} 14\n1 None 7 missing 'q'\n"
        self.assert_each_prints(DICTS, expected)

    def test_membership_stored_or_branching(self):
        self.assert_each_prints(MEMBERS, MEMBERS_LAP * 2)

    def test_dict_tables_read_in_place(self):
        self.assert_each_prints(TABLES, TABLES_LAP * 2)

    def test_keys_made_apart(self):
        self.assert_each_prints(APART_KEYS, apart_keys_out())

    def test_dict_reads_as_the_dict_changes(self):
        self.assert_each_prints(CHANGING_DICTS, CHANGING_DICTS_OUT)

    def test_dict_locals_read_by_any_key(self):
        self.assert_each_prints(DICT_LOCALS, DICT_LOCALS_OUT)

    def test_dict_reads_by_constant_keys(self):
        self.assert_each_prints(CONST_KEYS, "[" + ", ".join(CONST_KEYS_LAP.replace("LAP", str(lap)) for lap in range(2)) + "]\n")

    def test_tuple_patterns_and_guards(self):
        self.assert_each_prints(MATCHES, MATCHES_OUT)

    def test_tuple_order_and_stores(self):
        self.assert_each_prints(TUPLES, TUPLES_OUT)

    def test_methods_on_words_and_pairs(self):
        self.assert_each_prints(METHODS, METHODS_LAP * 2)

    def test_comparisons_that_branch(self):
        self.assert_each_prints(BRANCHES, BRANCHES_OUT * 2)

    def test_locals_against_literals(self):
        self.assert_each_prints(LITERALS, LITERALS_LAP * 2)

    def test_strs_told_apart_by_their_bytes(self):
        self.assert_each_prints(STR_BYTES, STR_BYTES_LAP * 2)
        self.assert_each_prints(STR_LONG, STR_LONG_LAP * 2)

    def test_dict_literals(self):
        self.assert_each_prints(DICT_LITERALS, DICT_LITERALS_OUT)

    def test_characters_and_flags(self):
        self.assert_each_prints(CHARS, CHARS_OUT * 2)

    def test_character_classes(self):
        self.assert_each_prints(CLASSES, CLASSES_OUT * 2)

    def test_characters_stored_and_tested(self):
        self.assert_each_prints(STR_READS, STR_READS_OUT * 2)

    def test_items_unpacked_into_locals(self):
        self.assert_each_prints(UNPACKED_ITEMS, UNPACKED_ITEMS_OUT * 2)
        self.assert_each_prints(UNPACK_CLEARED, UNPACK_CLEARED_OUT)

    def test_items_compared_at_once(self):
        self.assert_each_prints(ORDERED_ITEMS, ORDERED_ITEMS_OUT * 2)

    def test_pairs_built_and_unpacked(self):
        self.assert_each_prints(BUILT_PAIRS, BUILT_PAIRS_OUT)

    def test_appends(self):
        for form, jit, got in self.run_each(APPENDS):
            with self.subTest(form=form, jit=jit):
                self.assertEqual(got, (0, APPENDS_OUT[form], ""))

    def test_computed_words_appended(self):
        self.assert_each_prints(COMPUTED_APPENDS, COMPUTED_APPENDS_LAP * 2)

    def test_built_containers_appended(self):
        self.assert_each_prints(BUILT_APPENDS, BUILT_APPENDS_OUT)

    def test_built_from_temporaries(self):
        self.assert_each_prints(BUILT_FROM_TEMPORARIES, BUILT_FROM_TEMPORARIES_OUT)

    def test_pairs_and_stored_items(self):
        self.assert_each_prints(PAIRS, "['a', 'b', 'd', 'xy', 'a', 'b', 'd', 'xy']\n")

    def test_negative_floats_beside_lent_words(self):
        self.assert_each_prints(NEGATIVE_FLOATS, NEGATIVE_FLOATS_OUT)

    def test_list_walks_one_after_another(self):
        self.assert_each_prints(LIST_WALKS, LIST_WALKS_OUT)

    def test_items_walked_into_locals(self):
        self.assert_each_prints(ITEM_WALKS, ITEM_WALKS_OUT)

    def test_tuples_refilled_and_unpacked_into_locals(self):
        self.assert_each_prints(REFILLS, REFILLS_LAP * 2)

    def test_list_items_swapped(self):
        self.assert_each_prints(SWAPS, SWAPS_OUT)

    def test_failures_keep_their_texts_and_places(self):
        self.assert_each_fails(ERRORS)


if __name__ == "__main__":
    unittest.main()
