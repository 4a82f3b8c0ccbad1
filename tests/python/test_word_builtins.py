"""The everyday builtins answered from the value words (`min`, `max`, `abs`, `sum`, `len`, `int`, `float`,
`bool`, `isinstance` with a builtin type or a tuple of them) give what the call as written gives, through the
runner at module level and in a function, JIT off and on: small and big integers, floats with NaN and -0.0,
booleans (an int to `isinstance`, `min` and `max`), mixed numbers, exact containers beside subclasses, structs and
Python classes, a name rebound to a function, and each failure with its text and place as before. A module-level
loop whose operations run none of the program's code still shows every callee the loop's current values."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402


def in_function(source):
    body = "".join("  " + line + "\n" for line in source.splitlines())
    return "main = () => {\n" + body + "}\nmain()\n"


PLACES = [("module", lambda source: source), ("function", in_function)]

# The values every case reads, in both languages.
SETUP_OMB = """a = 5
b = -3
big = 2 ** 70
f = 2.5
nan = float("nan")
nz = -0.0
t = True
s = "ab"
xs = [3, 1.5, -2]
ys = []
zs = [1, 2, True]
ws = [2 ** 40, 7, -3]
vs = [2 ** 45, 2 ** 45]
ts = tuple(4, 9, 1)
fs = [0.5, nan, -1.0]
LIST = [].__class__
DICT = dict().__class__
h = import("helper")
mine = h.MyList([8, 9])
num = h.MyInt(4)
"""
# A class whose metaclass answers isinstance, and says when it is asked.
LOUD = """class Loud(type):
    def __instancecheck__(cls, inst):
        print("asked", cls.__name__)
        return False

class Quiet(metaclass=Loud):
    pass
"""
HELPER = """class MyList(list):
    def __len__(self):
        return 42

class MyInt(int):
    pass
"""
SETUP_PY = SETUP_OMB.replace('h = import("helper")', "import helper as h").replace(
    "tuple(4, 9, 1)", "(4, 9, 1)").replace("[].__class__", "list").replace("dict().__class__", "dict")

# (Ombrel expression, the same in Python when it is spelled otherwise)
CASES = [
    ("min(a, b, f)", None), ("max(a, b, f)", None), ("min(a, b)", None), ("max(b, a, a)", None),
    ("min(1, 1.0)", None), ("min(1.0, 1)", None), ("max(1, 1.0)", None), ("max(2.0, 2)", None),
    ("min(nan, 1)", None), ("min(1, nan)", None), ("max(nan, 1)", None), ("max(1, nan, 3)", None),
    ("min(0, nz)", None), ("min(nz, 0)", None), ("max(nz, 0.0)", None),
    ("max(t, 1)", None), ("min(t, 0)", None), ("min(t, 2)", None), ("max(False, t)", None),
    ("min(big, 1)", None), ("max(a, big)", None), ("min(a, b, f, -9, 4, 4, 3, 2)", None),
    ("min(xs)", None), ("max(xs)", None), ("min(ts)", None), ("max(ts)", None), ("min(fs)", None),
    ("max(fs)", None), ("min(zs)", None), ("max(ws)", None), ("min(s)", None), ("max(mine)", None),
    ("abs(b)", None), ("abs(nz)", None), ("abs(t)", None), ("abs(big)", None), ("abs(-f)", None),
    ("abs(-(2 ** 46))", None), ("abs(num)", None),
    ("sum(ws)", None), ("sum(ys)", None), ("sum(vs)", None), ("sum(xs)", None), ("sum(zs)", None),
    ("sum(ts)", None), ("sum(mine)", None), ("sum([2 ** 30, 2 ** 30, -1])", None),
    ("len(s)", None), ("len(xs)", None), ("len(ys)", None), ("len(ts)", None), ("len(mine)", None),
    ("len(dict())", "len(dict())"), ("len(set(1, 2))", "len({1, 2})"),
    ("int(a)", None), ("int(t)", None), ("int(f)", None), ("int(-f)", None), ("int(nz)", None),
    ("int(1e300)", None), ("int(-70368744177663.9)", None), ("int(num)", None),
    ("float(a)", None), ("float(t)", None), ("float(nz)", None), ("float(big)", None),
    ("bool(0)", None), ("bool(nz)", None), ("bool(nan)", None), ("bool(None)", None), ("bool(ys)", None),
    ("bool(s)", None), ("bool(mine)", None),
    ("isinstance(a, int)", None), ("isinstance(t, int)", None), ("isinstance(t, bool)", None),
    ("isinstance(a, bool)", None), ("isinstance(f, int)", None), ("isinstance(f, float)", None),
    ("isinstance(big, int)", None), ("isinstance(s, str)", None), ("isinstance(None, int)", None),
    ("isinstance(xs, LIST)", None), ("isinstance(dict(), DICT)", "isinstance(dict(), DICT)"),
    ("isinstance(mine, LIST)", None), ("isinstance(num, int)", None), ("isinstance(a, h.MyInt)", None),
    ("isinstance(f, tuple(int, float))", "isinstance(f, (int, float))"),
    ("isinstance(s, tuple(int, float))", "isinstance(s, (int, float))"),
    ("isinstance(t, tuple())", "isinstance(t, ())"),
    ("isinstance(xs, tuple(DICT, tuple(str, LIST)))", "isinstance(xs, (DICT, (str, LIST)))"),
    ("isinstance(s, object)", None), ("isinstance(None, tuple(int, object))", "isinstance(None, (int, object))"),
    ("isinstance(t, tuple(float, int))", "isinstance(t, (float, int))"), ("isinstance(ys, DICT)", None),
    # Computed arguments: the call takes its words from the stack.
    ("min(a + 1, b * 2, f - 1)", None), ("max(a - 1, -b, a + b)", None), ("max(t + 0, a - 4)", None),
    ("min(nz * 1, 0.0 + 0, -nz)", None), ("max(0.0 * 1, nz * 1)", None), ("min(a - 5, nz + 0)", None),
    ("min(nan * 1, 1.0 + 0)", None), ("max(1.0 + 0, nan * 1)", None), ("min(big + 0, a + 0)", None),
    ("max(xs[0] + 0, len(s) + 1)", None), ("abs(b * 3)", None), ("len(s + s)", None),
    ("isinstance(a + 0.5, int)", None), ("isinstance(s + s, str)", None),
]


class WordBuiltinsTest(unittest.TestCase):
    def test_cases_print_what_python_prints(self):
        import importlib
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "helper.py"), "w", encoding="utf-8") as f:
                f.write(HELPER)
            sys.path.insert(0, tmp)
            try:
                sys.modules.pop("helper", None)
                env = {}
                exec(compile(SETUP_PY, "setup", "exec"), env)
                want = "".join(f"{eval(py or omb, env)}\n" for omb, py in CASES)
            finally:
                sys.path.remove(tmp)
                sys.modules.pop("helper", None)
        # Each case twice, so that a call site answered once is answered again.
        body = "".join(f"for k in range(2) {{\n  r = {omb}\n  if k == 1 {{ print(r) }}\n}}\n" for omb, _ in CASES)
        for place, wrap in PLACES:
            for jit in (False, True):
                with self.subTest(place=place, jit=jit):
                    self.assertEqual(run_file(wrap(SETUP_OMB + body), files={"helper.py": HELPER}, jit=jit),
                                     (0, want, ""))

    def test_a_rebound_name_calls_what_it_names(self):
        source = """struct P { v = 0
  op <(self, o) => { self.v > o.v }
}
print(min(P(1), P(5), P(3)).v, isinstance(P(1), int), len(tuple(P(2))))
m = max
min = (a, b, c) => { "mine" }
print(min(3, 1, 2), m(3, 1, 2))
"""
        for place, wrap in PLACES:
            for jit in (False, True):
                with self.subTest(place=place, jit=jit):
                    self.assertEqual(run_file(wrap(source), jit=jit), (0, "5 False 1\nmine 3\n", ""))

    def test_a_name_bound_while_code_runs_is_what_later_calls_read(self):
        # The calls answered in place read the builtin only while nothing nearer binds its name: a module
        # variable bound in the middle of a loop, a type name among the arguments, a closure's own binding
        # (made before the call, or after a first call).
        source = """out = []
for k in range(4) {
  if k == 2 { min = (a, b, c) => { "mine" } }
  out.append(min(3, 1, 2))
}
print(out)
for k in range(3) {
  if k == 1 { int = str }
  print(isinstance("s", int), isinstance(k, int))
}
outer = () => {
  len = (x) => { "own len" }
  inner = (x) => { len(x) }
  print(inner([1, 2]))
}
outer()
maker = () => {
  r = []
  f = (x) => { abs(x) }
  r.append(f(-3))
  abs = (x) => { "shadow" }
  r.append(f(-3))
  r
}
print(maker())
t = "old"
for k in range(2) { t = len(out) }
print(t)
"""
        want = "[1, 1, 'mine', 'mine']\nFalse True\nTrue False\nTrue False\nown len\n[3, 'shadow']\n4\n"
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(source, jit=jit), (0, want, ""))

    def test_types_named_by_module_variables_and_tuples_of_names(self):
        # A function reading the types through module variables (one rebound between laps, one an ABC whose
        # metaclass answers itself) and through tuples of names, beside subclasses, big integers, structs and
        # booleans.
        helper = "from numbers import Number\n\nclass Shout(list):\n    pass\n"
        source = """helper = import("helper")
LIST = [].__class__
DICT = dict().__class__
NUM = helper.Number
struct P { x = 0 }
check = (vs) => {
  out = []
  for v in vs {
    a = isinstance(v, LIST)
    b = isinstance(v, tuple(int, float))
    c = isinstance(v, tuple(str, NUM))
    if isinstance(v, tuple(DICT, LIST, bool)) { out.append(tuple(a, b, c, 1)) } else { out.append(tuple(a, b, c, 0)) }
  }
  out
}
vs = [1, 1.5, True, "s", 2 ** 70, None, [1], {"k": 1}, helper.Shout([2]), P(1), tuple(1)]
for lap in range(2) {
  print(check(vs))
  LIST = tuple().__class__
}
"""
        first = ("(False, True, True, 0), (False, True, True, 0), (False, True, True, 1), (False, False, True, 0), "
                 "(False, True, True, 0), (False, False, False, 0)")
        want = (f"[{first}, (True, False, False, 1), (False, False, False, 1), (True, False, False, 1), "
                "(False, False, False, 0), (False, False, False, 0)]\n"
                f"[{first}, (False, False, False, 0), (False, False, False, 1), (False, False, False, 0), "
                "(False, False, False, 0), (True, False, False, 1)]\n")
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(source, files={"helper.py": helper}, jit=jit), (0, want, ""))

    def test_classes_are_tried_in_turn_and_a_name_bound_later_is_read(self):
        # A tuple's classes in turn: a class whose metaclass answers runs only where the classes before it did
        # not match; a type held in a variable as a tuple; a closure binding a type's name after the call site
        # was answered from the builtins.
        helper = LOUD
        source = """h = import("helper")
Q = h.Quiet
T = tuple(int, float)
show = (vs) => {
  for v in vs {
    print(isinstance(v, tuple(Q, int)), isinstance(v, tuple(int, Q)), isinstance(v, tuple(str, float, Q)),
      isinstance(v, T), isinstance(v, bool))
  }
}
show([5, "s", 1.5])
maker = () => {
  r = []
  f = (x) => { isinstance(x, int) }
  r.append(f(3))
  r.append(f(3))
  int = str
  r.append(f(3))
  r.append(f("s"))
  r
}
print(maker())
"""
        asked = "asked Quiet\nasked Quiet\n"
        want = (f"{asked}True True False True False\n{asked}False False True False False\n"
                f"{asked}False False True True False\n[True, True, False, True]\n")
        for place, wrap in PLACES:
            for jit in (False, True):
                with self.subTest(place=place, jit=jit):
                    self.assertEqual(run_file(wrap(source), files={"helper.py": helper}, jit=jit), (0, want, ""))

    def test_stored_and_tested_calls_beside_subclasses_tuples_and_metaclasses(self):
        # `isinstance(v, T)` stored straight into a local or deciding a branch, v a local and T a name: numbers,
        # booleans, a big integer, strs and a str subclass, instances of a Python class and of its subclass, a
        # class whose metaclass answers (asked for all but its own instances), a tuple held in a variable, a
        # struct, None and a list, at module level and in a function.
        helper = """class C:
    pass


class Sub(C):
    pass


class Text(str):
    pass


""" + LOUD
        source = """h = import("helper")
C = h.C
Q = h.Quiet
T = tuple(int, str)
struct P { x = 0 }
kinds = (vs) => {
  out = []
  for v in vs {
    i = isinstance(v, int)
    c = isinstance(v, C)
    p = isinstance(v, T)
    q = isinstance(v, Q)
    if isinstance(v, str) { out.append(tuple(i, c, p, q, "s")) } elif isinstance(v, float) { out.append(tuple(i, c, p, q, "f")) } else { out.append(tuple(i, c, p, q, "-")) }
  }
  out
}
vs = [5, True, 2.5, 2 ** 70, "s", h.Text("t"), h.C(), h.Sub(), h.Quiet(), None, [1], P(1), -0.0]
for lap in range(2) {
  print(kinds(vs))
  r = []
  for v in vs {
    b = isinstance(v, bool)
    if isinstance(v, C) { r.append(tuple(b, 1)) } else { r.append(tuple(b, 0)) }
  }
  print(r)
}
"""
        lap = ("asked Quiet\n" * 12 +
               "[(True, False, True, False, '-'), (True, False, True, False, '-'), (False, False, False, False, 'f'), "
               "(True, False, True, False, '-'), (False, False, True, False, 's'), (False, False, True, False, 's'), "
               "(False, True, False, False, '-'), (False, True, False, False, '-'), (False, False, False, True, '-'), "
               "(False, False, False, False, '-'), (False, False, False, False, '-'), (False, False, False, False, '-'), "
               "(False, False, False, False, 'f')]\n"
               "[(False, 0), (True, 0), (False, 0), (False, 0), (False, 0), (False, 0), (False, 1), (False, 1), "
               "(False, 0), (False, 0), (False, 0), (False, 0), (False, 0)]\n")
        for place, wrap in PLACES:
            for jit in (False, True):
                with self.subTest(place=place, jit=jit):
                    self.assertEqual(run_file(wrap(source), files={"helper.py": helper}, jit=jit), (0, lap * 2, ""))

    def test_failures_keep_their_text_and_place(self):
        for name, (source, at_module, in_a_function) in ERRORS.items():
            for (place, wrap), want in zip(PLACES, (at_module, in_a_function)):
                for jit in (False, True):
                    with self.subTest(name, place=place, jit=jit):
                        self.assertEqual(run_file(wrap(source) + "\n", jit=jit), (1, "", want))


class WarmCallSitesSeeEveryRebinding(unittest.TestCase):
    """A call site answered in place keeps the names it read only while nothing bound, rebound or unbound a
    name of the globals the site reads (or gave a closure scope on its chain a new name): each way of doing
    that, after the sites were answered, shows in the very next call."""

    CLASSES = """class Base:
    pass

class Sub(Base):
    pass
"""
    HELPER = """def myabs(x):
    return "py abs"

__ombrel_extension__ = {"name": "h", "exports": {"abs": myabs}}

def rebind(module, name, value):
    setattr(module, name, value)
"""
    OTHER = 'check = (v) => { tuple(isinstance(v, int), len("ab")) }\n'
    # Rebound at module level, through an import's exports, by a struct and a function of the same name,
    # through Python's module object (setattr on an imported module, whose functions read their own
    # globals), and a class name read from a module variable.
    SOURCE = """m = import("other")
c = import("classes")
B = c.Base
f = (v) => { tuple(isinstance(v, int), isinstance(v, tuple(str, float)), len("ab"), abs(-2), isinstance(v, B)) }
sub = c.Sub()
base = c.Base()
out = []
for lap in range(8) {
  out.append(tuple(lap, f(5), f(2.5), f(True), f(2 ** 70), m.check(5), f(sub)[4], f(base)[4]))
  if lap == 1 { int = float }
  if lap == 2 { h = import("helper") }
  if lap == 3 { struct len { x = 0 } }
  if lap == 4 { h.rebind(m, "int", float)
    m.len = (s) => { "mod len" } }
  if lap == 5 { float = bool
    B = c.Sub }
  if lap == 6 { isinstance = (v, t) => { "mine" } }
}
for row in out { print(row) }
"""
    # In the function form the rebindings are the function's own variables, which `f` reads as a closure
    # reads them (as the build before the sites were answered in place printed it).
    WANT = {
        "module": (
            '(0, (True, False, 2, 2, False), (False, True, 2, 2, False), (True, False, 2, 2, False), (True, False, 2, 2, False), (True, 2), True, True)\n'
            '(1, (True, False, 2, 2, False), (False, True, 2, 2, False), (True, False, 2, 2, False), (True, False, 2, 2, False), (True, 2), True, True)\n'
            '(2, (False, False, 2, 2, False), (True, True, 2, 2, False), (False, False, 2, 2, False), (False, False, 2, 2, False), (True, 2), True, True)\n'
            "(3, (False, False, 2, 'py abs', False), (True, True, 2, 'py abs', False), (False, False, 2, 'py abs', False), (False, False, 2, 'py abs', False), (True, 2), True, True)\n"
            "(4, (False, False, len(x='ab'), 'py abs', False), (True, True, len(x='ab'), 'py abs', False), (False, False, len(x='ab'), 'py abs', False), (False, False, len(x='ab'), 'py abs', False), (True, 2), True, True)\n"
            "(5, (False, False, len(x='ab'), 'py abs', False), (True, True, len(x='ab'), 'py abs', False), (False, False, len(x='ab'), 'py abs', False), (False, False, len(x='ab'), 'py abs', False), (False, 'mod len'), True, True)\n"
            "(6, (False, False, len(x='ab'), 'py abs', False), (True, False, len(x='ab'), 'py abs', False), (False, True, len(x='ab'), 'py abs', False), (False, False, len(x='ab'), 'py abs', False), (False, 'mod len'), True, False)\n"
            "(7, ('mine', 'mine', len(x='ab'), 'py abs', 'mine'), ('mine', 'mine', len(x='ab'), 'py abs', 'mine'), ('mine', 'mine', len(x='ab'), 'py abs', 'mine'), ('mine', 'mine', len(x='ab'), 'py abs', 'mine'), (False, 'mod len'), 'mine', 'mine')\n"
        ),
        "function": (
            '(0, (True, False, 2, 2, False), (False, True, 2, 2, False), (True, False, 2, 2, False), (True, False, 2, 2, False), (True, 2), True, True)\n'
            '(1, (True, False, 2, 2, False), (False, True, 2, 2, False), (True, False, 2, 2, False), (True, False, 2, 2, False), (True, 2), True, True)\n'
            '(2, (True, False, 2, 2, False), (False, True, 2, 2, False), (True, False, 2, 2, False), (True, False, 2, 2, False), (True, 2), True, True)\n'
            "(3, (True, False, 2, 'py abs', False), (False, True, 2, 'py abs', False), (True, False, 2, 'py abs', False), (True, False, 2, 'py abs', False), (True, 2), True, True)\n"
            "(4, (True, False, len(x='ab'), 'py abs', False), (False, True, len(x='ab'), 'py abs', False), (True, False, len(x='ab'), 'py abs', False), (True, False, len(x='ab'), 'py abs', False), (True, 2), True, True)\n"
            "(5, (True, False, len(x='ab'), 'py abs', False), (False, True, len(x='ab'), 'py abs', False), (True, False, len(x='ab'), 'py abs', False), (True, False, len(x='ab'), 'py abs', False), (False, 'mod len'), True, True)\n"
            "(6, (True, False, len(x='ab'), 'py abs', False), (False, False, len(x='ab'), 'py abs', False), (True, True, len(x='ab'), 'py abs', False), (True, False, len(x='ab'), 'py abs', False), (False, 'mod len'), True, True)\n"
            "(7, ('mine', 'mine', len(x='ab'), 'py abs', 'mine'), ('mine', 'mine', len(x='ab'), 'py abs', 'mine'), ('mine', 'mine', len(x='ab'), 'py abs', 'mine'), ('mine', 'mine', len(x='ab'), 'py abs', 'mine'), (False, 'mod len'), 'mine', 'mine')\n"
        ),
    }

    def test_module_level_imports_structs_and_module_objects(self):
        files = {"helper.py": self.HELPER, "classes.py": self.CLASSES, "other.omb": self.OTHER}
        for place, wrap in PLACES:
            for jit in (False, True):
                with self.subTest(place=place, jit=jit):
                    self.assertEqual(run_file(wrap(self.SOURCE), files=files, jit=jit), (0, self.WANT[place], ""))

    def test_between_runs_of_one_pipeline(self):
        # Python rebinding the builtins between runs, by the pipeline's setter and through its globals.
        from ombrel import _engine as engine
        p = engine.Pipeline()
        loop = "r = []\nfor k in range(3) { r.append(f(5)) }\nr"
        p.execute("f = (v) => { tuple(isinstance(v, int), len([1]), isinstance(v, tuple(float, int))) }")
        self.assertEqual(p.execute(loop), [(True, 1, True)] * 3)
        p.set_global("int", str)
        self.assertEqual(p.execute(loop), [(False, 1, False)] * 3)
        p.globals()["len"] = lambda x: "proxy len"
        self.assertEqual(p.execute(loop), [(False, "proxy len", False)] * 3)
        p.globals()["int"] = int
        p.globals()["len"] = len
        self.assertEqual(p.execute(loop), [(True, 1, True)] * 3)

    # The same for sites that store the answer or branch on it: rebound at module level, through Python's
    # module object (the other module's `int`, `str` and `isinstance`), and a class name read from a module
    # variable.
    STORED_OTHER = """check = (v) => {
  r = isinstance(v, int)
  if isinstance(v, str) { return tuple(r, 1) }
  tuple(r, 0)
}
"""
    STORED_SOURCE = """m = import("other")
h = import("helper")
B = h.Base
f = (v) => {
  r = isinstance(v, int)
  s = isinstance(v, B)
  if isinstance(v, float) { tuple(r, s, 1) } else { tuple(r, s, 0) }
}
sub = h.Sub()
out = []
for lap in range(7) {
  out.append(tuple(lap, f(5), f(2.5), f(sub), f(h.Base()), m.check(5), m.check("x")))
  if lap == 1 { int = float }
  if lap == 2 { h.rebind(m, "int", float)
    h.rebind(m, "str", int) }
  if lap == 3 { float = bool
    B = h.Sub }
  if lap == 4 { m.isinstance = (v, t) => { "mod" } }
  if lap == 5 { isinstance = (v, t) => { "mine" } }
}
for row in out { print(row) }
"""
    STORED_WANT = {
        "module": (
            "(0, (True, False, 0), (False, False, 1), (False, True, 0), (False, True, 0), (True, 0), (False, 1))\n"
            "(1, (True, False, 0), (False, False, 1), (False, True, 0), (False, True, 0), (True, 0), (False, 1))\n"
            "(2, (False, False, 0), (True, False, 1), (False, True, 0), (False, True, 0), (True, 0), (False, 1))\n"
            "(3, (False, False, 0), (True, False, 1), (False, True, 0), (False, True, 0), (False, 0), (False, 0))\n"
            "(4, (False, False, 0), (True, False, 0), (False, True, 0), (False, False, 0), (False, 0), (False, 0))\n"
            "(5, (False, False, 0), (True, False, 0), (False, True, 0), (False, False, 0), ('mod', 1), ('mod', 1))\n"
            "(6, ('mine', 'mine', 1), ('mine', 'mine', 1), ('mine', 'mine', 1), ('mine', 'mine', 1), ('mod', 1), ('mod', 1))\n"
        ),
        "function": (
            "(0, (True, False, 0), (False, False, 1), (False, True, 0), (False, True, 0), (True, 0), (False, 1))\n"
            "(1, (True, False, 0), (False, False, 1), (False, True, 0), (False, True, 0), (True, 0), (False, 1))\n"
            "(2, (True, False, 0), (False, False, 1), (False, True, 0), (False, True, 0), (True, 0), (False, 1))\n"
            "(3, (True, False, 0), (False, False, 1), (False, True, 0), (False, True, 0), (False, 0), (False, 0))\n"
            "(4, (True, False, 0), (False, False, 0), (False, True, 0), (False, True, 0), (False, 0), (False, 0))\n"
            "(5, (True, False, 0), (False, False, 0), (False, True, 0), (False, True, 0), ('mod', 1), ('mod', 1))\n"
            "(6, ('mine', 'mine', 1), ('mine', 'mine', 1), ('mine', 'mine', 1), ('mine', 'mine', 1), ('mod', 1), ('mod', 1))\n"
        ),
    }

    def test_stored_and_tested_sites(self):
        files = {"helper.py": self.CLASSES + self.HELPER, "other.omb": self.STORED_OTHER}
        for place, wrap in PLACES:
            for jit in (False, True):
                with self.subTest(place=place, jit=jit):
                    self.assertEqual(run_file(wrap(self.STORED_SOURCE), files=files, jit=jit),
                                     (0, self.STORED_WANT[place], ""))

    def test_stored_and_tested_sites_between_runs_and_in_nd_items(self):
        from ombrel import _engine as engine
        p = engine.Pipeline()
        loop = "r = []\nfor k in range(3) { r.append(f(5)) }\nr"
        p.execute("f = (v) => {\n  r = isinstance(v, int)\n  if isinstance(v, str) { return tuple(r, 1) }\n  tuple(r, 0)\n}")
        self.assertEqual(p.execute(loop), [(True, 0)] * 3)
        p.set_global("int", str)
        self.assertEqual(p.execute(loop), [(False, 0)] * 3)
        p.globals()["str"] = int
        self.assertEqual(p.execute(loop), [(False, 1)] * 3)
        p.globals()["int"] = int
        p.globals()["str"] = str
        self.assertEqual(p.execute(loop), [(True, 0)] * 3)
        source = """pragma("nd_mode", ND.thread)
f = (v) => {
  r = isinstance(v, int)
  if isinstance(v, str) { return tuple(r, 1) }
  tuple(r, 0)
}
print([f(1), f("s")], ~>([1, 2.5, "s"], f))
int = float
print(~>([1, 2.5, 3], f), f(1))
"""
        want = "[(True, 0), (False, 1)] [(True, 0), (False, 0), (False, 1)]\n[(False, 0), (True, 0), (False, 0)] (False, 0)\n"
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(source, jit=jit), (0, want, ""))

    def test_a_function_defined_where_a_closure_reads_a_builtin(self):
        # Each closure reads a builtin until the function around it defines a function of that name; the first
        # call after reads it through the closure's scope, and so must the second, whose call site was found to
        # hold by a plain read of the name in between.
        source = """main = () => {
  f0 = (v) => { tuple(isinstance(v, str), 1) }
  g0 = (v) => { tuple(abs(v), 1) }
  h0 = (v) => { tuple(len("ab"), min(v, 3, 4)) }
  for lap in range(4) {
    r = []
    for k in range(2) {
      for h in [f0, g0, h0] { try { r.append(h(-2)) } except { e: Exception => { r.append("E") } } }
    }
    print(lap, r)
    if lap == 0 { str = (x) => { 'S' } }
    if lap == 1 { abs = (x) => { 'A' } }
    if lap == 2 { len = (x) => { 'L' } }
  }
}
main()
"""
        want = ("0 [(False, 1), (2, 1), (2, -2), (False, 1), (2, 1), (2, -2)]\n"
                "1 ['E', (2, 1), (2, -2), 'E', (2, 1), (2, -2)]\n"
                "2 ['E', ('A', 1), (2, -2), 'E', ('A', 1), (2, -2)]\n"
                "3 ['E', ('A', 1), ('L', -2), 'E', ('A', 1), ('L', -2)]\n")
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(source, jit=jit), (0, want, ""))

    def test_nd_items_on_pool_threads(self):
        # Items run the function warmed on the main thread, before and after the main thread rebinds `int`, and
        # an item function binding its own `int`.
        source = """pragma("nd_mode", ND.thread)
f = (v) => { tuple(isinstance(v, int), len("ab")) }
print([f(1), f(2)], ~>([1, 2.5, 3], f))
int = float
print(~>([1, 2.5, 3], f), f(1))
g = (v) => { int = str
  isinstance(v, int) }
print(~>(["s", 1], g), ~>([1, 2.5], f))
"""
        want = ("[(True, 2), (True, 2)] [(True, 2), (False, 2), (True, 2)]\n[(False, 2), (True, 2), (False, 2)] "
                "(False, 2)\n[True, False] [(False, 2), (True, 2)]\n")
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(source, jit=jit), (0, want, ""))

# name: (source, stderr at module level, stderr in a function), as the build before these paths printed them.
ERRORS = {
    'min_empty': ('xs = []\nprint(min(xs))',
        'main.omb: ValueError: min() iterable argument is empty\n  2 | print(min(xs))\n    |           ^\n',
        'main.omb: ValueError: min() iterable argument is empty\n  3 |   print(min(xs))\n    |             ^\n'),
    'max_empty_tuple': ('print(max(tuple()))',
        'main.omb: ValueError: max() iterable argument is empty\n  1 | print(max(tuple()))\n    |           ^\n',
        'main.omb: ValueError: max() iterable argument is empty\n  2 |   print(max(tuple()))\n    |             ^\n'),
    'min_not_iterable': ('n = 5\nprint(min(n))',
        "main.omb: TypeError: 'int' object is not iterable\n  2 | print(min(n))\n    |           ^\n",
        "main.omb: TypeError: 'int' object is not iterable\n  3 |   print(min(n))\n    |             ^\n"),
    'min_mixed_str': ('print(min(1, "a", 2))',
        'main.omb: TypeError: \'<\' not supported between instances of \'str\' and \'int\'\n  1 | print(min(1, "a", 2))\n    |       ^\n',
        'main.omb: TypeError: \'<\' not supported between instances of \'str\' and \'int\'\n  2 |   print(min(1, "a", 2))\n    |         ^\n'),
    'abs_str': ('print(abs("s"))',
        'main.omb: TypeError: bad operand type for abs(): \'str\'\n  1 | print(abs("s"))\n    |       ^\n',
        'main.omb: TypeError: bad operand type for abs(): \'str\'\n  2 |   print(abs("s"))\n    |         ^\n'),
    'len_int': ('print(len(7))',
        "main.omb: TypeError: object of type 'int' has no len()\n  1 | print(len(7))\n    |       ^\n",
        "main.omb: TypeError: object of type 'int' has no len()\n  2 |   print(len(7))\n    |         ^\n"),
    'isinstance_bad_class': ('print(isinstance(1, 5))',
        'main.omb: TypeError: isinstance() arg 2 must be a type, a tuple of types, or a union\n  1 | print(isinstance(1, 5))\n    |       ^\n',
        'main.omb: TypeError: isinstance() arg 2 must be a type, a tuple of types, or a union\n  2 |   print(isinstance(1, 5))\n    |         ^\n'),
    'isinstance_bad_tuple': ('print(isinstance(1.5, tuple(int, 5)))',
        'main.omb: TypeError: isinstance() arg 2 must be a type, a tuple of types, or a union\n  1 | print(isinstance(1.5, tuple(int, 5)))\n    |                             ^\n',
        'main.omb: TypeError: isinstance() arg 2 must be a type, a tuple of types, or a union\n  2 |   print(isinstance(1.5, tuple(int, 5)))\n    |                               ^\n'),
    'sum_str': ('print(sum(["a", "b"]))',
        'main.omb: TypeError: unsupported operand type(s) for +: \'int\' and \'str\'\n  1 | print(sum(["a", "b"]))\n    |           ^\n',
        'main.omb: TypeError: unsupported operand type(s) for +: \'int\' and \'str\'\n  2 |   print(sum(["a", "b"]))\n    |             ^\n'),
    'int_nan': ('print(int(float("nan")))',
        'main.omb: ValueError: cannot convert float NaN to integer\n  1 | print(int(float("nan")))\n    |           ^\n',
        'main.omb: ValueError: cannot convert float NaN to integer\n  2 |   print(int(float("nan")))\n    |             ^\n'),
    'unbound_argument': ('r = min(q, 1)\nq = 2',
        "main.omb: NameError: name 'q' is not defined\n  1 | r = min(q, 1)\n    |         ^\n",
        "main.omb: NameError: name 'q' is not defined\n  2 |   r = min(q, 1)\n    |           ^\n"),
    'unbound_type': ('print(isinstance(1, nope))',
        "main.omb: NameError: name 'nope' is not defined\n  1 | print(isinstance(1, nope))\n    |                     ^\n",
        "main.omb: NameError: name 'nope' is not defined\n  2 |   print(isinstance(1, nope))\n    |                       ^\n"),
    'unbound_type_in_tuple': ('print(isinstance(1, tuple(int, Nope)))',
        "main.omb: NameError: name 'Nope' is not defined\n  1 | print(isinstance(1, tuple(int, Nope)))\n    |                                ^\n",
        "main.omb: NameError: name 'Nope' is not defined\n  2 |   print(isinstance(1, tuple(int, Nope)))\n    |                                  ^\n"),
    'int_inf': ('print(int(float("-inf")))',
        'main.omb: OverflowError: cannot convert float infinity to integer\n  1 | print(int(float("-inf")))\n    |           ^\n',
        'main.omb: OverflowError: cannot convert float infinity to integer\n  2 |   print(int(float("-inf")))\n    |             ^\n'),
}


if __name__ == "__main__":
    unittest.main()
