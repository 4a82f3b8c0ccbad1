"""Strings grown where they are held, builtins read through the code's
cache and called in place, module attributes read from the namespace's own
table and frames kept for deep recursion: each answers as the written code
does."""
import unittest

import ombrel._engine as engine
from runner_util import run_file


class MarkedRight(str):
    """A str subclass whose `__radd__` shows that it ran."""

    def __radd__(self, other):
        return other + "<" + str(self)


class StringGrowthTest(unittest.TestCase):
    def test_stored_back_strings_keep_the_written_results(self):
        # `s = s + ...` stored back into `s` grows the string in place only
        # when nothing else sees it: every other holder keeps the old text.
        cases = [
            # two parts, a call on the right
            ('f = (n) => {\n s = ""\n for i in range(n) { s = s + str(i % 10) }\n s }\nf(12)', "012345678901"),
            # a list, another name and a closure hold earlier strings
            ('f = () => {\n s = "ab" * 2\n ys = []\n for i in range(3) { ys.append(s)\n s = s + str(i) }\n'
             ' [s, ys] }\nf()', ["abab012", ["abab", "abab0", "abab01"]]),
            ('f = () => {\n s = "ab" * 2\n t = s\n s = s + str(1)\n [s, t] }\nf()', ["abab1", "abab"]),
            ('f = () => {\n s = "ab" * 2\n h = () => { s }\n s = s + str(1)\n [s, h()] }\nf()', ["abab1", "abab"]),
            # a closure's target
            ('f = () => {\n s = "ab" * 2\n g = () => { s = s + "c" }\n g()\n g()\n s }\nf()', "ababcc"),
            # later parts from other locals and constants; `s` read again
            ('f = (xs) => {\n s = ""\n sep = ","\n for x in xs { s = s + x + sep + "." }\n s }\nf(["a", "b"])',
             "a,.b,."),
            ('f = () => {\n s = "xy" * 2\n s = s + "-" + s\n s = s + s\n s }\nf()', "xyxy-xyxyxyxy-xyxy"),
            # a subclass on the right, a later part that fails
            ('f = (x) => {\n s = "ab" * 2\n s = s + x\n s }\nf(S("p"))', "abab<p"),
            ('f = () => {\n s = "ab" * 2\n try { s = s + "a" + 5 } except { _ => { s = s + "!" } }\n s }\nf()',
             "abab!"),
            # wider parts and non-ASCII strings
            ('f = () => {\n s = "\u00e9" * 2\n s = s + str(1)\n t = "ab" * 2\n t = t + "\u20ac"\n u = "ab" * 2\n'
             ' u = u + "\u00e9"\n [s, t, u] }\nf()', ["\u00e9\u00e91", "abab\u20ac", "abab\u00e9"]),
            # module variables: a function reads the global meanwhile, an
            # alias and a list keep the old text, a function grows it too
            ('s = "m" * 2\nseen = []\npeek = () => { seen.append(s) }\nfor i in range(3) { s = s + str(i)\n peek() }\n'
             'alias = s\ns = s + "!"\n[s, alias, seen]', ["mm012!", "mm012", ["mm0", "mm01", "mm012"]]),
            ('s = "m" * 2\nbump = () => { s = s + "f" }\nfor i in range(2) { s = s + str(i)\n bump() }\ns', "mm0f1f"),
            ('s = "m" * 2\nxs = [s]\nfor i in range(2) { s = s + str(i) + "." }\n[s, xs]', ["mm0.1.", ["mm"]]),
            # a closure's variable written by the closure, its maker running
            # or gone; a list, another name and a later closure keep the old
            # text; two levels up; a later part; a lambda's value
            ('f = (n) => {\n s = ""\n add = (x) => { s = s + x }\n for i in range(n) { add(str(i % 10)) }\n s }\nf(12)',
             "012345678901"),
            ('f = () => {\n s = "ab" * 2\n ys = []\n add = (x) => { s = s + x }\n for i in range(3) { ys.append(s)\n'
             ' add(str(i)) }\n [s, ys] }\nf()', ["abab012", ["abab", "abab0", "abab01"]]),
            ('f = () => {\n s = "ab" * 2\n add = (x) => { s = s + x }\n t = s\n add("1")\n peek = () => { s }\n'
             ' u = peek()\n add("2")\n [s, t, u, peek()] }\nf()', ["abab12", "abab", "abab1", "abab1"]),
            ('make = () => {\n s = "ab" * 2\n add = (x) => { s = s + x\n s }\n get = () => { s }\n [add, get] }\n'
             'pair = make()\nkept = []\nfor i in range(3) { kept.append(pair[0](str(i))) }\n[kept, pair[1]()]',
             [["abab0", "abab01", "abab012"], "abab"]),
            ('f = () => {\n s = "ab" * 2\n inner = () => {\n  add = (x) => { s = s + x + "." }\n  add("a")\n'
             '  add("b") }\n inner()\n s }\nf()', "ababa.b."),
            ('f = (x) => {\n s = "ab" * 2\n add = (y) => { s = s + y }\n add(x)\n add("!")\n s }\nf(S("p"))',
             "abab<p!"),
            ('f = () => {\n s = "\u00e9" * 2\n add = (y) => { s = s + y }\n add("a")\n add("\u20ac")\n s }\nf()',
             "\u00e9\u00e9a\u20ac"),
            ('s = "m" * 2\nadd = (x) => { s = s + x }\nfor i in range(3) { add(str(i)) }\ns', "mm012"),
        ]
        for source, expected in cases:
            with self.subTest(source):
                # A fresh run each: a module variable `s` of one case is
                # what another case's functions would read.
                p = engine.Pipeline()
                p.set_global("S", MarkedRight)
                self.assertEqual(p.execute(source), expected)

    def test_runner_output_jit_on_and_off(self):
        source = ('s = ""\nfor i in range(30000) { s = s + str(i % 10) }\nbuild = (n) => {\n t = ""\n'
                  ' for i in range(n) { t = t + str(i % 7) + "," }\n t }\nu = build(20000)\n'
                  'gather = (n) => {\n g = ""\n add = (x) => { g = g + x }\n for i in range(n) { add(str(i % 3)) }\n'
                  ' g }\nw = gather(20000)\nprint(len(s), s[-12:], len(u), u[-6:], len(w), w[-4:])\n')
        want = (0, "30000 890123456789 40000 5,6,0, 20000 1201\n", "")
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(source, jit=jit), want)


class BuiltinCallTest(unittest.TestCase):
    # Builtin names read through the code's cache and builtins called in
    # place answer as the general lookup and call do.
    def test_values_rebindings_and_shadows(self):
        cases = [
            ('f = (x) => { str(x) + str(len(str(x))) }\nprint(f(12), f(-3.5), f(None))\n'
             'print(abs(-4), min(3, 1, 2), max(2, 9), round(2.675, 2), int("7"), float("1.5"))\n'
             't = 0\nfor i in range(5) { t = t + len(str(i * 37)) + abs(3 - i) + min(i, 2) }\nprint(t)\n'
             'g = (n) => {\n  t = 0\n  for i in range(n) { t = t + len(str(i * 37)) + abs(3 - i) + min(i, 2) }\n'
             '  t\n}\nprint(g(5))\n', "122 -3.54 None4\n4 1 9 2.67 7 1.5\n25\n25\n"),
            # rebound at module level after the first call, and before it
            ('f = (x) => { str(x) }\nprint(f(1))\nstr = (x) => { "s" + repr(x) }\nprint(f(2))\nprint(str(3))\n',
             "1\ns2\ns3\n"),
            ('str = (x) => { "early" }\nf = (x) => { str(x) }\nprint(f(1), str(2))\n', "early early\n"),
            # rebound inside a module-level loop that reads it
            ('out = []\nfor i in range(4) {\n  out.append(str(i))\n  if i == 1 { str = (x) => { "#" } }\n}\nprint(out)\n',
             "['0', '1', '#', '#']\n"),
            # a function rebinding the global while a loop in another reads it
            ('loop = (n) => {\n  out = []\n  for i in range(n) {\n    out.append(str(i))\n    if i == 1 { swap() }\n  }\n'
             '  out\n}\nswap = () => {\n  old = str\n  str = (x) => { "#" + old(x) }\n}\nprint(loop(4))\n'
             'for i in range(2) { print(str(i)) }\n', "['0', '1', '#2', '#3']\n#0\n#1\n"),
            # a builtin's name bound by a module-level loop's body, read by a
            # function before and after each pass's store
            ('f = () => { str(7) }\nfor i in range(3) {\n  print(f())\n  str = (x) => { "b" + repr(i) }\n'
             '  print(f())\n}\nprint(f())\n', "7\nb0\nb0\nb1\nb1\nb2\nb2\n"),
            # a function's own variable of the name leaves the builtin alone
            ('f = (x) => { abs(x) }\nprint(f(-2))\ng = () => { abs = (x) => { 100 }\n abs(1) }\nprint(g(), f(-2))\n',
             "2\n100 2\n"),
            # shadowed by parameters and by an enclosing function's variable
            ('h = (min) => { min(3, 4) }\nprint(h(max), min(3, 4))\nk = (str, x) => { str(x) }\n'
             'print(k(repr, "q"), str("q"))\nmk = () => {\n  len = (x) => { -1 }\n'
             '  inner = () => { [len([1, 2]), str(5)] }\n  inner()\n}\nprint(mk(), len([1, 2]))\n',
             "4 3\n'q' q\n[-1, '5'] 2\n"),
            # keyword arguments, many arguments, types and struct arguments
            ('print(1, 2, sep="-")\nprint(sorted([3, 1, 2], reverse=True), int("ff", base=16))\n'
             'f = (xs) => { sorted(xs, key=(x) => { -x }) }\nprint(f([1, 3, 2]))\n'
             'print(max([1, 2], default=0), min([], default=5))\n', "1-2\n[3, 2, 1] 255\n[3, 2, 1]\n2 5\n"),
            ('struct P { x = 1 }\nf = (p) => { str(p) }\n'
             'print(f(P(3)).startswith("P"), bool(P(1)), int(2.9), float(3), list(range(3)), tuple([1]), dict(a=1))\n',
             "True True 2 3.0 [range(0, 3)] ([1],) {'a': 1}\n"),
            ('sq = (x) => { str(x * x) }\nprint(~>([1, 2, 3], sq))\nprint([1, 2, 3].[~> sq])\n',
             "['1', '4', '9']\n['1', '4', '9']\n"),
        ]
        for source, out in cases:
            for jit in (False, True):
                with self.subTest(source, jit=jit):
                    self.assertEqual(run_file(source, jit=jit), (0, out, ""))

    def test_builtins_on_computed_arguments(self):
        # `min(xs[i] + 1, ...)`: the call answers from the words its
        # arguments leave, or runs as written (big integers, objects, mixed
        # numbers), in a function and a module-level loop; a callee rebound
        # while its arguments run is still the one called.
        cases = [
            ('xs = [3, 1, 4]\n'
             'ys = [2.5, -0.0, 7.0]\n'
             'big = 2 ** 70\n'
             'nan = float("nan")\n'
             's = "ab"\n'
             'f = (i) => {\n'
             '  [min(xs[i] + 1, xs[i - 1] * 2, 9), max(xs[i] - 1, 0), min(ys[i] * 1, ys[i - 1]),\n'
             '   max(ys[i] * 1.0, xs[i] + 0), min(xs[i] + big, 5), max(xs[i] + big, 5), abs(xs[i] - 10),\n'
             '   abs(ys[i] - 10), len(s + s), len(xs + xs), isinstance(xs[i] + 1, int), isinstance(s + "c", str),\n'
             '   isinstance(ys[i] + 1, int), int(ys[i] + 0.5), float(xs[i] + 1), bool(xs[i] - xs[i]), sum(xs + [i]),\n'
             '   min(s + "z", "b" + s), max([xs[i] + 1, 2]), min(xs[i] * 1.5, xs[i] + 1), min(nan * 1, 1.0),\n'
             '   min(1.0, nan * 1), max(-0.0 * 1, 0.0), min(0.0, -0.0 * 1), min(1, 1.0 * 1), max(xs[i] * 1.0, xs[i])]\n'
             '}\n'
             'print(f(1))\n'
             'print(f(2))\n'
             'out = []\n'
             'for i in range(3) { out.append(min(xs[i] + 1, xs[i - 1] - 1, i)) }\n'
             'print(out)\n',
             "[2, 0, -0.0, 1, 5, 1180591620717411303425, 9, 10.0, 4, 6, True, True, False, 0, 2.0, False, 9, 'abz', 2, "
             "1.5, nan, 1.0, -0.0, 0.0, 1, 1.0]\n"
             "[2, 3, -0.0, 7.0, 5, 1180591620717411303428, 6, 3.0, 4, 6, True, True, False, 7, 5.0, False, 10, 'abz', 5, "
             "5, nan, 1.0, -0.0, 0.0, 1, 4.0]\n[0, 1, 0]\n"),
            ('swap = () => {\n'
             '  old = min\n'
             '  min = (a, b) => { "user " + str(old(a, b)) }\n'
             '  0\n'
             '}\n'
             'h = (x) => { min(x + 1, swap() + 5) }\n'
             'print(h(1), h(1), min(1 + 0, 2))\n', "2 user 2 user user 1\n"),
        ]
        for source, out in cases:
            for jit in (False, True):
                with self.subTest(source, jit=jit):
                    self.assertEqual(run_file(source, jit=jit), (0, out, ""))

    def test_errors_keep_their_texts_and_lines(self):
        cases = [
            ('f = (s) => {\n  t = 0\n  for c in s { t = t + int(c) }\n  t\n}\nprint(f("123"))\nprint(f("12x"))\n',
             "6\n", "main.omb: ValueError: invalid literal for int() with base 10: 'x'\n"
                     "  3 |   for c in s { t = t + int(c) }\n    |                            ^\n"),
            ('print(abs(-1))\nprint(abs("a"))\n', "1\n",
             "main.omb: TypeError: bad operand type for abs(): 'str'\n  2 | print(abs(\"a\"))\n    |       ^\n"),
            ('g = (a, b) => { min(a, b) }\nprint(g(1, 2))\nprint(g(1, "x"))\n', "1\n",
             "main.omb: TypeError: '<' not supported between instances of 'str' and 'int'\n"
             "  1 | g = (a, b) => { min(a, b) }\n    |                        ^\n"),
            ('f = () => { len(5) }\nprint(f())\n', "",
             "main.omb: TypeError: object of type 'int' has no len()\n  1 | f = () => { len(5) }\n"
             "    |             ^\n"),
            ('xs = [1, 2]\nprint(len(xs))\nprint(nosuch(xs))\n', "2\n",
             "main.omb: NameError: name 'nosuch' is not defined\n  3 | print(nosuch(xs))\n    |       ^\n"),
            # the same builtins on computed arguments
            ('f = (xs) => { min(xs[0] + 1) }\nprint(f([1]))\n', "",
             "main.omb: TypeError: 'int' object is not iterable\n  1 | f = (xs) => { min(xs[0] + 1) }\n"
             "    |                   ^\n"),
            ('xs = [1, 2]\nprint(len(xs[0] + 1))\n', "",
             "main.omb: TypeError: object of type 'int' has no len()\n  2 | print(len(xs[0] + 1))\n    |           ^\n"),
            ('g = (s) => { abs(s + "x") }\nprint(g("a"))\n', "",
             "main.omb: TypeError: bad operand type for abs(): 'str'\n  1 | g = (s) => { abs(s + \"x\") }\n"
             "    |                  ^\n"),
            ('g = (a, b) => { max(a + 0, b + "") }\nprint(g(1, "x"))\n', "",
             "main.omb: TypeError: '>' not supported between instances of 'str' and 'int'\n"
             "  1 | g = (a, b) => { max(a + 0, b + \"\") }\n    |                            ^\n"),
            ('print(str(1, 2, 3, 4, 5, 6, 7, 8, 9))\n', "",
             "main.omb: TypeError: str expected at most 3 arguments, got 9\n"
             "  1 | print(str(1, 2, 3, 4, 5, 6, 7, 8, 9))\n    |       ^\n"),
        ]
        for source, out, err in cases:
            for jit in (False, True):
                with self.subTest(source, jit=jit):
                    self.assertEqual(run_file(source, jit=jit), (1, out, err))

    def test_builtins_changed_from_python(self):
        # Between runs and while a loop runs; the cached word keeps its
        # object alive, so a new object in the freed slot is never taken
        # for the old one.
        p = engine.Pipeline()
        view = p.globals()
        p.set_global("rebind", lambda: view.__setitem__("abs", lambda x: "py"))
        self.assertEqual(p.execute("f = (x) => { abs(x) }\nout = []\nfor i in range(3) {\n out.append(f(-1))\n"
                                   " out.append(abs(-2))\n if i == 0 { rebind() }\n}\nout"),
                         [1, 2, "py", "py", "py", "py"])
        p.set_global("abs", lambda x: "again")
        self.assertEqual(p.execute("[f(-1), abs(-1)]"), ["again", "again"])
        for k in range(3):
            p.set_global("abs", lambda x, k=k: k)
            self.assertEqual(p.execute("[f(-1), abs(-1)]"), [k, k])
        p.set_global("rebind", None)


class ModuleAttributeTest(unittest.TestCase):
    def test_reads_follow_the_namespace_read(self):
        # One read site sees several namespaces in turn; a source module's
        # attributes change and grow after the first read.
        source = ('math = import("math")\ncmath = import("cmath")\nm = import("mod")\n'
                  'root = (ns) => { ns.sqrt(4.0) }\nfor ns in [math, cmath, math] { print(root(ns)) }\n'
                  'get = () => { m.v }\nprint(get())\nm.v = 7\nprint(get())\nm.w = 3\nprint(m.w)\n'
                  'total = 0.0\nfor i in range(3) { total = total + math.sqrt(i * i) + math.pi }\nprint(total)\n')
        want = (0, "2.0\n(2+0j)\n2.0\n1\n7\n3\n12.42477796076938\n", "")
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(source, {"mod.omb": "v = 1\n"}, jit=jit), want)

    def test_missing_and_read_only_attributes(self):
        status, out, err = run_file('math = import("math")\nprint(math.sqrt(4.0))\nprint(math.sqr(2.0))\n')
        self.assertEqual((status, out), (1, "2.0\n"))
        self.assertTrue(err.startswith("main.omb: AttributeError: Module 'math' has no attribute 'sqr'. "
                                       "Did you mean 'sqrt'?"), err)
        # The namespace cannot be written, so what a read kept stays right.
        status, out, err = run_file('math = import("math")\nprint(math.pi > 3)\nmath.pi = 3\n')
        self.assertEqual((status, out), (1, "True\n"))
        self.assertEqual(err, "main.omb: AttributeError: Module 'math' attribute 'pi' is read-only\n"
                              "  3 | math.pi = 3\n    | ^\n")

    def test_module_functions_called_with_the_written_results_and_errors(self):
        head = 'math = import("math")\nstruct P { x = 1 }\n'
        cases = [
            ('total = 0.0\nfor i in range(4) { total = total + math.sqrt(i) + math.fsum([i, 0.5]) }\n'
             'print(total, math.floor(2.5), math.gcd(12, 18), math.hypot(3, 4))\n',
             (0, "12.146264369941973 2 6 5.0\n", "")),
            ("print(math.sqrt(4))\nprint(math.sqrt(-1))\n",
             (1, "2.0\n", "main.omb: ValueError: math domain error\n  4 | print(math.sqrt(-1))\n    |       ^\n")),
            # calls a site repeats, with results of other kinds and an error after answers
            ('out = []\nfor x in [2.5, 4, 9.0] { out.append(math.floor(x))\n out.append(math.sqrt(x)) }\nprint(out)\n',
             (0, "[2, 1.5811388300841898, 4, 2.0, 9, 3.0]\n", "")),
            ('for x in [4.0, -1.5] { print(math.sqrt(x)) }\n',
             (1, "2.0\n", "main.omb: ValueError: math domain error\n"
                          "  3 | for x in [4.0, -1.5] { print(math.sqrt(x)) }\n    |                                        ^\n")),
            ("print(math.sqrt(P(2)))\n",
             (1, "", "main.omb: TypeError: must be real number, not P\n"
                     "  3 | print(math.sqrt(P(2)))\n    |                 ^\n")),
        ]
        for source, want in cases:
            for jit in (False, True):
                with self.subTest(source, jit=jit):
                    self.assertEqual(run_file(head + source, jit=jit), want)

    def test_type_attributes_answer_before_the_table(self):
        ns = engine.ModuleNamespace("m")
        self.assertIs(ns.__class__, engine.ModuleNamespace)
        self.assertEqual(ns.__dir__(), [])
        for name in ("missing", "__missing__"):
            with self.subTest(name), self.assertRaises(AttributeError) as cm:
                getattr(ns, name)
            self.assertEqual(str(cm.exception), f"Module 'm' has no attribute '{name}'")


class DeepRecursionTest(unittest.TestCase):
    def test_frames_kept_between_deep_recursions(self):
        # Deep recursions again and again, one unwound by an error midway,
        # and a run on the same pipeline afterwards.
        p = engine.Pipeline()
        got = p.execute('down = (n) => {\n if n == 0 { return 0 }\n 1 + down(n - 1) }\n'
                        'boom = (n) => {\n if n == 0 { return 1 / 0 }\n 1 + boom(n - 1) }\n'
                        'total = 0\nfor r in range(3) { total = total + down(20000) }\n'
                        'caught = 0\ntry { boom(15000) } except { _ => { caught = 1 } }\n'
                        '[total, caught, down(17000)]')
        self.assertEqual(got, [60000, 1, 17000])
        self.assertEqual(p.execute("down(30000) + down(5)"), 30005)

    # Recursions whose first descent builds frames past the pooled ones, in
    # each way a call enters a frame: a self call of one parameter and of
    # two, calls between two functions, a method calling itself, locals and
    # an operand stack wider than a frame holds in place, and a closure
    # writing a variable of a frame deep down while that frame runs.
    SHAPES = """down = (n) => {
  if n == 0 { return 0 }
  1 + down(n - 1)
}
count = (n, acc) => {
  if n == 0 { return acc }
  r = count(n - 1, acc + 1)
  r
}
ping = (n) => { if n == 0 { return 0 }
  1 + pong(n - 1) }
pong = (n) => { if n == 0 { return 0 }
  1 + ping(n - 1) }
wide = (n) => {
  a = n + 1
  b = a + 1
  c = b + 1
  d = c + 1
  e = d + 1
  f = e + 1
  g = f + 1
  h = g + 1
  i = h + 1
  j = i + 1
  if n == 0 { return 0 }
  xs = [a, b, c, d, e, f, g, h, i, j, a, b, c, d, e, f, g, h, i, j, a, b, c, d, e, f, g, h, i, j, a, b, c, d, e, f, g, h, i, j]
  len(xs) - 40 + j - a - 8 + wide(n - 1)
}
struct Walker {
  steps = 0
  walk(self, n) => {
    if n == 0 { return self.steps }
    self.steps = self.steps + 1
    self.walk(n - 1)
    self.steps
  }
}
outer = (n) => {
  seen = 0
  bump = () => { seen = seen + 1 }
  inner = (k) => {
    if k == 0 { bump()
      return seen }
    1 + inner(k - 1)
  }
  depth = inner(n)
  [depth, seen]
}
"""

    def test_first_descents_in_every_call_shape(self):
        source = self.SHAPES + ("print(down(30000), down(30000), count(25000, 0), ping(20001), wide(20000))\n"
                                "print(Walker().walk(20000), outer(20000), outer(70))\n")
        want = (0, "30000 30000 25000 20001 20000\n20000 [20000, 1] [70, 1]\n", "")
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(source, jit=jit), want)

    def test_threads_descend_on_their_own_frames(self):
        source = ('pragma("nd_mode", "thread")\n' + self.SHAPES +
                  "print([3000, 9000, 500, 20000, 7000, 64, 65].[~> (x) => { down(x) + wide(x) }])\n")
        want = (0, "[6000, 18000, 1000, 40000, 14000, 128, 130]\n", "")
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(source, jit=jit), want)

    # Levels that each need a frame's rarely used parts (a handler and its
    # caught exception, a finally, a match's bindings, a struct operator's
    # call, super's context), run twice so that the second descent finds the
    # frames the first left, then a plain recursion on those same frames.
    RARE_PARTS = """seen = []
fin = (n) => {
  try {
    if n == 0 { raise ValueError("bottom") }
    return fin(n - 1) + 1
  } except { e: ValueError => { return 0 } } finally { seen.append(n) }
}
pick = (n) => {
  match n {
    0 => { 0 }
    k if k > 0 => { 1 + pick(k - 1) }
  }
}
struct Acc {
  v = 0
  op +(self, k) => {
    if k == 0 { return Acc(self.v) }
    r = self + (k - 1)
    Acc(r.v + 1)
  }
}
struct Base {
  count(self, n) => { n }
}
struct Kid extends(Base) {
  count(self, n) => {
    if n == 0 { return super().count(0) }
    1 + self.count(n - 1)
  }
}
down = (n) => {
  if n == 0 { return 0 }
  1 + down(n - 1)
}
for r in range(2) {
  print(fin(20000), len(seen), pick(20000), (Acc(0) + 20000).v, Kid().count(20000), down(30000))
}
"""

    def test_levels_using_rare_frame_parts(self):
        want = (0, "20000 20001 20000 20000 20000 30000\n20000 40002 20000 20000 20000 30000\n", "")
        # An error passing every level's finally on its way out, shown
        # where it arose.
        unwound = ("seen = []\ndeep = (n) => {\n  try {\n    if n == 0 { return 1 / n }\n"
                   "    return deep(n - 1) + 1\n  } finally { seen.append(n) }\n}\nprint(deep(20000))\n")
        unwound_want = (1, "", "main.omb: ZeroDivisionError: division by zero\n"
                               "  4 |     if n == 0 { return 1 / n }\n    |                            ^\n")
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(self.RARE_PARTS, jit=jit), want)
                self.assertEqual(run_file(unwound, jit=jit), unwound_want)

    def test_error_at_the_bottom_of_a_first_descent(self):
        source = "down = (n) => {\n  if n == 0 { return 1 / n }\n  1 + down(n - 1)\n}\nprint(down(20000))\n"
        want = (1, "", "main.omb: ZeroDivisionError: division by zero\n"
                       "  2 |   if n == 0 { return 1 / n }\n    |                          ^\n")
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(source, jit=jit), want)
        # Every level's call-stack entry, written for frames the descent built.
        p = engine.Pipeline()
        with self.assertRaisesRegex(RuntimeError, "^ZeroDivisionError"):
            p.execute(source.replace("print(down(20000))", "down(20000)"))
        stack = p.get_last_error_context()["call_stack"]
        self.assertEqual((len(stack), stack[0], set(stack[1:])), (20001, ("down", 65), {("down", 56)}))
        # The frames the error left serve the next descent.
        self.assertEqual(p.execute("up = (n) => {\n if n == 0 { return 0 }\n 1 + up(n - 1) }\nup(25000)"), 25000)


if __name__ == "__main__":
    unittest.main()
