"""Everyday code on the VM's quick paths gives what the written code gives, through the runner (status,
standard output and standard error exactly, JIT off and on): VM functions that Python calls again and again
(sort keys, map, filter, min and max), the records such calls see and keep, and counts kept in a dict."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402

RECORDS = """struct Rec { name = ""; age = 0 }
make = (n) => {
  recs = []
  for i in range(n) { recs.append(Rec(f"r{i}", (i * 7) % 5)) }
  recs
}
names = (rs) => {
  out = []
  for r in rs { out.append(r.name) }
  out
}
"""


def in_function(source):
    body = "".join("  " + line + "\n" for line in source.splitlines())
    return "main = () => {\n" + body + "}\nmain()\n"


PLACES = [("module", lambda source: source), ("function", in_function)]

PROGRAMS = [
    # records kept past the sorts: both lists hold the same instances, which stay alive and mutable
    ("sort_keys", RECORDS + """recs = make(6)
by_age = sorted(recs, key=(r) => { r.age })
by_name = sorted(recs, key=(r) => { r.name }, reverse=True)
print(names(by_age), names(by_name))
by_age[0].age = 99
print(recs[0].age, by_name[5].age, len(recs))
keep = () => { sorted(make(4), key=(r) => { -r.age }) }
kept = keep()
print(names(kept), kept[0].age)
""", 0, "['r0', 'r5', 'r3', 'r1', 'r4', 'r2'] ['r5', 'r4', 'r3', 'r2', 'r1', 'r0']\n99 99 6\n"
        "['r2', 'r1', 'r3', 'r0'] 4\n", ""),
    # a struct redefined while records of the old type are held: each record keeps its own type's name, fields
    # and methods through sorts, printing, equality and hashing, next to records of the new type
    ("sort_redefined", """struct P { x = 0; y = 0
  show(self) => { f"old {self.x}" } }
old = [P(1, 2), P(0, 3)]
s = sorted(old, key=(p) => { p.x })
struct P { y = 0; x = 0; z = 9
  show(self) => { f"new {self.z}" } }
both = sorted(old + [P(4, 5)], key=(p) => { -p.y })
print(s[0], both)
print(s[0].show(), both[0].show(), both[0].z, s[0].y, s[0] == old[1], s[0] == P(0, 3), hash(s[1]) == hash(old[0]))
s[0].x = 7
print(old[1].x, both[2], len(set(s[0], s[1], both[0], old[0])))
""", 0, "P(x=0, y=3) [P(y=4, x=5, z=9), P(x=0, y=3), P(x=1, y=2)]\n"
        "old 0 new 9 9 3 True False True\n7 P(x=1, y=2) 3\n", ""),
    # records of no, one, three and five fields made and dropped in turn, so that each takes a slot another
    # shape left: fields read, written, printed, compared and hashed
    ("slot_reuse", """struct E { }
struct One { a = 0 }
struct Three { a = 0; b = 0; c = 0 }
struct Five { a = 0; b = 0; c = 0; d = 0; e = 0 }
out = []
for i in range(3) {
  gone = Five(i, "x", 1.5, [i], E())
  gone = None
  t = Three(f"t{i}", i * 2, One(i))
  t.b = t.b + 1
  gone = One(i)
  gone = None
  f = Five(i, "s", 2.5, [i], Three(1, 2, 3))
  f.e.c = f.a + 10
  out.append([t, f, E(), One()])
}
print(out[0], out[2])
print(out[2][1] == Five(2, "s", 2.5, [2], Three(1, 2, 12)), out[1][0].c.a, hash(out[1][3]) == hash(One(0)))
""", 0, "[Three(a='t0', b=1, c=One(a=0)), Five(a=0, b='s', c=2.5, d=[0], e=Three(a=1, b=2, c=10)), E(), One(a=0)] "
        "[Three(a='t2', b=5, c=One(a=2)), Five(a=2, b='s', c=2.5, d=[2], e=Three(a=1, b=2, c=12)), E(), One(a=0)]\n"
        "True 1 True\n", ""),
    # map, filter, min and max with VM functions, one calling sorted with another inside it, and a key that
    # sorts with itself again (the same function called while it runs)
    ("callbacks", RECORDS + """recs = make(5)
print([*map((r) => { r.age * 2 }, recs)], [*filter((r) => { r.age > 1 }, recs)] == [recs[1], recs[2], recs[4]])
print(min(recs, key=(r) => { r.age }).name, max(recs, key=(r) => { r.age }).name)
inner = (r) => { len(sorted([3, 1, r.age], key=(x) => { -x })) + r.age }
print(names(sorted(recs, key=inner)))
twice = (x) => { if x > 2 { sorted([x - 1, x - 2], key=twice)[0] } else { x } }
print(sorted([5, 3, 1], key=twice))
""", 0, "[0, 4, 8, 2, 6] True\nr0 r2\n['r0', 'r3', 'r1', 'r4', 'r2']\n[3, 1, 5]\n", ""),
    # a key that raises, at module level and in a function: the error, the place inside the key, the status
    ("raising_key", """f = (x) => { 10 / x }
print(sorted([1, 2, 0, 4], key=f))
""", 1, "", "main.omb: ZeroDivisionError: division by zero\n  1 | f = (x) => { 10 / x }\n"
              "    |                   ^\n"),
    ("raising_key_on_records", """struct R { a = 0 }
g = () => {
  f = (r) => { 10 / r.a }
  sorted([R(1), R(0)], key=f)
}
g()
""", 1, "", "main.omb: ZeroDivisionError: division by zero\n  3 |   f = (r) => { 10 / r.a }\n"
              "    |                     ^\n"),
    # sorts with key lambdas inside ND items, item by item and on the pool's threads, each item's records
    # read after its sort and after the map
    *[(f"nd_{mode}", f'pragma("nd_mode", ND.{mode})\n' + RECORDS + """by = (n) => { sorted(make(n), key=(r) => { r.age * 10 - len(r.name) }) }
got = ~>([3, 5, 2], (n) => { rs = by(n)
 [names(rs), rs[0].age] })
print(got)
firsts = ~>([4, 4], (n) => { by(n)[0] })
print(names(firsts), firsts[0].age, firsts[1].age)
""", 0, "[[['r0', 'r1', 'r2'], 0], [['r0', 'r3', 'r1', 'r4', 'r2'], 0], [['r0', 'r1'], 0]]\n"
        "['r0', 'r0'] 0 0\n", "") for mode in ("sequential", "thread")],
    # keys made once each, in order, before any comparison: equal keys keep their order both ways, over
    # records, a tuple, a dict's keys, a range, a string and nothing; a key seen through a generator, a
    # reverse that is no bool, and a sorted bound to another function take the usual call with the same result
    *[(f"sort_orders_{where}", wrap(RECORDS + """seen = []
key = (r) => { seen.append(r.name); r.age }
recs = make(7)
print(names(sorted(recs, key=key)), names(sorted(recs, key=key, reverse=True)))
print(seen == names(recs) + names(recs))
print(sorted(tuple(3, 1, 2), key=(x) => { -x }), sorted({"b": 1, "a": 2, "c": 0}.keys(), key=(k) => { k }))
print(sorted(range(6), key=(x) => { x % 3 }), sorted("sorted", key=(c) => { c }), sorted([], key=(x) => { x }))
print(sorted(iter([2, 1]), key=(x) => { x }), sorted([2, 1, 3], key=(x) => { x }, reverse=1))
print(recs.[~> (r) => { r.age * 2 }], recs[0].name)
sorted = (xs, key) => { "rebound" }
print(sorted([1], key=(x) => { x }))
"""), 0, "['r0', 'r5', 'r3', 'r1', 'r6', 'r4', 'r2'] ['r2', 'r4', 'r1', 'r6', 'r3', 'r0', 'r5']\nTrue\n"
       "[3, 2, 1] ['a', 'b', 'c']\n[0, 3, 1, 4, 2, 5] ['d', 'e', 'o', 'r', 's', 't'] []\n"
       "[1, 2] [3, 2, 1]\n[0, 4, 8, 2, 6, 0, 4] r0\nrebound\n", "") for where, wrap in PLACES],
    # a key raising on the third record after two calls, and keys that cannot be compared: Python's texts,
    # the place inside the key or at the call
    ("key_raises_on_third", RECORDS + """f = (r) => { print(r.name); if r.name == "r2" { raise ValueError(f"no {r.name}") }; r.age }
sorted(make(5), key=f)
""", 1, "r0\nr1\nr2\n", "main.omb: ValueError: no r2\n"
        "  12 | f = (r) => { print(r.name); if r.name == \"r2\" { raise ValueError(f\"no {r.name}\") }; r.age }\n"
        "     |" + " " * 72 + "^\n"),
    ("keys_not_comparable", """xs = [1, "a", 2]
sorted(xs, key=(x) => { x }, reverse=True)
""", 1, "", "main.omb: TypeError: '<' not supported between instances of 'str' and 'int'\n"
        "  2 | sorted(xs, key=(x) => { x }, reverse=True)\n    |                ^\n"),
    # counts kept in a dict, at module level and inside a function: a missing key, small, large and float
    # counts, a key that is no string, a sum past the small integers, a Counter counting keys made by `str`
    *[(f"dict_counts_{where}", wrap("""counts = dict()
for w in "a b a c a b".split() { counts[w] = counts.get(w, 0) + 1 }
counts["big"] = 2 ** 40
counts["f"] = 1.5
counts[7] = 1
for k in ["big", "f", 7, "new", "big"] { counts[k] = counts.get(k, 10) + 1 }
print(counts)
d = dict()
for i in range(3) { d["x"] = d.get("x", -2) + 3 }
d["m"] = 2 ** 62 - 2
for i in range(3) { d["m"] = d.get("m", 0) + 1 }
print(d)
cnt = import("collections").Counter()
for i in range(7) { k = str(i % 3 - 1)
  cnt[k] = cnt.get(k, 0) + 1 }
print(cnt, str(-(2 ** 46)), str(2 ** 46 - 1))
"""), 0, "{'a': 3, 'b': 2, 'c': 1, 'big': 1099511627778, 'f': 2.5, 7: 2, 'new': 11}\n"
       "{'x': 7, 'm': 4611686018427387905}\nCounter({'-1': 3, '0': 2, '1': 2}) -70368744177664 70368744177663\n",
       "") for where, wrap in PLACES],
]


class FastPaths(unittest.TestCase):
    def test_programs(self):
        for name, source, status, out, err in PROGRAMS:
            for jit in (False, True):
                with self.subTest(name, jit=jit):
                    got = run_file(source, jit=jit)
                    self.assertEqual(got[0], status, got[2])
                    self.assertEqual(got[1], out)
                    if err is not None:
                        self.assertEqual(got[2], err)


# Sort keys of every kind a sort meets, each as an Ombrel lambda and its Python twin, over more items than
# one window of keys: numbers throughout (ties, -0.0 beside 0.0, infinities, ints near and past 64 bits), and
# numbers up to some item and then another kind (a float after ints, a NaN, a bool, a string, an int past
# 64 bits), where the keys already made must give the same order as Python's own sort.
KEY_KINDS = [
    ("(i * 7919) % 97 - 40", lambda i: (i * 7919) % 97 - 40),
    ("[0.0, -0.0, 1.5, float(\"inf\"), float(\"-inf\"), -2.5][i % 6]",
     lambda i: [0.0, -0.0, 1.5, float("inf"), float("-inf"), -2.5][i % 6]),
    ("[2 ** 62, -(2 ** 63), 2 ** 63 - 1, 0, -1][i % 5]", lambda i: [2 ** 62, -(2 ** 63), 2 ** 63 - 1, 0, -1][i % 5]),
    ("if i < 2000 { i % 7 } else { (i % 5) + 0.5 }", lambda i: i % 7 if i < 2000 else (i % 5) + 0.5),
    ("if i == 1500 { float(\"nan\") } else { (i * 31 % 17) / 4.0 }",
     lambda i: float("nan") if i == 1500 else (i * 31 % 17) / 4.0),
    ("if i > 2500 { i % 2 == 0 } else { i % 3 }", lambda i: i % 2 == 0 if i > 2500 else i % 3),
    ("if i == 2999 { 2 ** 64 } else { i % 11 }", lambda i: 2 ** 64 if i == 2999 else i % 11),
    ("if i < 1030 { i % 4 } else { 1 }", lambda i: i % 4 if i < 1030 else 1),
]


class SortKeyKinds(unittest.TestCase):
    def test_orders_agree_with_python(self):
        want = []
        source = "xs = [*range(3000)]\n"
        for text, key in KEY_KINDS:
            source += (f"k = (i) => {{ {text} }}\n"
                       "print(sorted(xs, key=k))\nprint(sorted(xs, key=k, reverse=True))\n")
            want.append(str(sorted(range(3000), key=key)))
            want.append(str(sorted(range(3000), key=key, reverse=True)))
        # A string after more than a window of ints: Python's comparison error, at the call.
        source += 'sorted(xs, key=(i) => { if i == 1100 { "s" } else { i } })\n'
        err = ("main.omb: TypeError: '<' not supported between instances of 'str' and 'int'\n"
               '  26 | sorted(xs, key=(i) => { if i == 1100 { "s" } else { i } })\n     |                ^\n')
        for jit in (False, True):
            with self.subTest(jit=jit):
                status, out, stderr = run_file(source, jit=jit)
                self.assertEqual(out.splitlines(), want)
                self.assertEqual((status, stderr), (1, err))


class RecordsOutliveTheirRun(unittest.TestCase):
    def test_proxies_held_from_python_keep_their_values(self):
        # Records made and sorted by a run that Python still holds when the run's values go: every other one
        # dropped before the pipeline, the rest after it, each readable and writable to the end.
        import gc
        from ombrel._engine import Pipeline
        p = Pipeline()
        recs = p.execute(RECORDS + """rs = sorted(make(200), key=(r) => { r.age * 1000 - len(r.name) })
rs""")
        kept = recs[::2]
        del recs
        gc.collect()
        before = [(r.name, r.age) for r in kept]
        del p
        gc.collect()
        Pipeline().execute("x = 1")
        self.assertEqual([(r.name, r.age) for r in kept], before)
        self.assertEqual(before[:3], [("r100", 0), ("r110", 0), ("r120", 0)])
        kept[0].age = 7
        self.assertEqual((kept[0].age, kept[-1].name), (7, before[-1][0]))
        while kept:
            del kept[len(kept) // 2]


if __name__ == "__main__":
    unittest.main()
