"""Struct instances seen from Python and from containers: a proxy is a live
view of its instance, self-referring and long-linked instances print, compare
and hash without crashing, and only storing an instance as a key freezes it."""
import builtins
import contextlib
import gc
import io
import random
import subprocess
import sys
import textwrap
import unittest

from runner_util import run_file
from ombrel import _engine as engine
from ombrel.cachesys.memoization import standalone_cached

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import ombrel_driver  # noqa: E402

TREE_BUILTINS = ["set", "dict", "list", "str", "repr", "hash", "len", "range", "setattr", "print", "Exception",
                 "RecursionError", "TypeError"]


def run_vm(source, optimise):
    pipeline = engine.Pipeline()
    pipeline.set_optimize_override(optimise)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        pipeline.execute(source)
    return out.getvalue().splitlines()


def run_tree(source):
    driver = ombrel_driver.Driver()
    driver.ctx.globals.update({name: getattr(builtins, name) for name in TREE_BUILTINS})
    driver.ctx.globals["print"] = lambda *a: driver.output.append(" ".join(str(x) for x in a))
    driver.ctx.globals["cached"] = standalone_cached
    driver.ctx.globals["freeze"] = engine.freeze
    driver.run(source)
    return driver.output


EXECUTORS = {
    "vm": lambda s: run_vm(s, False),
    "vm optimised": lambda s: run_vm(s, True),
    "tree": run_tree,
}

NODE = "struct N { v = 0; next = None }\n"

# (name, program, exact output lines)
PROGRAMS = [
    ("self-link prints elided", NODE + textwrap.dedent("""\
        a = N(1)
        a.next = a
        print(a)
        print(str([a]), repr(a))
        print(f"<{a}>")
        b = N(2, N(3, a))
        print(b)
        """), ["N(v=1, next=...)", "[N(v=1, next=...)] N(v=1, next=...)", "<N(v=1, next=...)>",
               "N(v=2, next=N(v=3, next=N(v=1, next=...)))"]),
    ("cycle through a list prints elided", NODE + textwrap.dedent("""\
        a = N(1, [])
        a.next.append(a)
        print(a)
        """), ["N(v=1, next=[...])"]),
    ("cyclic equality and hash raise", NODE + textwrap.dedent("""\
        a = N(1)
        a.next = a
        b = N(1)
        b.next = b
        print(a == a, a == N(1), a != a)
        try { a == b } except { e: Exception => { print("eq", "recursion" in str(e)) } }
        try { hash(a) } except { e: Exception => { print("hash", "recursion" in str(e)) } }
        try { freeze(a) } except { e: Exception => { print("freeze", "cannot freeze" in str(e)) } }
        a.v = 5
        print(a.v)
        """), ["True False False", "eq True", "hash True", "freeze True", "5"]),
    ("structs in lists and dicts are live", textwrap.dedent("""\
        struct Counter { n = 0
          inc(self) => { self.n = self.n + 1 } }
        ks = [Counter(), Counter()]
        for c in ks { c.inc() }
        print(ks[0].n, ks)
        p = ks[0]
        print(p in ks, ks.count(p), ks.index(p), Counter(1) in ks, Counter(5) in ks)
        xs = [p]
        xs.remove(p)
        print(len(xs))
        d = {"k": p}
        p.inc()
        print(d)
        d["k"].inc()
        setattr(p, "n", p.n + 10)
        print(p.n, d["k"].n, ks[0].n)
        """), ["1 [Counter(n=1), Counter(n=1)]", "True 2 0 True False", "0", "{'k': Counter(n=2)}",
               "13 13 13"]),
    ("a lookup leaves the instance mutable; a key freezes it", textwrap.dedent("""\
        struct P { x = 0 }
        p = P(1)
        print(p in set(), dict().get(p), {P(1): "k"}.get(p))
        f = cached((q) => { q.x * 2 })
        print(f(p))
        p.x = 5
        print(p.x, f(p))
        s = set()
        s.add(p)
        try { p.x = 6 } except { e: Exception => { print("frozen", p.x) } }
        """), ["False None k", "2", "5 10", "frozen 5"]),
]


class Programs(unittest.TestCase):
    def test_table(self):
        for name, source, expected in PROGRAMS:
            for executor, run in EXECUTORS.items():
                with self.subTest(name, executor=executor):
                    self.assertEqual(run(source), expected)


class NdModes(unittest.TestCase):
    def test_broadcast_and_nd_map_mutate_the_listed_instances(self):
        source = textwrap.dedent("""\
            struct Counter { n = 0
              inc(self) => { self.n = self.n + 1
                self } }
            ks = [Counter(), Counter(5)]
            ks.[(c) => { c.inc() }]
            print(ks)
            rs = ~>(ks, (c) => { c.inc() })
            print(ks, rs)
            """)
        for mode in ("sequential", "thread", "process"):
            with self.subTest(mode=mode):
                pipeline = engine.Pipeline()
                pipeline.set_nd_mode(mode)
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    pipeline.execute(source)
                self.assertEqual(out.getvalue().splitlines(), [
                    "[Counter(n=1), Counter(n=6)]", "[Counter(n=2), Counter(n=7)] [Counter(n=2), Counter(n=7)]"])


class Runner(unittest.TestCase):
    def test_programs_through_the_runner_jit_on_and_off(self):
        for name, source, expected in PROGRAMS[:4]:
            for jit in (False, True):
                with self.subTest(name, jit=jit):
                    status, out, err = run_file(source, jit=jit, timeout=60)
                    self.assertEqual((status, out.splitlines(), err), (0, expected, ""))


CHAIN = NODE.replace("{", "{{").replace("}", "}}") + textwrap.dedent("""\
    h = None
    for i in range({n}) {{ h = N(i, h) }}
    g = None
    for i in range({n}) {{ g = N(i, g) }}
    xs = [h]
    s = str(xs)
    print(s[:26], s.count("N("), s[-12:])
    print(xs[0] == h, h == h)
    try {{ print("eq", h == g) }} except {{ e: Exception => {{ print("eq raised") }} }}
    try {{ hash(h)
      print("hash ok") }} except {{ e: Exception => {{ print("hash raised") }} }}
    """)


def run_chain(n):
    """Runs the chain program in a child (a crash must not take the suite down);
    gives its status, output, seconds and peak resident kilobytes."""
    probe = textwrap.dedent(f"""\
        import resource, sys, time
        from ombrel import _engine as engine
        source = sys.stdin.read()
        start = time.perf_counter()
        engine.Pipeline().execute(source)
        took = time.perf_counter() - start
        print("@", took, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        """)
    proc = subprocess.run([sys.executable, "-c", probe], input=CHAIN.format(n=n), capture_output=True, text=True,
                          timeout=120)
    lines = proc.stdout.splitlines()
    took, rss = (float(x) for x in lines[-1].split()[1:]) if lines and lines[-1].startswith("@") else (0, 0)
    return proc.returncode, lines[:-1], proc.stderr, took, rss


class Chains(unittest.TestCase):
    def test_depths_run_in_linear_time_and_memory(self):
        # Quadratic cost would make the 200,000-node run a hundred times
        # slower than the 20,000-node one; linear makes it ten.
        results = {}
        for n in (1000, 20000, 200000):
            status, out, err, took, rss = run_chain(n)
            with self.subTest(n=n):
                self.assertEqual(status, 0, err[-2000:])
                self.assertEqual(out[0].split(" ")[0], "[N(v=%d," % (n - 1))
                # Deep graphs compare and hash up to Python's recursion limit.
                deep = ["eq raised", "hash raised"] if n > 10000 else ["eq True", "hash ok"]
                self.assertEqual(out[1:], ["True True"] + deep)
            results[n] = (took, rss)
        t20, t200 = results[20000][0], results[200000][0]
        self.assertLess(t200, 40 * max(t20, 0.01), results)
        # Peak memory grows by the nodes themselves: well under 1.5 KB a node
        # (the smaller runs fit in what the interpreter has at its start).
        base = results[1000][1]
        self.assertLess(results[200000][1] - base, 1.5 * 200000, results)


class PythonViews(unittest.TestCase):
    def test_writes_cross_both_ways_and_outlive_the_pipeline(self):
        p = engine.Pipeline()
        s = p.execute("struct P { x = 0; y = None }\nkeep = P(1)\nkeep")
        s.x = 5
        self.assertEqual(p.execute("keep.x"), 5)
        p.execute("keep.x = 7\nkeep.y = [keep.x]")
        self.assertEqual((s.x, s.y, repr(s)), (7, [7], "P(x=7, y=[7])"))
        self.assertEqual(s, p.execute("keep"))
        self.assertEqual(p.execute("keep == [keep][0]"), True)
        del p
        gc.collect()
        self.assertEqual((s.x, s.y), (7, [7]))
        s.x = 8
        self.assertEqual(repr(s), "P(x=8, y=[7])")

    def test_cyclic_result(self):
        p = engine.Pipeline()
        a = p.execute(NODE + "a = N(1)\na.next = a\na")
        self.assertEqual((repr(a), a.next.next.v), ("N(v=1, next=...)", 1))
        self.assertEqual(a, a.next)
        b = p.execute("b = N(1)\nb.next = b\nb")
        with self.assertRaises(RecursionError):
            a == b
        with self.assertRaises(RecursionError):
            hash(a)
        # The cycle survives its pipeline as a cycle of proxies.
        del p
        gc.collect()
        self.assertEqual(repr(a.next), "N(v=1, next=...)")
        self.assertIs(a.next.next, a.next.next.next)

    def test_crossing_into_another_pipeline_copies_the_graph(self):
        a = engine.Pipeline().execute(NODE + "a = N(1)\na.next = N(2, a)\na")
        show = engine.Pipeline().execute(NODE + "(a) => { [a.v, a.next.v, a.next.next.v, str(a)] }")
        self.assertEqual(show(a), [1, 2, 1, "N(v=1, next=N(v=2, next=...))"])

    def test_hash_freezes_but_lookups_do_not(self):
        p = engine.Pipeline()
        s = p.execute("struct P { x = 0 }\nkeep = P(1)\nkeep")
        self.assertEqual(p.execute("[keep in set(), dict().get(keep)]"), [False, None])
        p.execute("keep.x = 2")
        {s: 1}
        with self.assertRaisesRegex(TypeError, r"cannot mutate 'P' after it has been hashed"):
            s.x = 3
        with self.assertRaisesRegex(Exception, r"cannot mutate 'P' after it has been hashed"):
            p.execute("keep.x = 3")


class Property(unittest.TestCase):
    """Random mutations of two instances through every kind of holder; every
    view agrees after each step."""

    SETUP = textwrap.dedent("""\
        struct P { x = 0; o = None }
        a = P(0)
        b = P(1)
        xs = [a, b]
        d = {"a": a, "b": b}
        [a, b]
        """)
    PATHS = ["{n}", "xs[{i}]", 'd["{n}"]']

    def check(self, optimise, seed):
        rng = random.Random(seed)
        p = engine.Pipeline()
        p.set_optimize_override(optimise)
        proxies = dict(zip("ab", p.execute(self.SETUP)))
        expected = {"a": [0, None], "b": [1, None]}
        for step in range(120):
            n = rng.choice("ab")
            field = rng.choice(["x", "o"])
            value = rng.choice([rng.randint(-5, 5), "s%d" % step, None, "a", "b"])
            if rng.random() < 0.3:
                py_value = proxies[value] if value in ("a", "b") else value
                setattr(rng.choice([proxies[n], p.execute(n)]), field, py_value)
            else:
                path = rng.choice(self.PATHS).format(n=n, i="ab".index(n))
                text = value if value in ("a", "b") else repr(value).replace("'", '"')
                p.execute(f"{path}.{field} = {text}")
            expected[n][0 if field == "x" else 1] = value
            for m in "ab":
                i = "ab".index(m)
                views = p.execute(f'[[{m}.x, {m}.o], [xs[{i}].x, xs[{i}].o], [d["{m}"].x, d["{m}"].o]]')
                views.append([proxies[m].x, proxies[m].o])
                for got in views:
                    for k, w in enumerate(expected[m]):
                        with self.subTest(seed=seed, step=step, view=m, field=k):
                            self.assertEqual(got[k], proxies[w] if w in ("a", "b") else w)

    def test_random_mutations(self):
        for optimise in (False, True):
            for seed in (1, 2):
                self.check(optimise, seed)


if __name__ == "__main__":
    unittest.main()
