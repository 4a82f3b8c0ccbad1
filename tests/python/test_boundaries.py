"""A value keeps its meaning across every boundary a program sends it over: a Python callback (a broadcast,
`map`, `sorted`), an ND item in each mode, a closure, an imported module. Each program runs as users run it,
with the JIT off, on from cold and on warm from the cold run's cache files, and must print exactly what it
says, with nothing on standard error."""
import contextlib
import io
import tempfile
import textwrap
import unittest
from concurrent.futures import ThreadPoolExecutor

from runner_util import run_file
from test_debugger import run_console
from ombrel import _engine as engine

ND_MODES = ("sequential", "thread", "process")


def three_ways(source, files=None):
    """The runner's (status, stdout, stderr) with the JIT off, cold and warm, by name."""
    with tempfile.TemporaryDirectory() as cache:
        off = run_file(source, files)
        cold = run_file(source, files, jit=True, cache=cache)
        warm = run_file(source, files, jit=True, cache=cache)
    return {"jit off": off, "jit cold": cold, "jit warm": warm}


def in_mode(mode, source):
    return f'pragma("nd_mode", ND.{mode})\n' + source


class Programs(unittest.TestCase):
    """Runs (name, source, files, expected stdout) rows, three JIT ways each, on three threads."""

    def check_rows(self, rows):
        with ThreadPoolExecutor(3) as pool:
            got = list(pool.map(lambda row: three_ways(row[1], row[2]), rows))
        for (name, _, _, want), runs in zip(rows, got):
            for way, outcome in runs.items():
                with self.subTest(name, way=way):
                    self.assertEqual(outcome, (0, want, ""))


ENUMS = """\
enum K { A; B; C }
union Shape { Circle(r: float) Rect(w: float, h: float) Point }
struct Acct { tier = None; owner = "" }
v = K.C
p = Shape.Point
made = () => { k = K.B
 (x) => { k } }
held = made()
acct = Acct(K.C, "ada")
limit = (a) => { match a.tier { K.C => { 500 } K.B => { 200 } _ => { 100 } } }
"""


class EnumValuesThroughCallbacks(Programs):
    # A variant read inside a function that Python calls back (a module variable, a captured local, a field)
    # is the variant, not its bare symbol number; a union variant without fields too.
    def test_callbacks(self):
        source = ENUMS + textwrap.dedent("""\
            print([1].[(x) => { v }], [1].[(x) => { v == K.C }], [1].[held], [acct].[limit])
            print([*map((x) => { v }, [1])], [*map(limit, [acct])], [*filter((x) => { x == v }, [K.A, K.C])])
            print(sorted([K.C, K.A, K.B], key=(x) => { [1].[(y) => { str(x) }][0] }))
            print([0].[(x) => { p }], [0].[(x) => { match p { Shape.Point => { "pt" } _ => { "other" } } }])
            print([1].[(x) => { [K.A, v, p].[(y) => { y }] }])
            """)
        want = ("[K.C] [True] [K.B] [500]\n[K.C] [500] [K.C]\n[K.A, K.B, K.C]\n[Shape.Point] ['pt']\n"
                "[[K.A, K.C, Shape.Point]]\n")
        self.check_rows([("callbacks", source, None, want)])

    def test_nd_items(self):
        source = ENUMS + textwrap.dedent("""\
            print(~>([1, 2], (x) => { v }), ~>([1], (x) => { v == K.C }), ~>([acct], limit), [acct].[~> limit])
            print(~>([1], (x) => { match p { Shape.Point => { "pt" } _ => { "other" } } }), ~>([K.A, K.B], (x) => { x }))
            down = (n, recur) => { if n == 0 { v } else { recur(n - 1) } }
            print(~~(3, down))
            """)
        want = "[K.C, K.C] [True] [500] [500]\n['pt'] [K.A, K.B]\nK.C\n"
        self.check_rows([(mode, in_mode(mode, source), None, want) for mode in ("sequential", "thread")])


class ClosuresOverTheirMakersBindings(Programs):
    # A closure made in a function sees the function's parameter, not a module variable of the same name.
    def test_parameters_named_like_module_variables(self):
        source = textwrap.dedent("""\
            k = 3
            mk = (k) => { (x) => { x + k } }
            print(mk(1)(10))
            twice = (k) => { [1].[(x) => { x + k }] }
            print(twice(100))
            deep = (k) => { () => { () => { k * 2 } } }
            print(deep(21)()(), k)
            """)
        self.check_rows([("closures", source, None, "11\n[101]\n42 3\n")])

    def test_nd_items(self):
        source = "k = 3\nnd = (k) => { ~>([1, 2], (x) => { x + k }) }\nprint(nd(10), k)\n"
        self.check_rows([(mode, in_mode(mode, source), None, "[11, 12] 3\n") for mode in ND_MODES])


class CallsInAssignmentTargets(unittest.TestCase):
    # The value a call (or a broadcast, or a slice) makes is a new one: an attribute or index of it is no
    # place to store into, and the store must not land on the object before it.
    REFUSED = [
        ("a.get().x = 5", "a call result", 2),
        ("xs.copy()[0][1] = 7", "a call result", 3),
        ("decimal.getcontext().prec = 40", "a call result", 8),
        ("a.b().c.d = 1", "a call result", 2),
        ("a.b(1)(2).c = 1", "a call result", 2),
        ("xs.[+ 1].y = 2", "a broadcast result", 3),
        ("xs.[0:1][0] = 2", "a slice", 3),
    ]

    def test_refused_as_syntax_errors(self):
        for target, what, column in self.REFUSED:
            with self.subTest(target):
                source = f"a = 1\n{target}\n"
                message = f"Cannot assign to an attribute or index of {what} at line 2, column {column}"
                with self.assertRaises(SyntaxError) as caught:
                    engine.Pipeline().check(source)
                self.assertEqual(str(caught.exception), message)
                caret = " " * (column - 1) + "^"
                self.assertEqual(run_file(source), (1, "", f"main.omb: SyntaxError: {message}\n  2 | {target}\n"
                                                           f"    | {caret}\n"))
                # The parser takes the text: the formatter keeps it and the linter reads it.
                self.assertEqual(engine.format_code(source), source)
                engine.lint_code(source)

    def test_stores_through_indexes_and_slices_still_land(self):
        source = textwrap.dedent("""\
            struct B { x = 0 }
            struct A { b = None; x = "untouched"; get(self) => { self.b } }
            a = A(B())
            keys = ["k"]
            d = dict(k=[0, 0])
            d[keys[0]][1] = 5
            xs = [1, 2, 3]
            xs[0:2] = [9]
            a.b.x = 7
            print(d, xs, a.b.x, a.x)
            """)
        self.assertEqual(run_file(source), (0, "{'k': [0, 5]} [9, 3] 7 untouched\n", ""))


LIB = textwrap.dedent("""\
    struct P { x = 0 }
    enum Color { Red; Green; Blue }
    keep = P(5)
    get = () => { keep }
    mk = () => { s = P(7)
     () => { s } }
    held = mk()
    fav = Color.Green
    name_of = (c) => { match c { Color.Green => { "green" } Color.Red => { "red" } _ => { "other" } } }
    h = (x) => { x * 2 }
    give = () => { h }
    last = None
    remember = (v) => { last = v }
    recall = () => { last }
    bump = () => { keep.x = keep.x + 1
     keep.x }
    """)


class ValuesThroughModules(Programs):
    # A module's variables and closures outlive the module's own run: what they hold stays alive and itself,
    # its enums stay its own beside the importer's, and the importer's instances survive the import.
    def test_module_values(self):
        source = textwrap.dedent("""\
            enum K { A; B; C; D; E; F }
            struct Q { y = 1 }
            q = Q(3)
            l = import("lib")
            print(q, l.get(), l.keep, l.held(), l.get() == l.keep, l.get() is l.keep)
            print(l.fav, l.fav == l.Color.Green, l.name_of(l.fav), l.name_of(l.Color.Red), l.name_of(K.A), K.C)
            print(l.h == l.h, l.give() == l.h, [l.h][0] == l.give(), l.give()(4))
            l.remember(Q(9))
            others = [Q(10), Q(11), Q(12)]
            print(l.recall(), q, others[0])
            print(l.bump(), l.keep.x, l.get().x, [1].[(x) => { l.get().x }])
            """)
        want = ("Q(y=3) P(x=5) P(x=5) P(x=7) True True\nColor.Green True green red other K.C\n"
                "True True True 8\nQ(y=9) Q(y=3) Q(y=10)\n6 6 6 [6]\n")
        self.check_rows([("module values", source, {"lib.omb": LIB}, want)])


class FunctionsEqualToThemselves(Programs):
    # A function that comes back from a container, a callback or a filter is the same function.
    def test_round_trips(self):
        source = textwrap.dedent("""\
            f = (x) => { x + 1 }
            g = (x) => { x + 1 }
            back = [[f][0] == f, [f][0] is f, [f].[(h) => { h }][0] == f, [*map((h) => { h }, [f])][0] == f]
            back = back + [sorted([f], key=(h) => { 0 })[0] == f, [*filter((h) => { True }, [f])][0] == f]
            nd = ~>([f], (h) => { h })
            back = back + [dict(k=f)["k"] == f, nd[0] == f]
            print(back, f == f, f == g, [f][0] == g)
            """)
        self.check_rows([("round trips", source, None, f"{[True] * 8} True False False\n")])


# The sweep: each kind of value across each boundary comes back equal and of the same kind (its repr too).
KINDS = textwrap.dedent("""\
    enum K { A; B }
    union Shape { Circle(r: float) Point }
    struct P { x = 0 }
    struct Box { v = None
     op +(self, o) => { o }
     op *(self, o) => { self.v } }
    decimal = import("decimal")
    mk = (k) => { (x) => { x + k } }
    fn = (x) => { x }
    values = [K.B, Shape.Circle(2.0), Shape.Point, P(3), fn, mk(1), 2 ** 80, 1.5, 1 + 2j, decimal.Decimal("1.25"), b"ab", None]
    names = ["enum", "union", "union0", "struct", "function", "closure", "bigint", "float", "complex", "decimal", "bytes", "nil"]
    same = (a, b) => { a == b and repr(a) == repr(b) }
    bad_of = (got) => {
     bad = []
     for i in range(len(values)) { if not same(values[i], got[i]) { bad.append(names[i] + "=" + repr(got[i])) } }
     bad
    }
    check = (label, got) => { bad = bad_of(got)
     print(label, if bad { bad } else { "ok" }) }
    """)
SWEEP = KINDS + textwrap.dedent("""\
    ident = (x) => { x }
    idx = [*range(len(values))]
    through = (f) => { [*map(f, values)] }
    # A broadcast maps into any iterable but a str: bytes reach the function byte by byte.
    check("broadcast", [*map((v) => { if v == b"ab" { v } else { [v].[ident][0] } }, values)])
    check("broadcast read", idx.[(i) => { values[i] }])
    check("map", through(ident))
    check("filter", [*filter((x) => { True }, values)])
    check("sorted key", sorted(values, key=(x) => { 0 }))
    check("sorted key read", [*map((i) => { values[i] }, sorted(idx, key=(i) => { repr(values[i]) == "" }))])
    check("operator", through((v) => { Box() + v }))
    check("operator field", through((v) => { Box(v) * 1 }))
    check("closure", through((v) => { (() => { v })() }))
    check("callback in a callback", through((v) => { [1].[(x) => { v }][0] }))
    check("nd map", ~>(values, ident))
    check("nd map read", ~>(idx, (i) => { values[i] }))
    check("nd map broadcast", idx.[~> (i) => { values[i] }])
    check("nd recursion", through((v) => { ~~(v, (x, recur) => { x }) }))
    decl = ~~(v, recur) => { v }
    check("nd declaration", through(decl))
    l = import("lib")
    check("module function", through((v) => { l.echo(v) }))
    check("module variable", through((v) => { l.store(v)
     l.recall() }))
    check("freeze and thaw", through((v) => { try { thaw(freeze(v)) } except { e: Exception => { v } } }))
    print("freezable", [*map((i) => { names[i] }, [*filter((i) => { try { freeze(values[i])
     True } except { e: Exception => { False } } }, idx)])])
    """)
SWEEP_LIB = "last = None\necho = (v) => { v }\nstore = (v) => { last = v }\nrecall = () => { last }\n"
SWEEP_LABELS = ["broadcast", "broadcast read", "map", "filter", "sorted key", "sorted key read", "operator",
                "operator field", "closure", "callback in a callback", "nd map", "nd map read", "nd map broadcast",
                "nd recursion", "nd declaration", "module function", "module variable", "freeze and thaw"]


class Sweep(unittest.TestCase):
    def test_kinds_across_boundaries(self):
        want = "".join(f"{label} ok\n" for label in SWEEP_LABELS)
        want += "freezable ['enum', 'union', 'union0', 'struct', 'float', 'bytes', 'nil']\n"
        # Functions, big integers, complex numbers and decimals have no frozen form: in process mode the
        # operations carrying them run in the program's process, as it says once.
        note = "ND process mode: `values` cannot be sent to a worker process; its items run in this process\n"
        rows = [(mode, in_mode(mode, SWEEP)) for mode in ND_MODES]
        with ThreadPoolExecutor(3) as pool:
            got = list(pool.map(lambda row: three_ways(row[1], {"lib.omb": SWEEP_LIB}), rows))
        for (mode, _), runs in zip(rows, got):
            for way, outcome in runs.items():
                with self.subTest(mode, way=way):
                    self.assertEqual(outcome, (0, want, note if mode == "process" else ""))

    def test_values_reach_process_workers(self):
        # What has a frozen form goes to the worker processes and comes back as itself: enum and union
        # variants and struct instances too, rebuilt by name.
        source = KINDS + textwrap.dedent("""\
            v = values[0]
            c = values[1]
            p = values[2]
            s = values[3]
            print(~>([1, 2], (x) => { v }), ~>([1], (x) => { [v, c, p, s, b"ab", None, 1.5] }))
            print(~>([1], (x) => { c.r * x }), ~>([c], (x) => { match x { Shape.Circle{r} => { r } _ => { 0 } } }))
            print(~>([s], (x) => { x.x + 1 }), ~>([v, p], (x) => { x }), ~~(3, (n, recur) => { if n == 0 { p } else { recur(n - 1) } }))
            back = ~>([1], (x) => { [v, c, p, s] })
            back = back[0]
            print([back[0] == v, back[1] == c, back[2] == p, back[3] == s], back[3].x)
            """)
        outcomes = three_ways(in_mode("process", source))
        want = ("[K.B, K.B] [[K.B, Shape.Circle(r=2.0), Shape.Point, P(x=3), b'ab', None, 1.5]]\n"
                "[2.0] [2.0]\n[4] [K.B, Shape.Point] Shape.Point\n[True, True, True, True] 3\n")
        for way, outcome in outcomes.items():
            with self.subTest(way=way):
                self.assertEqual(outcome, (0, want, ""))

    def test_debugger_prints(self):
        # The debugger's `p` evaluates in the paused program: its values are the program's own.
        source = KINDS + "f = (v) => {\n    w = v\n    w\n}\nf(values[3])\n"
        line = source.count("\n") - 2
        keys = "p w\np w == P(3)\np bad_of(values)\np values[0]\np [*map((x) => { x }, values)] == values\nc\n"
        status, transcript, _ = run_console(source, [line], keys)
        self.assertEqual(status, 0)
        shown = [line.split(" >   = ", 1)[1] for line in transcript.splitlines() if " >   = " in line]
        self.assertEqual(shown, ["P(x=3)", "True", "[]", "K.B", "True"])

    def test_python_host_globals(self):
        # A value read from the globals by Python and stored back is the same value.
        pipeline = engine.Pipeline()
        pipeline.execute(KINDS)
        for i in range(12):
            pipeline.execute(f"v{i} = values[{i}]")
            pipeline.set_global(f"w{i}", pipeline.globals()[f"v{i}"])
        back = ", ".join(f"w{i}" for i in range(12))
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            pipeline.execute(f'check("python host", [{back}])')
        self.assertEqual(out.getvalue(), "python host ok\n")


if __name__ == "__main__":
    unittest.main()
