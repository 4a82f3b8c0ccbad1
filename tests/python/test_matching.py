"""Pattern matching, ND operations, and whole programs through the driver."""
import sys
import unittest

from ombrel import nodes
from ombrel._engine import (Op, PatternEnum, PatternLiteral, PatternOr, PatternStruct, PatternTuple, PatternVar,
                            PatternWildcard, Ref, Registry)
from ombrel.exc import OmbrelRuntimeError, OmbrelTypeError
from ombrel.nd import NDScheduler, NDTopos
from ombrel.semantic.opcode import OpCode as O

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from ombrel_driver import Context, run  # noqa: E402


class Base(unittest.TestCase):
    def setUp(self):
        self.ctx = Context()
        self.r = Registry(self.ctx)

    def m(self, pattern, value):
        return self.r._match_pattern(pattern, value)


class MatchPatternTest(Base):
    def test_patterns(self):
        cases = [
            (PatternWildcard(), 5, {}),
            (PatternVar("x"), 5, {"x": 5}),
            (PatternLiteral(1), 1.0, {}),
            (PatternLiteral(1), 2, None),
            (PatternLiteral(Op(O.ADD, (1, 1))), 2, {}),
            (PatternOr([PatternVar("a"), PatternLiteral(1)]), 9, {"a": 9}),
            (PatternOr([]), 1, None),
            (PatternTuple((PatternVar("a"), PatternVar("b"))), [1, 2], {"a": 1, "b": 2}),
            (PatternTuple((PatternVar("a"), PatternVar("b"))), [1, 2, 3], None),
            (PatternTuple((PatternVar("a"), PatternVar("b"))), 5, None),
            (PatternTuple((PatternVar("a"), ("*", "rest"), PatternVar("b"))), (1, 2, 3, 4),
             {"a": 1, "b": 4, "rest": [2, 3]}),
            (PatternTuple((PatternVar("a"), ("*", "rest"), PatternVar("b"))), (1, 2), {"a": 1, "b": 2, "rest": []}),
            (PatternTuple((PatternVar("a"), ("*", "rest"), PatternVar("b"))), (1,), None),
            (PatternTuple((("*", "rest"),)), (), {"rest": []}),
            (PatternTuple((("*", "a"), ("*", "b"))), (1, 2), None),
            (PatternTuple((PatternVar("a"), PatternVar("a"))), (1, 2), {"a": 2}),
        ]
        for pattern, value, expected in cases:
            with self.subTest(pattern=pattern, value=value):
                self.assertEqual(self.m(pattern, value), expected)
        for bad, name in ((3, "int"), (PatternTuple(((7, "x"),)), "tuple")):
            with self.assertRaises(RuntimeError) as cm:
                self.m(bad, (1,))
            self.assertEqual(str(cm.exception), f"Unknown pattern type: {name}")

    def test_struct_and_enum_by_name(self):
        Point = type("Point", (), {})
        p = Point()
        p.x, p.y = 1, 2
        self.assertEqual(self.m(PatternStruct("Point", ["x", "y"]), p), {"x": 1, "y": 2})
        self.assertIsNone(self.m(PatternStruct("Other", ["x"]), p))
        del p.y
        self.assertIsNone(self.m(PatternStruct("Point", ["x", "y"]), p))
        Some = type("Option.Some", (), {"value": 3})
        self.assertEqual(self.m(PatternStruct("Option", ["value"], "Some"), Some()), {"value": 3})

        class Color:
            Red = "red"
        self.ctx.globals["Color"] = Color
        self.assertEqual(self.m(PatternEnum("Color", "Red"), "red"), {})
        self.assertIsNone(self.m(PatternEnum("Color", "Red"), "blue"))
        # The enum's name is read when the arm runs: an unbound one is an error, not a miss.
        with self.assertRaises(NameError):
            self.m(PatternEnum("Nope", "Red"), "red")
        with self.assertRaises(AttributeError):
            self.m(PatternEnum("Color", "Green"), "red")

    def test_match_statement(self):
        cases = [(PatternWildcard(), None, "body")]
        self.assertEqual(self.r.exec_stmt(Op(O.OP_MATCH, (1, cases))), "body")
        self.assertEqual(self.ctx.result, "body")
        self.ctx.locals.set("n", "outer")
        guarded = [(PatternVar("n"), Op(O.GT, (Ref("n"), 5)), "big"), (PatternVar("k"), None, Ref("n"))]
        self.assertEqual(self.r.exec_stmt(Op(O.OP_MATCH, (3, guarded))), "outer")
        self.assertEqual(self.ctx.locals.depth(), 1)
        self.assertEqual(self.ctx.locals.get("k"), 3)
        with self.assertRaises(OmbrelRuntimeError) as cm:
            self.r.exec_stmt(Op(O.OP_MATCH, (1, [(PatternLiteral(2), None, 0)])))
        self.assertEqual(str(cm.exception), "No matching pattern")
        with self.assertRaises(TypeError) as cm:
            self.r.exec_stmt(Op(O.OP_MATCH, (1, [(PatternWildcard(), None)])))
        self.assertEqual(str(cm.exception), "Each case must be a (pattern, guard, body) tuple")
        failing_guard = [(PatternVar("g"), Ref("nope"), 1)]
        with self.assertRaises(NameError):
            self.r.exec_stmt(Op(O.OP_MATCH, (1, failing_guard)))
        self.assertEqual(self.ctx.locals.depth(), 1)
        self.assertFalse(self.ctx.locals.contains("g"))


class NDTest(Base):
    def test_forms(self):
        f = lambda v, recur: v
        decl = self.r.exec_stmt(Op(O.ND_RECURSION, (f, None)))
        self.assertEqual(repr(decl), "NDDeclaration(~~)")
        self.assertIs(self.r.exec_stmt(Op(O.ND_RECURSION, (None, None))), NDTopos.instance())
        self.assertIs(self.r.exec_stmt(Op(O.ND_MAP, (f, None))), f)
        double = lambda x: 2 * x
        self.assertEqual(self.r.exec_stmt(Op(O.ND_MAP, ([1, 2, 3], double))), [2, 4, 6])
        self.assertEqual(self.r.exec_stmt(Op(O.ND_MAP, ((1, 2, 3), double))), (2, 4, 6))
        self.assertEqual(self.r.exec_stmt(Op(O.ND_MAP, ("abc", double))), "abcabc")
        self.assertEqual(self.r.execute_nd_map_py({1: 0, 2: 0}, double), [2, 4])
        fact = lambda n, recur: 1 if n <= 1 else n * recur(n - 1)
        self.assertEqual(self.r.exec_stmt(Op(O.ND_RECURSION, (5, fact))), 120)
        self.assertIsInstance(self.ctx.nd_scheduler, NDScheduler)
        sched = self.ctx.nd_scheduler
        self.assertEqual(self.r.execute_nd_recursion_py(4, fact), 24)
        self.assertIs(self.ctx.nd_scheduler, sched)
        self.assertEqual(decl(3), 3)

    def test_arity(self):
        class Fn:
            params = ["x"]

            def __call__(self, *a):
                return a
        with self.assertRaises(OmbrelTypeError) as cm:
            self.r.exec_stmt(Op(O.ND_RECURSION, (10, Fn())))
        self.assertEqual(str(cm.exception), "~~ expects a function with 2 parameters (value, recur), got 1")
        two = Fn()
        two.params = ["a", "b"]
        with self.assertRaises(OmbrelTypeError) as cm:
            self.r.exec_stmt(Op(O.ND_MAP, ([1], two)))
        self.assertEqual(str(cm.exception), "~> expects a function with 1 parameters (value), got 2")
        self.assertEqual(self.r.exec_stmt(Op(O.ND_MAP, ([-1], abs))), [1])


class TypesTest(Base):
    def test_enum_union_and_type_names(self):
        self.r.exec_stmt(Op(O.ENUM_DEF, ("Color", ("Red", "Green"))))
        color = self.ctx.globals["Color"]
        self.r.exec_stmt(Op(O.UNION_DEF, ("U", ["T"], [("Some", [("value", "T")]), ("Empty", [])])))
        self.assertIn("U", self.ctx.globals)
        cases = [(None, "nil"), (True, "bool"), (3, "int"), (2.5, "float"), ("s", "string"), ([], "list"),
                 ((), "tuple"), ({}, "dict"), (frozenset(), "set"), (len, "function"), (b"x", "bytes"),
                 (1j, "complex"), (color.Red, "Color")]
        for value, name in cases:
            self.assertEqual(self.r.exec_stmt(Op(O.TYPE_OF, (value,))), name)
        messages = [(Op(O.ENUM_DEF, ("E",)), TypeError, "enum: expected (name, variants)"),
                    (Op(O.ENUM_DEF, ("E", ["A"])), TypeError, "'list' object is not an instance of 'tuple'"),
                    (Op(O.UNION_DEF, ("U", [])), TypeError, "union: expected (name, type_params, variants)"),
                    (Op(O.UNION_DEF, ("U", [], [("A",)])), TypeError, "union: variant must be (name, fields)"),
                    (Op(O.UNION_DEF, ("V", [], [("A", []), ("A", [])])), ValueError,
                     "union 'V': duplicate variant 'A'")]
        for node, cls, text in messages:
            with self.assertRaises(cls) as cm:
                self.r.exec_stmt(node)
            self.assertEqual(str(cm.exception), text)
        self.assertNotIn("V", self.ctx.globals)


class StructTraitErrorsTest(unittest.TestCase):
    def test_definition_errors(self):
        cases = [
            ("trait A extends(A) { f(self) => { 1 } }\nstruct S implements(A) {}",
             "Cycle detected in trait hierarchy involving 'A'"),
            ("trait B extends(X) { f(self) => { 1 } }\nstruct S implements(B) {}", "Trait 'X' not found"),
            ("trait B { m(self) => { 1 } }\ntrait C { m(self) => { 2 } }\nstruct S implements(B, C) {}",
             "Method 'm' has conflicting definitions from traits 'B' and 'C'"),
            ("trait T { @abstract b(self)\n @abstract a(self) }\nstruct S implements(T) { x }",
             "struct 'S' must implement abstract method(s): 'a', 'b'"),
            ("struct B { x }\nstruct C extends(B) { x }", "Struct 'C' redefines inherited field 'x'"),
            ("struct C extends(Nope) { x }", "Unknown base struct 'Nope'"),
        ]
        for src, text in cases:
            with self.subTest(src=src):
                with self.assertRaises(RuntimeError) as cm:
                    run(src)
                self.assertIn(text, str(cm.exception))
        # Unrelated traits may both define a method when the struct defines it itself.
        ok = "trait B { m(self) => { 1 } }\ntrait C { m(self) => { 2 } }\nstruct S implements(B, C) { m(self) => { 3 } }\nS().m()"
        self.assertEqual(run(ok)[0], 3)


class PendingSuperTest(unittest.TestCase):
    def test_failed_method_call_clears_super(self):
        from ombrel_driver import Driver
        d = Driver()
        d.run("""
struct B { f(self) => { 1 } }
struct C extends(B) { g(self) => { raise "no" } }
r = 0
try { C().g() } except { _ => { r = 1 } }
""")
        self.assertEqual(d.ctx.locals.get("r"), 1)
        self.assertIsNone(d.ctx._pending_super)


class ProgramTest(unittest.TestCase):
    def test_programs(self):
        programs = [
            ("""
fib = (n) => {
  if n < 2 { return n }
  fib(n - 1) + fib(n - 2)
}
fib(20)
""", 6765),
            ("""
make = () => {
  count = 0
  inc = () => {
    count = count + 1
    count
  }
  inc
}
c = make()
c()
c()
""", 2),
            ("""
xs = [1, 2, 3, 4]
total = 0
for x in xs.[if > 1] { total = total + x }
total + sum(xs.[* 10])
""", 109),
            ("""
r = ""
try { [1][5] } except { e: LookupError => { r = "caught " + e } } finally { r = r + "!" }
r
""", "caught list index out of range!"),
            ("""
t = [1, 2, 3, 4]
match t {
  (a, *rest) if a > 5 => { "big" }
  (a, *rest) => { rest }
}
""", [2, 3, 4]),
            ("""
fact = ~~(n, recur) => {
  if n <= 1 { return 1 }
  n * recur(n - 1)
}
fact(6)
""", 720),
            ("""
[1, 2, 3].[~> (x) => { x * x }]
""", [1, 4, 9]),
            ("""
s = 0
i = 0
while True {
  i = i + 1
  if i > 10 { break }
  if i % 2 == 0 { continue }
  s = s + i
}
s
""", 25),
            ('f"{1 + 1} and {[1, 2].[* 3]!r}"', "2 and [3, 6]"),
            ("""
enum Color { Red; Green }
c = Color.Green
match c {
  Color.Red => { "r" }
  Color.Green => { "g" }
}
""", "g"),
            ("""
outer = () => {
  even = (n) => {
    if n == 0 { return True }
    odd(n - 1)
  }
  odd = (n) => {
    if n == 0 { return False }
    even(n - 1)
  }
  even(10)
}
outer()
""", True),
            ("""
make = () => {
  f = (n) => { if n == 0 { "f" } else { g(n - 1) } }
  ((g)) = (n) => { if n == 0 { "g" } else { f(n - 1) } }
  [f, g]
}
fs = make()
[fs[0](3), fs[1](3)]
""", ["g", "f"]),
            ("""
struct Animal {
  name
  speak(self) => { "..." }
  describe(self) => { self.name + " says " + self.speak() }
}
struct Dog extends(Animal) {
  speak(self) => { "woof " + super.speak() }
}
Dog("rex").describe()
""", "rex says woof ..."),
            ("""
log = []
struct A {
  f(self) => { "A" }
  init(self) => { log.append("A") }
}
struct B extends(A) { f(self) => { "B" + super().f() } }
struct C extends(B) {
  f(self) => { "C" + super().f() }
  init(self) => {
    log.append("C")
    super().init()
  }
}
struct D extends(C) { }
[D().f(), B().f(), log]
""", ["CBA", "BA", ["C", "A", "A"]]),
            ("""
struct Counter {
  n = 0
  init(self) => { self.n = self.n + 10 }
  same(self) => { self }
}
c = Counter()
c.same()
c.same().n
""", 10),
            ("""
trait Named { @abstract name(self) }
trait Greets extends(Named) {
  greet(self) => { "hi " + self.name() }
}
struct P implements(Greets) {
  name(self) => { "p" }
}
P().greet()
""", "hi p"),
            ("""
trait T {
  tag = "t"
  hello(self) => { "hi " + self.tag }
}
trait U extends(T) { req\n tag = "u" }
struct S implements(U) { n = 0 }
t = (thunk) => { try { thunk() } except { e: TypeError => { "te" } } }
a = S(req=1)
b = S("v", 2, 3)
[a.hello(), [b.tag, b.req, b.n], t(() => { S() }), t(() => { S(1, 2, 3, 4) })]
""", ["hi u", ["v", 2, 3], "te", "te"]),
            ("""
struct MyError extends(ValueError) { msg }
r = ""
try { raise MyError("bad") } except { e: ValueError => { r = e } }
r
""", "bad"),
            ("""
struct Shape { @abstract area(self) }
struct Sq extends(Shape) {
  s
  area(self) => { self.s * self.s }
}
p = Sq(3)
match p { Sq{s} => { s + p.area() } }
""", 12),
        ]
        for src, expected in programs:
            with self.subTest(src=src):
                self.assertEqual(run(src)[0], expected)

    def test_deep_recursion_is_an_error(self):
        src = """
down = (n) => {
  if n == 0 { return 0 }
  1 + down(n - 1)
}
down(100000)
"""
        with self.assertRaises(RecursionError):
            run(src)



class AgreementTest(unittest.TestCase):
    """The same programs on the tree-walker and through the pipeline's VM."""

    PROGRAMS = [
        "fib = (n) => {\n  if n < 2 { return n }\n  fib(n - 1) + fib(n - 2)\n}\nfib(15)",
        "make = () => {\n  count = 0\n  inc = () => {\n    count = count + 1\n    count\n  }\n  inc\n}\nc = make()\nc()\nc()",
        "xs = [1, 2, 3, 4]\ntotal = 0\nfor x in xs.[if > 1] { total = total + x }\ntotal + sum(xs.[* 10])",
        "t = [1, 2, 3, 4]\nmatch t {\n  (a, *rest) if a > 5 => { \"big\" }\n  (a, *rest) => { rest }\n}",
        "enum Color { Red; Green }\nc = Color.Green\nmatch c {\n  Color.Red => { \"r\" }\n  Color.Green => { \"g\" }\n}",
        "struct Animal {\n  name\n  speak(self) => { \"...\" }\n  describe(self) => { self.name + \" says \" + self.speak() }\n}\n"
        "struct Dog extends(Animal) {\n  speak(self) => { \"woof \" + super.speak() }\n}\nDog(\"rex\").describe()",
        "x = \"before\"\nfor x in [1, 2] { y = x }\nx",
        'f"{1 + 1} and {[1, 2].[* 3]!r}"',
        '[1 and "", [] or 0, not ""]',
        '{"a": 1, "a": 2, "b": 3}',
        "[7 // -2, 7 % -2, 2 ** 10, 1 / 4, -7 // 2.0, [1.5, 2].[+ 1], [0, 1].[or 5]]",
    ]

    def test_same_results(self):
        from ombrel._engine import Pipeline
        for src in self.PROGRAMS:
            with self.subTest(src=src):
                self.assertEqual(run(src)[0], Pipeline().execute(src))


class PatternSites(unittest.TestCase):
    """A pattern site keeps what it resolved (an enum's symbol, a struct type's fields) only while that still
    holds: a type or enum defined again between runs, a site that meets several struct types in turn, and a
    site that two modules reach all match as a fresh site would."""

    def test_defined_again_between_runs(self):
        from ombrel._engine import Pipeline
        runs = [
            # the enum's variants in another order: the symbol is the variant's name, not its place
            ("enum Color { Red; Green }\nf = (c) => { match c { Color.Red => { 1 } Color.Green => { 2 } } }\n"
             "[f(Color.Red), f(Color.Green)]", [1, 2]),
            ("enum Color { Green; Red; Blue }\n[f(Color.Red), f(Color.Green)]", [1, 2]),
            # a struct of the same name with its fields in another place, then one without the field
            ("struct P { x = 0 }\ng = (p) => { match p { P{x} => { x } _ => { -1 } } }\ng(P(5))", 5),
            ("struct P { y = 0; x = 0 }\n[g(P(1, 2)), g(P(3, 4))]", [2, 4]),
            ("struct P { y = 0 }\ng(P(7))", -1),
            # the enum name bound to another enum in the program's globals
            ("enum Shade { Red; Dark }\nColor = Shade\n[f(Shade.Red), f(Shade.Dark)]",
             ("AttributeError", "enum 'Shade' has no variant 'Green'")),
        ]
        for optimise in (False, True):
            p = Pipeline()
            p.set_optimize_override(optimise)
            for source, want in runs:
                with self.subTest(source, optimise=optimise):
                    if isinstance(want, tuple):
                        with self.assertRaises(RuntimeError) as caught:
                            p.execute(source)
                        self.assertIn(want[1], str(caught.exception))
                    else:
                        self.assertEqual(p.execute(source), want)

    def test_a_site_meeting_several_types(self):
        from ombrel._engine import Pipeline
        source = """
struct Circle { r = 0; tag = "c" }
struct Rect { w = 0; h = 0; tag = "r" }
struct Dot { tag = "d" }
struct Tri { a = 0; b = 0; c = 0 }
struct Other { r = 0 }
area = (s) => { match s { Circle{r} => { 3 * r * r } Rect{w, h} => { w * h } Dot{tag} => { 1 } _ => { 0 } } }
tag = (s) => { s.tag }
shapes = [Circle(2), Rect(2, 3), Dot(), Tri(1, 2, 3), Other(9), Rect(1, 5), Circle(1), "text", 4]
areas = []
for s in shapes { areas.append(area(s)) }
tags = []
for s in [Circle(), Rect(), Dot(), Dot(), Rect(), Circle()] { tags.append(tag(s)) }
[areas, tags]
"""
        want = [[12, 6, 1, 0, 0, 5, 3, 0, 0], ["c", "r", "d", "d", "r", "c"]]
        for optimise in (False, True):
            with self.subTest(optimise=optimise):
                p = Pipeline()
                p.set_optimize_override(optimise)
                self.assertEqual(p.execute(source), want)

    def test_a_site_two_modules_reach(self):
        sys.path.insert(0, __file__.rsplit("/", 1)[0])
        from runner_util import run_file
        files = {
            "shapes.omb": "enum Kind { Round; Square }\nstruct Box { kind = Kind.Round; side = 1 }\n"
                          "describe = (b) => { match b { Box{kind, side} => { match kind { Kind.Round => { side } "
                          "Kind.Square => { side * side } } } _ => { -1 } } }\n",
            "other.omb": "shapes = import(\"shapes\")\nenum Kind { Square; Round }\n"
                         "twice = () => { [shapes.describe(shapes.Box(shapes.Kind.Square, 3)), "
                         "shapes.describe(shapes.Box(shapes.Kind.Round, 3))] }\n",
        }
        main = ("shapes = import(\"shapes\")\nother = import(\"other\")\n"
                "r = []\nfor i in range(3) { r.append(shapes.describe(shapes.Box(shapes.Kind.Square, i)))\n"
                "r.append(other.twice()) }\nprint(r)\nprint(shapes.describe(shapes.Kind.Round))\n")
        want = "[0, [9, 3], 1, [9, 3], 4, [9, 3]]\n-1\n"
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(main, files, jit=jit), (0, want, ""))

    def test_a_site_checked_once_misses_when_its_name_changes(self):
        """A site checked once in a function stands on a cheaper check afterwards; each way the name's word can
        change under it (another closure of the same code, a loop's name leaving the module, a Python callback
        rebinding it) still finds the word the name reads now."""
        sys.path.insert(0, __file__.rsplit("/", 1)[0])
        from runner_util import run_file
        cases = {
            # the same function code, one closure holding its own `Dir`, the other reading the module's
            "two closures": ("enum Dir { N; S }\nenum Alt { S; N }\n"
                             "make = (pick) => {\n  match pick { (Dir, True) => { 0 } _ => { 0 } }\n"
                             "  (v) => { match v { Dir.N => { \"n\" } _ => { \"-\" } } }\n}\n"
                             "g = make([Dir, False])\nh = make([Alt, True])\nr = []\n"
                             "for i in range(3) { r.append([g(Dir.N), h(Dir.N), h(Alt.N), g(Alt.N)]) }\nprint(r)\n",
                             (0, "[['n', '-', 'n', '-'], ['n', '-', 'n', '-'], ['n', '-', 'n', '-']]\n", "")),
            # a name bound first in a loop's body leaves the module when the loop ends
            "a loop's name": ("enum Dir { N; S }\nf = (v) => { match v { D.N => { \"n\" } _ => { \"-\" } } }\n"
                              "for k in range(2) {\n  D = Dir\n  print(f(Dir.N))\n}\nprint(f(Dir.S))\n",
                              (1, "n\nn\n", "main.omb: NameError: name 'D' is not defined\n"
                               "  2 | f = (v) => { match v { D.N => { \"n\" } _ => { \"-\" } } }\n"
                               "    |                    ^\n")),
            # rebound by a module function the loop calls, then to an enum lacking the variant
            "rebound by a callee": ("enum Dir { N; S }\nenum Alt { S; N }\nenum Bare { X }\n"
                                    "f = (v) => { match v { Dir.N => { \"n\" } _ => { \"-\" } } }\n"
                                    "swap = () => { Dir = Alt }\nr = []\n"
                                    "for i in range(4) {\n  r.append([f(Dir.N), f(Alt.N)])\n  if i == 1 { swap() }\n}\n"
                                    "print(r)\nDir = Bare\nprint(f(1))\n",
                                    (1, "[['n', '-'], ['n', '-'], ['n', 'n'], ['n', 'n']]\n",
                                     "main.omb: AttributeError: enum 'Bare' has no variant 'N'\n"
                                     "  4 | f = (v) => { match v { Dir.N => { \"n\" } _ => { \"-\" } } }\n"
                                     "    |                    ^\n")),
        }
        for name, (source, want) in cases.items():
            for jit in (False, True):
                with self.subTest(name, jit=jit):
                    self.assertEqual(run_file(source, jit=jit), want)


if __name__ == "__main__":
    unittest.main()
