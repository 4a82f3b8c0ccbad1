"""Structs where they meet other values: a struct on the right of an operator, mutable field defaults,
enum patterns that read their enum's name when the arm runs, and the names errors give. Each program runs
on the VM (optimisation on and off) and on the tree-walking executor, and all three must give the value or
the error written beside it."""
import builtins
import contextlib
import gc
import io
import os
import re
import subprocess
import sys
import tempfile
import unittest

from ombrel import _engine as E
import ombrel_driver

BUILTINS = ["range", "len", "str", "list", "dict", "set", "tuple", "print", "TypeError", "NameError",
            "AttributeError", "MemoryError", "abs", "iter", "sorted", "bool", "int", "float", "round"]

M = """struct M { v = 0
  op -(self, o) => { M(self.v - o) }
  op /(self, o) => { M(self.v / o) }
  op **(self, o) => { M(self.v ** o) }
  op +(self, o) => { self.v + o }
  op *(self, o) => { self.v * o }
  op <<(self, o) => { self.v }
}
struct P { x = 0 }
m = M(10)
"""

OPERATORS = [
    # the struct on the left: its own method
    ("[(m - 1).v, (m / 2).v, (m ** 2).v]", [9, 5.0, 100]),
    # + and * with a number on the left do not depend on the order
    ("[1 + m, 3 * m]", [11, 30]),
    # the rest have no form that knows the struct is on the right
    ("1 - m", ("TypeError", "unsupported operand type(s) for -: 'int' and 'M'")),
    ("100 / m", ("TypeError", "unsupported operand type(s) for /: 'int' and 'M'")),
    ("2 ** m", ("TypeError", "unsupported operand type(s) for ** or pow(): 'int' and 'M'")),
    ("1.5 << m", ("TypeError", "unsupported operand type(s) for <<: 'float' and 'M'")),
    ("[1].[- m]", ("TypeError", "unsupported operand type(s) for -: 'int' and 'M'")),
    # + on a string is not commutative either
    ("\"s\" + m", ("TypeError", "unsupported operand type(s) for +: 'str' and 'M'")),
    # a struct with no method: the message names the struct
    ("P() + 1", ("TypeError", "unsupported operand type(s) for +: 'P' and 'int'")),
    ("P() - \"s\"", ("TypeError", "unsupported operand type(s) for -: 'P' and 'str'")),
    ("m - P()", ("TypeError", None)),
    ("P() - m", ("TypeError", "unsupported operand type(s) for -: 'P' and 'M'")),
]

DEFAULTS = [
    ("struct Bag { items = []\n tags = dict()\n seen = set() }\na = Bag()\nb = Bag()\n"
     "a.items.append(1)\na.tags[\"k\"] = 2\na.seen.add(3)\n[a.items, b.items, Bag().items, b.tags, len(b.seen)]",
     [[1], [], [], {}, 0]),
    # by keyword, and with the other fields given
    ("struct Two { n = 0\n items = [] }\na = Two(n=1)\nb = Two(2)\na.items.append(1)\n[b.items, Two(n=3).items]",
     [[], []]),
    # a value the program passes is the instance's own, not a copy
    ("struct Bag { items = [] }\nxs = [1]\nb = Bag(xs)\nxs.append(2)\nb.items", [1, 2]),
    # the copy is shallow
    ("struct Deep { items = [[0]] }\na = Deep()\na.items[0].append(1)\nDeep().items", [[0, 1]]),
]

ENUM = "enum Color { Red; Green }\nenum Shade { Red; Dark }\n"

PATTERNS = [
    # an alias of the enum matches
    ("C = Color\nf = (c) => { out = 0\n match c { C.Green => { out = 1 } _ => { out = 2 } }\n out }\n"
     "[f(Color.Green), f(Color.Red)]", [1, 2]),
    # an alias local to the function
    ("f = (c) => { K = Shade\n out = 0\n match c { K.Red => { out = 1 } _ => { out = 2 } }\n out }\n"
     "[f(Shade.Red), f(Color.Red)]", [1, 2]),
    # the name is read each time the arm runs: rebinding it changes what matches
    ("K = Color\nf = (c) => { out = 0\n match c { K.Red => { out = 1 } _ => { out = 2 } }\n out }\n"
     "r = [f(Color.Red)]\nK = Shade\nr.append(f(Color.Red))\nr.append(f(Shade.Red))\nr", [1, 2, 1]),
    ("r = []\nfor K in [Color, Shade] { match Shade.Red { K.Red => { r.append(1) } _ => { r.append(0) } } }\nr",
     [0, 1]),
    # a function reading the name while the loop calling it stores module variables and rebinds the name
    ("K = Color\nn = 0\nf = (c) => { match c { K.Red => { 1 } _ => { 2 } } }\nr = []\n"
     "for i in range(4) { n = n + 1\n if i == 2 { K = Shade }\n r.append(f(Shade.Red)) }\n[r, n]", [[2, 2, 1, 1], 4]),
    # the module's name rebound by a function after the reading function was made
    ("K = Color\ng = () => { f = (c) => { match c { K.Red => { 1 } _ => { 2 } } }\n a = f(Shade.Red)\n K = Shade\n"
     " [a, f(Shade.Red)] }\ng()", [2, 1]),
    # a misspelt enum is an error at the arm, not a silent fall-through
    ("out = 0\nmatch Color.Green { Colr.Green => { out = 1 } _ => { out = 2 } }\nout", ("NameError", None)),
    ("out = 0\nmatch Color.Green { Color.Blue => { out = 1 } _ => { out = 2 } }\nout", ("AttributeError", None)),
    # an arm that is never reached reads nothing
    ("out = 0\nmatch 5 { 5 => { out = 1 } Colr.Green => { out = 2 } }\nout", 1),
]


PROGRAM_TYPES = ("struct P { x = 0 }\nenum Color { Red; Green }\nunion U { X(v) Y }\n"
                 "p = P()\nc = Color.Red\nu = U.X(1)\nw = U.Y\n")

# What Python itself refuses for a value of a class names the program's struct or enum, not the class
# that carries it.
REFUSALS = [
    ("len(p)", ("TypeError", "object of type 'P' has no len()")),
    ("p[0]", ("TypeError", "'P' object is not subscriptable")),
    ("p[0] = 1", ("TypeError", "'P' object does not support item assignment")),
    ("for x in p { x }", ("TypeError", "'P' object is not iterable")),
    ("p()", ("TypeError", "'P' object is not callable")),
    ("p(1, k=2)", ("TypeError", "'P' object is not callable")),
    ("f = () => { p() }\nf()", ("TypeError", "'P' object is not callable")),
    ("p < P()", ("TypeError", "'<' not supported between instances of 'P' and 'P'")),
    ("sorted([P(), P(1)])", ("TypeError", "'<' not supported between instances of 'P' and 'P'")),
    ("abs(p)", ("TypeError", "bad operand type for abs(): 'P'")),
    ("1 + p", ("TypeError", "unsupported operand type(s) for +: 'int' and 'P'")),
    ("len(c)", ("TypeError", "object of type 'Color' has no len()")),
    ("c[0]", ("TypeError", "'Color' object is not subscriptable")),
    ("for x in c { x }", ("TypeError", "'Color' object is not iterable")),
    ("c()", ("TypeError", "'Color' object is not callable")),
    ("-c", ("TypeError", "bad operand type for unary -: 'Color'")),
    ("c < Color.Green", ("TypeError", "'<' not supported between instances of 'Color' and 'Color'")),
    ("c >= p", ("TypeError", "'>=' not supported between instances of 'Color' and 'P'")),
    ("p <= c", ("TypeError", "'<=' not supported between instances of 'P' and 'Color'")),
    ("p < 1", ("TypeError", "'<' not supported between instances of 'P' and 'int'")),
    ("1.5 >= p", ("TypeError", "'>=' not supported between instances of 'float' and 'P'")),
    ("p > None", ("TypeError", "'>' not supported between instances of 'P' and 'NoneType'")),
    ("c < 1", ("TypeError", "'<' not supported between instances of 'Color' and 'int'")),
    ("\"s\" > p", ("TypeError", "'>' not supported between instances of 'str' and 'P'")),
    # texts Python makes itself, from the class of the value: a struct, an enum, a union's variants
    ("int(p)", ("TypeError", "int() argument must be a string, a bytes-like object or a real number, not 'P'")),
    ("float(p)", ("TypeError", "float() argument must be a string or a real number, not 'P'")),
    ("round(p)", ("TypeError", "type P doesn't define __round__ method")),
    ("range(p)", ("TypeError", "'P' object cannot be interpreted as an integer")),
    ("[1, 2][p]", ("TypeError", "list indices must be integers or slices, not P")),
    ("sorted([p, 1])", ("TypeError", "'<' not supported between instances of 'int' and 'P'")),
    ("[p] <= [1]", ("TypeError", "'<=' not supported between instances of 'P' and 'int'")),
    ("int(c)", ("TypeError", "int() argument must be a string, a bytes-like object or a real number, not 'Color'")),
    ("round(c)", ("TypeError", "type Color doesn't define __round__ method")),
    ("[1][c]", ("TypeError", "list indices must be integers or slices, not Color")),
    ("sorted([c, 1])", ("TypeError", "'<' not supported between instances of 'int' and 'Color'")),
    ("[1] > [c]", ("TypeError", "'>' not supported between instances of 'int' and 'Color'")),
    ("float(u)", ("TypeError", "float() argument must be a string or a real number, not 'U.X'")),
    ("[u] <= [1]", ("TypeError", "'<=' not supported between instances of 'U.X' and 'int'")),
    ("range(w)", ("TypeError", "'U' object cannot be interpreted as an integer")),
    ("sorted([1, w])", ("TypeError", "'<' not supported between instances of 'U' and 'int'")),
    # an operator method's own TypeError is its own
    ("struct Q { op <(self, o) => { 1 + \"s\" } }\nQ() < 1",
     ("TypeError", "unsupported operand type(s) for +: 'int' and 'str'")),
    # every value stays true, and a scalar of a broadcast stays one
    ("[bool(p), bool(c), p != None]", [True, True, True]),
]

# A struct with methods of the protocols' names answers them.
BAG = """struct Bag { items = []
  __len__(self) => { len(self.items) }
  __getitem__(self, i) => { self.items[i] }
  __setitem__(self, i, v) => { self.items[i] = v }
  __iter__(self) => { iter(self.items) }
  op <(self, o) => { len(self.items) < len(o.items) }
}
b = Bag([1, 2, 3])
b[0] = 10
out = [len(b), b[1], b.__len__(), Bag([]) < b, Bag([]) > b]
for x in b { out.append(x) }
"""
PROTOCOLS = [
    ("out", [3, 2, 3, True, False, 10, 2, 3]),
    ("len(Bag([]))", 0),
    ("if Bag([]) { 1 } else { 2 }", 1),
]


def outcome(run):
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            return run()
    except Exception as error:
        kind, text = type(error).__name__.removeprefix("Ombrel"), str(error).split("\n", 1)[0]
        # The pipeline carries an error of the program as "Kind: message".
        if kind == "RuntimeError" and re.match(r"^\w+: ", text):
            kind, text = text.split(": ", 1)
        return (kind, text)


def executors(source):
    """(name, outcome) of the program on each executor."""
    for optimise in (False, True):
        pipeline = E.Pipeline()
        pipeline.set_optimize_override(optimise)
        yield f"vm optimise={optimise}", outcome(lambda: pipeline.execute(source))
    driver = ombrel_driver.Driver()
    driver.ctx.globals.update({name: getattr(builtins, name) for name in BUILTINS})
    yield "tree-walker", outcome(lambda: driver.run(source))


class Table(unittest.TestCase):
    def check(self, prefix, cases):
        for expr, want in cases:
            for where, got in executors(prefix + expr):
                with self.subTest(expr, where=where):
                    if isinstance(want, tuple):
                        self.assertIsInstance(got, tuple, got)
                        self.assertEqual(got[0], want[0], got)
                        if want[1] is not None:
                            self.assertEqual(got[1], want[1])
                    else:
                        self.assertEqual(got, want)

    def test_struct_on_the_right(self):
        self.check(M, OPERATORS)

    def test_operators_from_python(self):
        # The proxies follow the same rule as the programs.
        m, p = E.Pipeline().execute(M + "[m, P()]")
        self.assertEqual(1 + m, 11)
        for expr, text in [("1 - m", "for -: 'int' and 'M'"), ("2 ** m", "for ** or pow(): 'int' and 'M'"),
                           ("p + 1", "for +: 'P' and 'int'"), ("[] + p", "for +: 'list' and 'P'")]:
            with self.subTest(expr):
                with self.assertRaises(TypeError) as caught:
                    eval(expr, {}, {"m": m, "p": p})
                self.assertEqual(str(caught.exception), "unsupported operand type(s) " + text)

        class Right:
            def __radd__(self, other):
                return "radd"

        # A Python operand's own reflected method still answers.
        self.assertEqual(p + Right(), "radd")

    def test_mutable_defaults_are_per_instance(self):
        self.check("", DEFAULTS)

    def test_enum_patterns_read_the_name(self):
        self.check(ENUM, PATTERNS)

    def test_python_refusals_name_the_program_s_types(self):
        self.check(PROGRAM_TYPES, REFUSALS)

    def test_protocol_methods_answer(self):
        self.check(PROGRAM_TYPES + BAG, PROTOCOLS)

    def test_protocols_from_python(self):
        p, c, bag = E.Pipeline().execute(PROGRAM_TYPES + BAG + "[p, c, Bag([4, 5])]")
        for value, name in ((p, "P"), (c, "Color")):
            for call, text in [(len, f"object of type '{name}' has no len()"),
                               (list, f"'{name}' object is not iterable"),
                               (lambda v: v["k"], f"'{name}' object is not subscriptable"),
                               (lambda v: v.__setitem__(0, 1), f"'{name}' object does not support item assignment"),
                               (lambda v: v.__delitem__(0), f"'{name}' object doesn't support item deletion")]:
                with self.subTest(name, text=text):
                    with self.assertRaises(TypeError) as caught:
                        call(value)
                    self.assertEqual(str(caught.exception), text)
            # the class stays what it was: not callable, true, no mapping to unpack
            self.assertFalse(callable(value))
            self.assertTrue(value)
        self.assertEqual((len(bag), bag[1], list(bag)), (2, 5, [4, 5]))


class GlobalsFromPython(unittest.TestCase):
    def test_next_run_and_defined_functions_see_the_value(self):
        for optimise in (False, True):
            with self.subTest(optimise=optimise):
                p = E.Pipeline()
                p.set_optimize_override(optimise)
                p.execute("x = 1\nf = (a) => { a + x }\ng = () => { x }")
                p.set_global("x", 100)
                self.assertEqual(p.execute("[x, f(1), g()]"), [100, 101, 100])
                p.globals()["x"] = 7
                self.assertEqual(p.execute("[x, f(1), g()]"), [7, 8, 7])
                p.inject_globals({"x": 3})
                self.assertEqual(p.execute("[x, f(1)]"), [3, 4])
                # and the program's own store still wins afterwards
                self.assertEqual(p.execute("x = 5\n[x, f(1)]"), [5, 6])

    def test_proxy_outlives_its_pipeline(self):
        p = E.Pipeline()
        p.execute("y = 5\nname = \"n\"")
        proxy = p.globals()
        del p
        gc.collect()
        self.assertEqual((proxy["y"], proxy["name"]), (5, "n"))
        proxy["z"] = [1]
        self.assertEqual((proxy["z"], "z" in proxy, len(proxy) >= 3), ([1], True, True))


class Conformance(unittest.TestCase):
    def test_a_raised_struct_is_named_on_every_executor(self):
        self.check_all("struct Oops { msg = \"\" }\nraise Oops(\"bad\")", ("Oops", "bad"))

    def test_a_power_no_memory_holds_fails_at_once(self):
        for source in ("2 ** (2 ** 70)", "(-3) ** (2 ** 80)"):
            for where, got in executors(source):
                with self.subTest(source, where=where):
                    self.assertIsInstance(got, tuple)
                    self.assertIn(got[0], ("MemoryError", "MemoryLimitExceeded"))
                    self.assertRegex(got[1], r"^integer result of about \d+ bytes exceeds the memory limit$")
        # bases that stay small still work
        self.check_all("[(-1) ** (2 ** 70), 1 ** (2 ** 70), 0 ** (2 ** 70)]", [1, 1, 0])

    def check_all(self, source, want):
        for where, got in executors(source):
            with self.subTest(where=where):
                self.assertEqual(got, want)

    def test_docstrings(self):
        self.assertEqual(E.freeze.__doc__, "Serialise a value to bytes in the compact binary encoding.\n\n"
                                           "Builtin: `freeze(value) -> bytes`")
        self.assertEqual(E.thaw.__doc__.split("\n\n")[1], "Builtin: `thaw(bytes) -> value`")
        self.assertEqual(E.set_global_registry.__doc__, "Set the global registry for pickle reconstruction.")
        self.assertEqual(E.get_global_registry.__doc__, "Get the global registry for pickle reconstruction.")


class Lint(unittest.TestCase):
    def test_enum_pattern_names(self):
        source = ("enum Color { Red; Green }\nC = Color\nc = Color.Red\n"
                  "match c { Color.Red => { 1 } Colr.Green => { 2 } Color.Blue => { 3 } C.Red => { 4 } _ => { 5 } }\n")
        found = [(d.code, d.message) for d in E.lint_code(source) if d.code == "E200"]
        self.assertEqual(found, [("E200", "Name 'Colr' is not defined"), ("E200", "Name 'Color.Blue' is not defined")])


def run_file(text, **env):
    with tempfile.NamedTemporaryFile("w", suffix=".omb", delete=False, encoding="utf-8") as f:
        f.write(text)
    try:
        return subprocess.run([sys.executable, "-m", "ombrel", f.name], capture_output=True, text=True,
                              timeout=60, env={**os.environ, **env})
    finally:
        os.unlink(f.name)


class Runner(unittest.TestCase):
    def test_messages_name_the_program_s_own_things(self):
        cases = [
            (M + "print(1 - m)\n", "TypeError: unsupported operand type(s) for -: 'int' and 'M'"),
            ("f = ~~(n, recur) => { n }\nprint(f(1, 2))\n", "~~() takes 1 positional argument"),
            ("enum Color { Red }\nprint(Color.Red + 1)\n",
             "TypeError: unsupported operand type(s) for +: 'Color' and 'int'"),
            ("struct P { x = 0 }\nprint(len(P()))\n", "TypeError: object of type 'P' has no len()"),
            ("struct P { x = 0 }\nfor x in P() { print(x) }\n", "TypeError: 'P' object is not iterable"),
            ("struct P { x = 0 }\np = P()\nprint(p())\n", "TypeError: 'P' object is not callable"),
        ]
        for source, text in cases:
            for jit in ("", "jit"):
                with self.subTest(text, jit=jit):
                    proc = run_file(source, OMBREL_OPTIMIZE=jit) if jit else run_file(source)
                    self.assertEqual(proc.returncode, 1)
                    self.assertIn(text, proc.stderr)
                    for internal in ("OmbrelStruct", "OmbrelEnumVariant", "NDVmDecl"):
                        self.assertNotIn(internal, proc.stderr)

    def test_python_s_own_texts_name_the_program_s_types(self):
        head = PROGRAM_TYPES  # seven lines: the failing line is the eighth, the caret under the column given
        cases = [
            ("print(int(p))", "int() argument must be a string, a bytes-like object or a real number, not 'P'", 10),
            ("print([1, 2][p])", "list indices must be integers or slices, not P", 13),
            ("print(sorted([p, 1]))", "'<' not supported between instances of 'int' and 'P'", 14),
            ("print(round(c))", "type Color doesn't define __round__ method", 12),
            ("print(range(w))", "'U' object cannot be interpreted as an integer", 12),
            ("print([u] <= [1])", "'<=' not supported between instances of 'U.X' and 'int'", 13),
        ]
        for line, text, caret in cases:
            want = f"t.omb: TypeError: {text}\n  8 | {line}\n    | {' ' * caret}^\n"
            for jit in ("", "jit"):
                with self.subTest(line, jit=jit), tempfile.TemporaryDirectory() as tmp:
                    path = os.path.join(tmp, "t.omb")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(head + line + "\n")
                    env = {k: v for k, v in os.environ.items() if k != "OMBREL_OPTIMIZE"}
                    if jit:
                        env["OMBREL_OPTIMIZE"] = jit
                    proc = subprocess.run([sys.executable, "-m", "ombrel", "t.omb"], capture_output=True, text=True,
                                          timeout=60, env=env, cwd=tmp)
                    self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (1, "", want))

    def test_caret_under_characters(self):
        # a runtime error and a syntax error, each after non-ASCII text on its line
        for source, token in (("s = \"\u00e9\u00e9\u00e9\u00e9\" + nope\n", "nope"),
                              ("s = \"\u00e9\u00e9\u00e9\u00e9\" )\n", ")")):
            with self.subTest(token):
                proc = run_file(source)
                self.assertNotEqual(proc.returncode, 0)
                lines = proc.stderr.splitlines()
                source_line = next(i for i, l in enumerate(lines) if token in l and " | " in l)
                caret = lines[source_line + 1]
                self.assertEqual(caret.index("^"), lines[source_line].rindex(token))


if __name__ == "__main__":
    unittest.main()
