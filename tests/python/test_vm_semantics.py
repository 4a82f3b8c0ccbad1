"""Whole programs on the VM (through `Pipeline`, optimisation on and off): errors keep their kind, argument
binding, parameter defaults, range loops, handler matching and container equality."""
import unittest

from vm_asm import E, CountsAtBaseline


def run(src, optimise=True):
    p = E.Pipeline()
    p.set_optimize_override(optimise)
    return p.execute(src)


class ProgramTable(CountsAtBaseline):
    def outcome(self, src, optimise=True, **global_values):
        p = E.Pipeline()
        p.set_optimize_override(optimise)
        for name, value in global_values.items():
            p.set_global(name, value)
        try:
            return p.execute(src)
        except Exception as e:  # the pipeline's "Kind: message" first line
            return (type(e).__name__, str(e).split("\n", 1)[0])

    def check(self, table):
        for src, want in table:
            for optimise in (True, False):
                with self.subTest(src=src, optimise=optimise):
                    self.assertEqual(self.outcome(src, optimise), want)


class ErrorKindTest(ProgramTable, unittest.TestCase):
    def test_python_errors_inside_instructions_keep_their_kind(self):
        catch = 'try {{ {} }} except {{ e: {} => {{ "caught " + str(e) }} }}'
        self.check([
            (catch.format("[1][5]", "IndexError"), "caught list index out of range"),
            (catch.format("[1][5]", "LookupError"), "caught list index out of range"),
            (catch.format('dict()["k"]', "LookupError"), "caught 'k'"),
            (catch.format("None.foo", "AttributeError"), "caught 'NoneType' object has no attribute 'foo'"),
            (catch.format("1 in 5", "TypeError"), "caught argument of type 'int' is not iterable"),
            (catch.format("[1, 2].[/ 0]", "ZeroDivisionError"), "caught division by zero"),
            (catch.format("[1, 2].[(x) => { x / 0 }]", "ArithmeticError"), "caught division by zero"),
            (catch.format("[1].[(x) => { [x][3] }]", "IndexError"), "caught list index out of range"),
            (catch.format('for x in map(int, ["a"]) { }', "ValueError"),
             "caught invalid literal for int() with base 10: 'a'"),
            (catch.format("for x in map((v) => { [v][3] }, [1]) { }", "IndexError"), "caught list index out of range"),
            # A builtin's exception without a variant of its own, matched through its ancestry.
            (catch.format('int(float("inf"))', "ArithmeticError"),
             "caught cannot convert float infinity to integer"),
            ("struct P { x = 0 }\np = P()\n" + catch.format("p.y = 1", "AttributeError"),
             "caught 'P' has no field 'y'"),
            ("struct P { x = 0 }\n" + catch.format("P(1).go()", "AttributeError"),
             "caught 'P' has no attribute 'go'"),
        ])

    def test_uncaught_errors_are_not_wrapped(self):
        self.check([
            ("[1][5]", ("RuntimeError", "IndexError: list index out of range")),
            ("[1, 2].[(x) => { x / 0 }]", ("RuntimeError", "ZeroDivisionError: division by zero")),
            ("[[1]].[(x) => { x.[(y) => { [y][2] }] }]", ("RuntimeError", "IndexError: list index out of range")),
            ("struct P { x = 0 }\nP(1).go()", ("RuntimeError", "AttributeError: 'P' has no attribute 'go'")),
        ])

    def test_handlers_match_struct_ancestors(self):
        base = 'struct A extends(Exception) { msg = "" }\nstruct B extends(A) { }\nstruct C extends(B) { }\n'
        self.check([
            (base + 'try { raise C("c") } except { e: A => { "a:" + str(e) } }', "a:c"),
            (base + 'try { raise C("c") } except { e: B => { "b" } e: A => { "a" } }', "b"),
            (base + 'try { raise A("x") } except { e: B => { "b" } e: A => { "a" } }', "a"),
            (base + 'try { raise B("x") } except { e: C => { "c" } }', ("RuntimeError", "B: x")),
            ('struct V extends(ValueError) { msg = "" }\ntry { raise V("v") } except { e: ValueError => { str(e) } }',
             "v"),
        ])

    def test_struct_exceptions_cross_a_broadcast(self):
        self.check([
            ('struct Bad extends(Exception) { msg = "" }\n'
             'try { [1].[(x) => { raise Bad("in") }] } except { e: Bad => { "bad:" + str(e) } }', "bad:in"),
        ])


class ArgumentTest(ProgramTable, unittest.TestCase):

    def test_argument_counts(self):
        def err(text):
            return ("RuntimeError", "TypeError: " + text)
        self.check([
            ("f = (a) => { a }\nf(1, 2)", err("f() takes 1 positional argument but 2 were given")),
            ("f = (a, b = 1) => { a }\nf(1, 2, 3)", err("f() takes from 1 to 2 positional arguments but 3 were given")),
            # A missing argument is Python's TypeError; a default None is a default.
            ("f = (a, b) => { [a, b] }\nf(1)", err("f() missing 1 required positional argument: 'b'")),
            ("f = (a, b, c) => { a }\nf()", err("f() missing 3 required positional arguments: 'a', 'b', and 'c'")),
            ("f = (a, b = None) => { [a, b] }\nf(1)", [1, None]),
            ("f = (a) => { a }\nf(a=None)", None),
            ("f = (a) => { a }\nf(z=2)", err("f() got an unexpected keyword argument 'z'")),
            ("f = (a) => { a }\nf(1, a=2)", err("f() got multiple values for argument 'a'")),
            ("[(x) => { x }][0](1, 2)", err("<lambda>() takes 1 positional argument but 2 were given")),
            # Methods count the receiver, as in Python.
            ("struct P { x = 0\n f(self) => { 1 } }\nP().f(5)", err("f() takes 1 positional argument but 2 were given")),
            # A variadic parameter takes the surplus; a tail call checks like any call.
            ("f = (a, *r) => { [a, r] }\n[f(1), f(1, 2, 3)]", [[1, ()], [1, (2, 3)]]),
            ("g = (a) => { a }\nf = (n) => { return g(n, n) }\nf(1)",
             err("g() takes 1 positional argument but 2 were given")),
            ("f = (a) => { a }\ntry { f(1, 2) } except { e: TypeError => { \"caught\" } }", "caught"),
            # Internal callers pass what the parameters ask for.
            ("[1, 2].[(x) => { x * 2 }]", [2, 4]),
            ("struct V { x = 0\n op +(self, o) => { V(self.x + o.x) } }\n(V(1) + V(2)).x", 3),
            ("struct A { a = 0\n init(self) => { self.a = 5 } }\nA().a", 5),
        ])

    def test_keywords_and_defaults(self):
        self.check([
            ("f = (a, b = 2, c = 3) => { [a, b, c] }\n[f(1), f(1, c=9), f(c=0, a=4)]", [[1, 2, 3], [1, 2, 9], [4, 2, 0]]),
            # An expression default is evaluated afresh by each call that leaves it out, where the function
            # runs: it sees the parameters before it and the current globals.
            ("f = (x, acc = []) => { acc.append(x)\n len(acc) }\n[f(1), f(2), f(3, [0])]", [1, 1, 2]),
            ("y = 1\nf = (a, b = a + y) => { b }\ny = 10\n[f(1), f(1, 0)]", [11, 0]),
            ("struct S { n = 2\n m(self, k = [self.n]) => { k } }\n[S().m(), S(5).m(k=1)]", [[2], 1]),
            ("g = () => { q = 5\n f = (x, k = q + 1) => { k }\n f(0) }\ng()", 6),
            ("f = (x, k = missing_name) => { x }\n[f(1, 2), f(x=3, k=4)]", [1, 3]),
            ("f = (x, k = missing_name) => { x }\nf(1)", ("RuntimeError", "NameError: name 'missing_name' is not defined")),
            # Keywords reach a struct method, called at once or read first.
            ("struct S { k = 1\n m(self, a, b = 5) => { [self.k, a, b] } }\n[S().m(2, b=7), S(3).m(a=1, b=3), S().m(4)]",
             [[1, 2, 7], [3, 1, 3], [1, 4, 5]]),
            ("struct S { k = 1\n m(self, a, b = 5) => { [self.k, a, b] } }\nm = S(2).m\nm(b=0, a=1)", [2, 1, 0]),
            ("struct C { n = 0\n inc(self, by = 1) => { self.n = self.n + by } }\nc = C()\nc.inc(by=5)\nc.inc()\nc.n", 6),
            # A None passed is a value, not a request for the default, expression defaults included.
            ("f = (a, b = 2) => { b }\nf(1, b=None)", None),
            ("f = (x, acc = []) => { acc }\n[f(1, None), f(1, acc=None), f(1)]", [None, None, []]),
            ("struct S { n = 2\n m(self, k = [self.n]) => { k } }\nS().m(None)", None),
        ])

    def test_expression_defaults_from_python_nodes(self):
        # The same defaults compiled from the parser's Python node objects.
        src = "y = 7\nf = (x, acc = [], k = y, n = -2) => { acc.append(x)\n [acc, k, n] }\n[f(1), f(2), f(3, [0])]"
        code = E.Compiler().compile(E.TreeSitterParser().parse(src, 1))
        self.assertEqual(E.VM().execute(code), [[[1], 7, -2], [[2], 7, -2], [[0, 3], 7, -2]])


class RangeLoopTest(ProgramTable, unittest.TestCase):
    def test_assigning_the_loop_variable_does_not_steer_the_loop(self):
        self.check([
            ("out = []\nfor i in range(3) { i = i * 10\n out.append(i) }\nout", [0, 10, 20]),
            ("out = []\nfor i in range(3) { i = 0\n out.append(i) }\nout", [0, 0, 0]),
            ("out = []\nfor i in range(9, 0, -4) { out.append(i)\n i = 100 }\nout", [9, 5, 1]),
            ("f = () => { s = 0\n for i in range(4) { i = i + 100\n s = s + i }\n s }\nf()", 406),
            ("out = []\nfor i in range(5) { if i == 1 { i = 3\n continue }\n if i == 3 { break }\n out.append(i) }\nout",
             [0, 2]),
            # Inside functions a loop whose body never writes its variable counts in it directly.
            ("f = (n) => { t = 0\n for i in range(n) { for j in range(i) { t = t + j } }\n t }\nf(10)", 120),
            ("f = () => { out = []\n for i in range(3) { for i in range(2) { out.append(i) }\n out.append(i) }\n out }\nf()",
             [0, 1, 0, 0, 1, 1, 0, 1, 2]),
            ("f = () => { out = []\n for i in range(3) { match 7 { i => { out.append(i) } } }\n out }\nf()", [7, 7, 7]),
            # The variable gets its value from before the loop back; the inner loop over it does not disturb
            # the outer one.
            ("i = 7\nout = []\nfor i in range(2) { for i in range(2) { out.append(i) }\n out.append(i) }\n[i, out]",
             [7, [0, 1, 0, 0, 1, 1]]),
        ])


class BroadcastCallTest(ProgramTable, unittest.TestCase):

    def test_each_element_runs_its_own_call(self):
        # A broadcast keeps what its function's calls build from one element to the next: what each call
        # writes, raises or nests must still come out as if every element were the only one.
        self.check([
            ("total = 0\nadd = (x) => { total = total + x\n total }\n[[1, 2, 3].[add], total]", [[1, 3, 6], 6]),
            ("k = 1\nxs = [1, 2, 3].[(x) => { k = k * 10\n x + k }]\n[xs, k]", [[11, 102, 1003], 1000]),
            ("f = (x) => { if x > 0 { [x - 1].[f][0] + 1 } else { 0 } }\n[3, 2, 0].[f]", [3, 2, 0]),
            ("h = (x) => { x * 2 }\n[[1, 2].[h], [3, 4].[h], [5].[if h]]", [[2, 4], [6, 8], [5]]),
            ("struct P { v = 0 }\nps = [1, 2].[(x) => { P(x) }]\n[ps[0].v, ps[1].v]", [1, 2]),
            ('f = (x) => { 10 / x }\ntry { [1, 0, 2].[f] } except { e: ZeroDivisionError => { "zero" } }', "zero"),
            ("f = (x) => { 10 / x }\n[[1, 0].[f], 1]", ("RuntimeError", "ZeroDivisionError: division by zero")),
            ("f = (x, y) => { x }\n[1].[f]", ("RuntimeError", "TypeError: f() missing 1 required positional argument: 'y'")),
        ])

    def test_elements_called_in_place_match_a_python_call(self):
        # A map runs its function's code per element without a Python call, its frame kept between elements:
        # nesting, binding, calls that replace or stack frames and a target changed by the function all as before.
        self.check([
            ('[1, [2, 3], tuple(4, 5), "ab", 2.5, True, None].[(x) => { if x == None { 0 } else { x * 2 } }]',
             [2, [4, 6], (8, 10), "abab", 5.0, 2, 0]),
            ("tuple(1, 2).[(x) => { x + 1 }]", (2, 3)),
            ("[1, 2].[(x, y = 10) => { x + y }]", [11, 12]),
            ("[1, 2].[(*a) => { len(a) }]", [1, 1]),
            ("g = (x) => { x + 100 }\n[1, 2, 3].[(x) => { g(x) }]", [101, 102, 103]),
            ("g = (x) => { x + 100 }\n[1, 2, 3].[(x) => { y = g(x)\n y * 2 }]", [202, 204, 206]),
            ("fib = (n) => { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }\n[5, 6, 7].[fib]", [5, 8, 13]),
            ("[1, 0, 2].[(x) => { try { 10 // x } except { e: ZeroDivisionError => { -1 } } }]", [10, -1, 5]),
            ("[1, 2].[(x) => { try { x * 3 } finally { 0 } }]", [3, 6]),
            ("[1, 2].[(x) => { for i in range(x) { if i == 1 { return 9 } }\n x }]", [1, 9]),
            # closures made per element capture that element's frame, never the next one's
            ("[1, 2].[(x) => { g = () => { x }\n g() }]", [1, 2]),
            ("fs = [1, 2].[(x) => { y = x * 10\n () => { y = y + 1\n y } }]\n[fs[0](), fs[0](), fs[1]()]", [11, 12, 21]),
            ("xs = [1, 2, 3]\nxs.[(x) => { xs.pop()\n x }]", [1, 2]),
            ("struct P { v = 0 }\nps = [P(1), P(2)]\nps.[(p) => { p.v = p.v + 10\n p.v }]", [11, 12]),
            ("[1, 2].[(x) => { [x, x].[(y) => { y * x }] }]", [[1, 1], [4, 4]]),
            ("f = (x) => { undefined_name + x }\n[1].[f]",
             ("RuntimeError", "NameError: name 'undefined_name' is not defined")),
            ('[1, "a"].[(x) => { x + 1 }]', ("RuntimeError", 'TypeError: can only concatenate str (not "int") to str')),
            # numbers run on without leaving the loop; other items, big integers and bools break the run and it resumes
            ('[1, 2, "a", 3, 2.5, 2 ** 70, True, 4].[(x) => { x * 2 }]', [2, 4, "aa", 6, 5.0, 2 ** 71, 2, 8]),
            ("xs = [1] * 3000\nys = xs.[(x) => { x + len(xs) }]\n[len(ys), ys[0], ys[2999]]", [3000, 3001, 3001]),
            ("[3, 2, 1, 0, 1].[(x) => { 6 // x }]", ("RuntimeError", "ZeroDivisionError: integer division or modulo by zero")),
            # elements that store a global between elements that do not; results around Python's cached ints
            ("n = 0\nys = [1, 2, 3, 4, 5].[(x) => { if x % 2 == 0 { n = n + 10 }\n x + n }]\n[ys, n]", [[1, 12, 13, 24, 25], 20]),
            ("[-6, -5, 0, 255, 256, 257, 2 ** 40].[(x) => { x }]", [-6, -5, 0, 255, 256, 257, 2 ** 40]),
            # elements whose frame is left unwound (a return inside `try`, match bindings) between elements
            # whose frame is entered again as it was left; a local one element bound is unbound in the next
            ("k = 3\n[1, 2, 3, 4].[(x) => { if x % 2 == 0 { try { return x * k } finally { 0 } }\n y = x + k\n y }]",
             [4, 6, 6, 12]),
            ("[1, 2, 3, 2].[(x) => { match x { 2 => { 20 } n => { n + 1 } } }]", [2, 20, 4, 20]),
            ("[1, 2, 1].[(x) => { if x == 1 { y = 5 }\n try { y } except { e: NameError => { -1 } } }]", [5, -1, 5]),
            ("xs = [1, 2, 3, 4]\nxs.[(x) => { if x == 2 { xs.pop()\n xs.pop() }\n x }]", [1, 2]),
            # filters call the same way
            ("tuple(1, 2, 3, 4).[if (x) => { x % 2 == 0 }]", (2, 4)),
            ("n = 0\n[1, 2, 3].[if (x) => { n = n + 1\n n > 1 }]", [2, 3]),
            ("[1, 0, 3].[if (x) => { 1 / x }]", ("RuntimeError", "ZeroDivisionError: division by zero")),
            ("[1, 2].[if (x, y) => { True }]",
             ("RuntimeError", "TypeError: <lambda>() missing 1 required positional argument: 'y'")),
        ])

    def test_enum_values_of_elements(self):
        # Each element's state interns its own symbols: a variant made there is converted before it is renewed.
        got = run("enum Light { Red; Amber; Green }\n[0, 2, 1].[(i) => { [Light.Red, Light.Amber, Light.Green][i] }]")
        self.assertEqual([str(v) for v in got], ["Light.Red", "Light.Green", "Light.Amber"])
        # The caller's symbols are current again once a run of elements ends, however it ends.
        for src in ("[1, 2, 3].[(x) => { x * 2 }]", '[1, "a", 3].[(x) => { x * 2 }]', "[1, 2 ** 70].[(x) => { x }]"):
            got = run("enum Light { Red; Amber; Green }\nr = Light.Green\nys = " + src +
                      "\nmatch r { Light.Green => { [str(r), str(Light.Amber)] } _ => { 0 } }")
            self.assertEqual(got, ["Light.Green", "Light.Amber"], src)


class IdentityTest(ProgramTable, unittest.TestCase):
    def test_values_keep_identity_through_containers(self):
        self.check([
            ('s = "ab" * 3\nxs = [s]\n[xs[0] is s, [s, 1].[if (x) => { True }][0] is s]', [True, True]),
            # Every NaN is one value, so containers find it by identity as Python finds one NaN object.
            ('n = float("nan")\n[[n] == [n], n in [2, n], dict(k=n) == dict(k=n), n == n]', [True, True, True, False]),
        ])


class FieldReadTest(ProgramTable, unittest.TestCase):
    def test_field_reads_across_types_and_last_holders(self):
        self.check([
            # The instance's only holder is the operand stack: the field outlives it.
            ("struct P { x = 0 }\nf = () => { [P(5).x, P([1, 2]).x, P(P(7)).x.x] }\nf()", [5, [1, 2], 7]),
            # One read instruction meets two types with the field at different places, and a type without it.
            ("struct A { x = 1 }\nstruct B { y = 0\n x = 2 }\nout = []\n"
             "for o in [A(), B(), A(), B(3, 4)] { out.append(o.x) }\nout", [1, 2, 1, 4]),
            ("struct A { x = 1 }\nstruct C { y = 0 }\nout = []\n"
             "for o in [A(), C()] { try { out.append(o.x) } except { e: AttributeError => { out.append(\"none\") } } }\nout",
             [1, "none"]),
        ])


class Shout(str):
    def __add__(self, other):
        return "shout+" + str.__add__(self, other)

    def __radd__(self, other):
        return other + "+shout"

    def upper(self):
        return "own upper"


class Loud(dict):
    def __setitem__(self, key, value):
        super().__setitem__(key, value * 10)


class Backwards(tuple):
    def __iter__(self):
        return iter(tuple(reversed(tuple(tuple.__iter__(self)))))


class RebindingKey:
    """A dict key whose hash runs a VM callback first."""

    def __init__(self, callback):
        self.callback = callback

    def __hash__(self):
        self.callback()
        return 7


class PythonObjectTest(ProgramTable, unittest.TestCase):
    """Strings and builtin containers have quicker roads through `+` and
    method calls; subclasses and errors must see the ordinary ones."""

    def outcomes(self, table, **more):
        for src, want in table:
            for optimise in (True, False):
                with self.subTest(src=src, optimise=optimise):
                    got = self.outcome(src, optimise, s=Shout("s"), backwards=Backwards((1, 2)), loud=Loud(), **more)
                    self.assertEqual(got, want)

    def test_string_concatenation(self):
        self.outcomes([
            ('a = "x"\nb = "y"\n[a + b, a + b + a]', ["xy", "xyx"]),
            ('"a" + s', "a+shout"),
            ('s + "b"', "shout+sb"),
            ('"a" + 1', ("RuntimeError", 'TypeError: can only concatenate str (not "int") to str')),
        ])

    def test_items_of_dicts_and_lists(self):
        # Exact dicts under exact string keys and exact list items are read
        # and stored in place; every other key, value or container takes the
        # general road, with its own methods and errors.
        self.outcomes([
            ('d = dict()\nfor w in "a b a c a".split() { d[w] = d.get(w, 0) + 1 }\nd["x"] = [1]\nd["x"] = "y"\n'
             '[d["a"], d["b"], d["x"], len(d)]', [3, 1, "y", 4]),
            ('d = dict()\nd[1] = 2.5\nd[tuple(1, 2)] = "t"\nd[s] = 3\nd["s"] = 4\n[d[1], d[tuple(1, 2)], d["s"], len(d)]',
             [2.5, "t", 4, 3]),
            ("d = dict()\nd[[1]] = 2", ("RuntimeError", "TypeError: unhashable type: 'list'")),
            ('loud["k"] = 2\nloud[s] = 3\n[loud["k"], loud["s"]]', [20, 30]),
            ('xs = ["a", [1], tuple(2, 3), dict(), 4, 5.5, s]\n'
             '[xs[0] + "b", xs[1], xs[-5], len(xs[3]), xs[4], xs[-2], xs[6] + "!"]',
             ["ab", [1], (2, 3), 0, 4, 5.5, "shout+s!"]),
            ('xs = ["a"]\nxs[1]', ("RuntimeError", "IndexError: list index out of range")),
            ('line = ""\nfor i in range(3) { line = line + s + "-" }\nline', "+shout-+shout-+shout-"),
        ])

    def test_for_loops_over_lists_and_tuples(self):
        # Strings, containers, small ints and floats step in place; every
        # other item, and a list that shrank under the loop, takes the
        # general road.
        self.outcomes([
            ('out = []\nfor v in ["s", [1], tuple(2), dict(), 3, 2 ** 70, 1.5, None, True, -7] { out.append(v) }\nout',
             ["s", [1], (2,), {}, 3, 2 ** 70, 1.5, None, True, -7]),
            ('struct P { x = 1 }\nt = 0\nfor p in [P(4), P(5)] { t = t + p.x }\nt', 9),
            ('out = []\nfor v in tuple("a", 1, 2.5) { out.append(v) }\nout', ["a", 1, 2.5]),
            ('xs = [1, 2]\nout = []\nfor v in xs { out.append(v)\n xs.append(v * 10) }\n[out, xs]',
             [[1, 2], [1, 2, 10, 20]]),
            ('xs = [1, 2, 3, 4]\nout = []\nfor v in xs { out.append(v)\n xs.pop() }\n[out, xs]',
             ("RuntimeError", "IndexError: list index out of range")),
            ('f = (xs) => { t = 0\n for v in xs { t = t + v }\n t }\n[f([1, 2, 3]), f(tuple(4, 5)), f([])]', [6, 9, 0]),
            ('d = dict()\nd["k"] = 2 ** 60\n[d.get("k", 0), d.get("z", -3), [5, 6].index(6), len("abc"), str(12)]',
             [2 ** 60, -3, 1, 3, "12"]),
        ])

    def test_strings_and_dicts_leave_no_slots(self):
        import gc

        import _ombrel_values as values

        def live():
            gc.collect()
            return values.table_stats(E.__file__)[1]
        source = ('f = (rounds) => { total = 0\n for r in range(rounds) { line = ""\n'
                  ' for i in range(5) { line = line + ["a", "b"][i % 2] + " " }\n counts = dict()\n'
                  ' for w in line.split() { counts[w] = counts.get(w, 0) + 1 }\n total = total + counts["a"] }\n total }\n'
                  'f(20)')
        before = live()
        self.assertEqual(E.Pipeline().execute(source), 60)
        self.assertEqual(live(), before)

    def test_methods_of_strings_and_containers(self):
        self.outcomes([
            ('d = dict()\nd["k"] = 2\nxs = []\nxs.append(d.get("k", 0))\nxs.append(d.get("z", 7))\n'
             '[xs, "a b".split(), "a,b".split(","), tuple(1, 2).index(2)]', [[2, 7], ["a", "b"], ["a", "b"], 1]),
            # Arguments whose only holder is the operand stack outlive the call in what keeps them.
            ('xs = []\nfor i in range(3) { xs.append(str(i) + "!") }\nd = dict()\nd[xs[0] + "k"] = 1\n'
             '[xs, d.get(xs[0] + "k", 0), d.get(None, 2.5), ",".join(xs)]', [["0!", "1!", "2!"], 1, 2.5, "0!,1!,2!"]),
            ("s.upper()", "own upper"),
            ('"abc".index("z")', ("RuntimeError", "ValueError: substring not found")),
            ('try { "abc".index("z") } except { e: ValueError => { "caught " + str(e) } }',
             "caught substring not found"),
            ('"abc".uper()', ("RuntimeError", "AttributeError: 'str' object has no attribute 'uper'. "
                                              "Did you mean 'upper'?")),
            ('dict().get()', ("RuntimeError", "TypeError: get expected at least 1 argument, got 0")),
            # Methods taking one argument or none, called with another count.
            ('xs = []\nxs.append()', ("RuntimeError", "TypeError: list.append() takes exactly one argument (0 given)")),
            ('xs = []\nxs.append(1, 2)',
             ("RuntimeError", "TypeError: list.append() takes exactly one argument (2 given)")),
            ('"a".upper(1)', ("RuntimeError", "TypeError: str.upper() takes no arguments (1 given)")),
            ('xs = [3, 1]\nxs.sort()\nfirst = xs.pop(0)\n[first, xs, "Ab".lower(), dict().setdefault("k", 4), "a-b".split("-", 5)]',
             [1, [3], "ab", 4, ["a", "b"]]),
        ])

    def test_method_calls_on_locals_and_constants(self):
        # A receiver and arguments read straight from locals and constants:
        # every kind of argument, receivers of other types, VM code run by
        # the call assigning the receiver's name (its own local), errors.
        self.outcomes([
            ('n = float("nan")\nxs = [1, n]\nb = True\nz = None\nbig = 2 ** 70\nstruct P { v = 1 }\np = P(3)\n'
             'g = (x) => { x }\nfor v in [b, z, big, 2.5, p, g] { xs.append(v) }\n'
             '[xs.index(n), xs.index(b), xs.index(z), xs.index(big), xs.index(2.5), xs[6].v, xs[7](4), len(xs)]',
             [1, 0, 3, 4, 5, 3, 4, 8]),
            ("t = s\nu = loud\nu.update(dict())\n[t.upper(), len(u)]", ["own upper", 0]),
            ('f = () => {\n d = dict()\n d["k"] = 5\n k = key(() => { d = None })\n [d.get(k, 1), d] }\n[f(), f()]',
             [[1, {"k": 5}], [1, {"k": 5}]]),
            ('f = (d, k) => { d.get(k) }\nf(dict(), "a")\nf(dict(), [1])', ("RuntimeError", "TypeError: unhashable type: 'list'")),
            ('f = (x) => { x.nope(1) }\nf("a")', ("RuntimeError", "AttributeError: 'str' object has no attribute 'nope'")),
            ('f = (x) => { x.upper() }\nf("a")\nf(3)', ("RuntimeError", "AttributeError: 'int' object has no attribute 'upper'")),
        ], key=RebindingKey)

    def test_operator_functions_follow_their_modules(self):
        # Hosts share the operator functions they look up; replacing one in
        # its module must still reach the next run, and so must restoring it.
        import _operator
        import builtins
        E.Pipeline().execute("1")
        seen = []
        real_iter, real_add = builtins.iter, _operator.add

        def counting(name, real):
            return lambda *a: (seen.append(name), real(*a))[1]
        builtins.iter, _operator.add = counting("iter", real_iter), counting("add", real_add)
        try:
            got = E.Pipeline().execute('t = 0\nfor c in "ab" { t = t + 1 }\n[t, [1] + [2]]')
        finally:
            builtins.iter, _operator.add = real_iter, real_add
        self.assertEqual((got, seen), ([2, [1, 2]], ["iter", "add"]))
        self.assertEqual(E.Pipeline().execute("[1] + [2]"), [1, 2])
        self.assertEqual(seen, ["iter", "add"])

    def test_matching_sequences_and_enum_values(self):
        pair = "match {} {{ (a, b) => {{ a * 10 + b }} _ => {{ 0 }} }}"
        self.outcomes([
            # A tuple subclass is iterated as Python iterates it.
            (pair.format("backwards"), 21),
            (pair.format("tuple(1, 2)"), 12),
            (pair.format("[3, 4]"), 34),
            (pair.format("[3, 4, 5]"), 0),
            # Exact tuples are read item by item as each element is tried.
            ("f = (v) => { match v { (0, k) => { k } (j, (1, m)) => { j + m } (j, (2, m)) => { j * m } "
             "(_, _, z) => { z } _ => { -1 } } }\n"
             "[f(tuple(0, 7)), f(tuple(3, tuple(1, 4))), f(tuple(3, tuple(2, 4))), f(tuple(5, 6, 9)), f(tuple()), "
             "f(tuple(3, backwards)), f(tuple(3, 4))]", [7, 7, 12, 9, -1, 3, -1]),
            # A guard that grows the list: the next arm sees the new length.
            ("xs = [1, 2]\nr = match xs { (a, b) if xs.append(3) => { 0 } (a, b, c) => { c } _ => { -1 } }\n"
             "[r, len(xs)]", [3, 3]),
            # Two enums with the same variant names stay apart, also for a symbol read back from a list.
            ("enum A { X; Y }\nenum B { X; Y }\n"
             'f = (v) => { match v { A.X => { "ax" } B.X => { "bx" } A.Y => { "ay" } _ => { "other" } } }\n'
             '[f(A.X), f(B.X), f(B.Y), f(A.Y), f([B.X][0]), f([A.Y][0]), f("A.X")]',
             ["ax", "bx", "other", "ay", "bx", "ay", "other"]),
        ])


if __name__ == "__main__":
    unittest.main()
