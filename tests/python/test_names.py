"""A name means what the program says wherever the program runs.

Each program of the homes table prints the same lines at module level, wrapped in a function, as an
imported module's function, as the body of an ND item in each mode and as a struct method, through the runner
with the JIT off, cold and warm, and on the tree-walking executor."""
import contextlib
import io
import os
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ombrel_driver  # noqa: E402
from runner_util import run_file  # noqa: E402

COUNTER = ('count = 0\nmode = "dev"\ninc = () => { count = count + 1; count }\nset_mode = (m) => { mode = m }\n'
           'get = () => { tuple(count, mode) }\n')
FILES = {"counter.omb": COUNTER}


def three_ways(source, files=None):
    """The runner's (status, stdout, stderr) with the JIT off, cold and warm."""
    with tempfile.TemporaryDirectory() as cache:
        return {"jit off": run_file(source, files), "jit cold": run_file(source, files, jit=True, cache=cache),
                "jit warm": run_file(source, files, jit=True, cache=cache)}


class Faults(unittest.TestCase):
    """The programs a new user wrote, each printing what its Python twin prints."""

    ROWS = [
        # A function's own variable, whatever the module binds after the function: functions, methods,
        # operator methods and lambdas alike.
        ("late_module_name",
         "count_items = (xs) => { n = len(xs); n }\nn = \"global n\"\nprint(count_items([1, 2, 3]), n)\n"
         "struct Stack { items = None; size(self) => { m = len(self.items); m }\n"
         " op +(self, o) => { k = self.size() + o.size(); k } }\nm = \"global m\"\nk = \"global k\"\n"
         "print(Stack([1, 2]).size(), m, Stack([1]) + Stack([2, 3]), k)\n",
         None, "3 global n\n2 global m 3 global k\n"),
        # The module object shows the module's variables as they are, and sets them.
        ("module_object_is_live",
         "m = import(\"counter\")\nm.inc(); m.inc(); m.set_mode(\"prod\")\nprint(m.count, m.inc() - 1, m.mode)\n"
         "m.count = 100\nprint(m.count, m.inc(), m.get())\n",
         FILES, "2 2 prod\n100 101 (101, 'prod')\n"),
        # A module's function reads and writes its own module, not the importer's variable of that name.
        ("module_function_keeps_its_module",
         "count = 555\nmode = \"importer\"\nm = import(\"counter\")\nprint(m.inc(), m.inc(), count)\n"
         "m.set_mode(\"prod\")\nprint(m.mode, mode, m.get())\n",
         FILES, "1 2 555\nprod importer (2, 'prod')\n"),
        # A closure made in a module-level block, loop or match arm keeps the names that end with it.
        ("closures_in_module_blocks",
         "out = []\nfor i in range(3) { sq = i * i; out.append(() => { tuple(i, sq) }) }\n"
         "{ t = \"block\"; out.append(() => { t }) }\n"
         "match [1, 2] { (a, b) => { s = a + b; out.append(() => { s * 10 }) } }\n"
         "print([*map((f) => { f() }, out)])\n"
         "gone = (thunk) => { try { thunk() } except { e: NameError => { \"unbound\" } } }\n"
         "print(gone(() => { sq }), gone(() => { t }), gone(() => { s }))\n",
         None, "[(0, 0), (1, 1), (2, 4), 'block', 30]\nunbound unbound unbound\n"),
        # A big integer literal pattern matches its value: plain, in a tuple, in an or-pattern.
        ("big_literal_patterns",
         "v = 2 ** 63\nkind = (x) => { match x { 9223372036854775808 => { \"lit\" }\n"
         " (18446744073709551616, y) => { y } 0 | 36893488147419103232 => { \"either\" } _ => { \"other\" } } }\n"
         "print(kind(v), kind(None), kind(v + 1), kind(tuple(2 ** 64, \"pair\")), kind(2 ** 65), kind(0))\n"
         "seen = []\nfor i in range(300) { seen.append(kind(v - 1 + i % 2)) }\nprint(seen[-2:])\n",
         None, "lit other other pair either either\n['other', 'lit']\n"),
        # Integers meet floats rounded to nearest, ties to even, as float() rounds them; comparisons stay exact.
        ("int_to_float_rounds",
         "n = 2 ** 54 + 3\nprint(float(n), n + 0.0, n * 1.0, n / 1, float(n) == n + 0.0)\n"
         "print(9223372036854775807 + 0.0, 9007199254740995 + 0.0, 9007199254740993 * 1.0)\n"
         "print(2 ** 53 + 1 == 2.0 ** 53, 2 ** 53 + 1 > 2.0 ** 53, n / 3, 10 ** 30 / 7)\n"
         "f = (x) => { x + 0.5 }\nacc = 0.0\nfor i in range(300) { acc = f(n) }\nprint(acc)\n",
         None, "1.8014398509481988e+16 1.8014398509481988e+16 1.8014398509481988e+16 1.8014398509481988e+16 True\n"
               "9.223372036854776e+18 9007199254740996.0 9007199254740992.0\n"
               "False True 6004799503160662.0 1.4285714285714285e+29\n1.8014398509481988e+16\n"),
    ]

    def test_faults(self):
        with ThreadPoolExecutor(3) as pool:
            got = list(pool.map(lambda row: three_ways(row[1], row[2]), self.ROWS))
        for (name, _, _, want), runs in zip(self.ROWS, got):
            for way, outcome in runs.items():
                with self.subTest(name, way=way):
                    self.assertEqual(outcome, (0, want, ""))


# The homes table: programs using names in every way the language allows. Each prints the same lines in
# every home; names starting with "home_" belong to the wrappers.
PROGRAMS = {
    "own_names": (
        "count_items = (xs) => { n = len(xs); n }\n"
        "struct Box { items = None\n size(self) => { m = len(self.items); m }\n"
        " op +(self, o) => { k = self.size() + o.size(); k } }\n"
        "square = (x) => { sq = x * x; sq }\n"
        "n = \"n\"\nm = \"m\"\nk = \"k\"\nsq = \"sq\"\n"
        "print(count_items([1, 2, 3]), n, Box([1, 2]).size(), m, Box([1]) + Box([2, 3]), k, square(4), sq)\n",
        "3 n 2 m 3 k 16 sq\n"),
    "outer_names": (
        "total = 10\nadd = (k) => { total = total + k; total }\nadd(5)\nadd(7)\n"
        "mode = \"dev\"\nset_mode = (m) => { mode = m }\nset_mode(\"prod\")\nprint(total, mode)\n",
        "22 prod\n"),
    "block_names": (
        "out = []\nfor i in range(3) { sq = i * i; out.append(() => { tuple(i, sq) }) }\n"
        "{ t = \"block\"; out.append(() => { t }) }\n"
        "match [1, 2] { (a, b) => { s = a + b; out.append(() => { s * 10 }) } }\n"
        "w = 0\nwhile w < 2 { w = w + 1; u = w * 100; out.append(() => { u }) }\n"
        "print([*map((f) => { f() }, out)])\n"
        "gone = (thunk) => { try { thunk() } except { e: NameError => { \"unbound\" } } }\n"
        "print(gone(() => { sq }), gone(() => { t }), gone(() => { s }), gone(() => { u }), w)\n",
        "[(0, 0), (1, 1), (2, 4), 'block', 30, 100, 200]\nunbound unbound unbound unbound 2\n"),
    "except_and_with": (
        "struct Cm { log = None\n __enter__(self) => { self.log.append(\"in\")\n 5 }\n"
        " __exit__(self, a, b, c) => { self.log.append(\"out\")\n False } }\n"
        "f = (x) => { try { 1 / x } except { e: ZeroDivisionError => { msg = str(e); msg } } }\n"
        "log = []\nwith v = Cm(log) { got = v * 2; log.append(got) }\n"
        "print(f(0), f(2), log)\n",
        "division by zero 0.5 ['in', 10, 'out']\n"),
    "shadows_and_depths": (
        "x = \"outer\"\nshow = (x) => { x }\n"
        "make = (a) => { (b) => { (c) => { tuple(a, b, c, x) } } }\n"
        "print(show(\"param\"), x, make(1)(2)(3))\n"
        "for x in [\"loop\"] { print(x) }\nprint(x)\n",
        "param outer (1, 2, 3, 'outer')\nloop\nouter\n"),
    "module_object": (
        "c = import(\"counter\")\nc.count = 0\nc.mode = \"dev\"\nc.inc()\nc.inc()\nc.set_mode(\"prod\")\n"
        "count = 555\nprint(c.count, c.mode, c.get(), count)\nc.count = 100\nprint(c.inc(), c.count)\n",
        "2 prod (2, 'prod') 555\n101 101\n"),
    "numbers": (
        "n = 2 ** 54 + 3\nbig = 9223372036854775808\n"
        "print(n + 0.0 == float(n), n * 1.0, 9007199254740995 + 0.0, 2 ** 53 + 1 == 2.0 ** 53)\n"
        "print(match n * 512 { 9223372036854777344 => { \"lit\" } _ => { \"other\" } },"
        " match big { 0 | 9223372036854775808 => { \"or\" } _ => { \"no\" } },"
        " match tuple(big, 1) { (9223372036854775808, y) => { y } _ => { \"no\" } })\n",
        "True 1.8014398509481988e+16 9007199254740996.0 False\nlit or 1\n"),
}

ND_MODES = ("sequential", "thread", "process")


def homes(names):
    """(home, main source, files) for every home but module level, each running `names` in order."""
    marked = {name: f"print(\"== {name}\")\n" for name in names}
    function = "".join(f"home_{i} = () => {{\n{PROGRAMS[n][0]}}}\n{marked[n]}home_{i}()\n" for i, n in enumerate(names))
    method = "".join(f"struct Home{i} {{ run(self) => {{\n{PROGRAMS[n][0]}}} }}\n{marked[n]}Home{i}().run()\n"
                     for i, n in enumerate(names))
    files = dict(FILES)
    imported = ""
    for i, n in enumerate(names):
        files[f"home_{i}.omb"] = f"run = () => {{\n{PROGRAMS[n][0]}}}\n"
        imported += f"{marked[n]}import(\"home_{i}\").run()\n"
    rows = [("function", function, FILES), ("struct method", method, FILES), ("imported", imported, files)]
    for mode in ND_MODES:
        nd = "".join(f"home_{i} = ~>([0], (home_k) => {{\n{marked[n]}{PROGRAMS[n][0]}None\n}})\n"
                     for i, n in enumerate(names))
        rows.append((f"nd {mode}", f"pragma(\"nd_mode\", ND.{mode})\n" + nd, FILES))
    return rows


def blocks(out):
    """The lines of each program ("== name" first), in name order."""
    return sorted("== " + block for block in out.split("== ") if block)


class Homes(unittest.TestCase):
    maxDiff = None

    def test_every_home_prints_the_same(self):
        names = list(PROGRAMS)
        want_all = "".join(f"== {n}\n{PROGRAMS[n][1]}" for n in names)
        jobs = [(f"module level: {n}", PROGRAMS[n][0], FILES, PROGRAMS[n][1]) for n in names]
        jobs += [(home, source, files, want_all) for home, source, files in homes(names)]
        with ThreadPoolExecutor(3) as pool:
            got = list(pool.map(lambda job: three_ways(job[1], job[2]), jobs))
        for (home, _, _, want), runs in zip(jobs, got):
            for way, outcome in runs.items():
                with self.subTest(home, way=way):
                    if home == "nd process":
                        # A worker process writes its items' lines to standard error when they are done, each
                        # program's lines together; an item that cannot be sent runs here after its one-line note.
                        out = "".join(line for line in (outcome[1] + outcome[2]).splitlines(True)
                                      if not line.startswith("ND process mode: "))
                        self.assertEqual((outcome[0], blocks(out)), (0, blocks(want)))
                        continue
                    self.assertEqual(outcome, (0, want, ""))

    def test_tree_walker_agrees(self):
        # The executor of the package's Python-side interpreter: module level and wrapped in a function.
        for name, (source, want) in PROGRAMS.items():
            if "import(" in source:
                continue
            for home, text in (("module level", source), ("function", f"home_f = () => {{\n{source}}}\nhome_f()\n")):
                with self.subTest(name, home=home):
                    d = ombrel_driver.Driver()
                    d.ctx.globals.update(map=map, NameError=NameError, ZeroDivisionError=ZeroDivisionError)
                    d.run(text)
                    self.assertEqual("".join(line + "\n" for line in d.output), want)


if __name__ == "__main__":
    unittest.main()
