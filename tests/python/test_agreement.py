"""The VM (through `Pipeline`, optimisation on and off) and the tree-walking executor give the same results.

Each program's outcome is its last statement's value (by repr) or the type of the error it raises, plus what
it printed. Differences the language keeps between the executors are left out of the corpus: a while loop's
value, bitwise operators on sets and a standalone filter with a sequence operand.
"""
import builtins
import contextlib
import gc
import glob
import io
import os
import resource
import subprocess
import sys
import tempfile
import threading
import unittest

from ombrel import _engine as engine
import ombrel_driver
from vm_asm import live_slots

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# `./dev test --asan` preloads the sanitizer runtimes into the uninstrumented interpreter.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# The builtins the pipeline's globals offer that the corpus uses; the driver gets the same objects.
BUILTINS = ["abs", "min", "max", "range", "len", "int", "float", "str", "bool", "list", "dict", "tuple", "set",
            "sorted", "reversed", "enumerate", "zip", "map", "filter", "repr", "sum", "round", "isinstance",
            "print", "iter", "next", "any", "all", "Exception", "TypeError", "ValueError", "NameError",
            "IndexError", "KeyError", "AttributeError", "ZeroDivisionError", "RuntimeError", "OverflowError",
            "ArithmeticError", "LookupError", "StopIteration"]

CORPUS = {
    # names a module-level match arm, guard or except clause binds, read by called code
    "module_bindings_read_by_callees": (
        'n = 0\ne = "none"\nshow = () => { tuple(n, e) }\nout = []\n'
        'match 1 { n if show()[0] == 1 => { out.append(show()) } }\n'
        'match 2 { n if show()[0] == 5 => { } _ => { out.append(show()) } }\n'
        'bump = (r) => { n = n + 10; r }\nmatch 3 { k if bump(False) => { } _ => { out.append(show()) } }\n'
        'try { raise "boom" } except { e: Exception => { out.append(show()) } }\nprint(out)\nshow()'),
    # arithmetic
    "int_edges": "a = 2 ** 46\nb = 2 ** 63\nprint(a * 3, a * a, b - 1, b + b, -b - 1, 9223372036854775807 + 1)\n(2 ** 62) * 4",
    "int_mul_overflow": "x = 3037000500\nprint(x * x, -x * x)\n[x * x, 70368744177664 * 131072]",
    "floats": "print(0.1 + 0.2, 1e300 * 1e10, -0.0, 2.5 * 4, 1 / 3)\n7.0 / 2",
    "division": "print(7 / 2, -7 / 2, 7 // 2, -7 // 2, 7 // -2, 7.5 // 2, -7.5 // 2)\n-7 // 2.0",
    "modulo_negatives": "print(-7 % 3, 7 % -3, -7 % -3, -7.5 % 2, 7.5 % -2)\n(-(2 ** 70)) % 7",
    "power": "print(2 ** 10, 2 ** -1, (-2) ** 3, 2.0 ** 0.5, 10 ** 19, (-8) ** 2)\n2 ** 3 ** 2",
    "int_float_mix": "print(9007199254740993 == 9007199254740992.0, 9007199254740993 > 9007199254740992.0, 1 == 1.0)\n3 + 0.5",
    "shifts_bits": "print(1 << 64, 1 << 63, -1 >> 3, 5 & 3, 5 | 3, 5 ^ 3, ~5)\n(2 ** 70) >> 60",
    "div_zero_caught": "try { 1 // 0 } except { e: ZeroDivisionError => { print(\"zde\", e) } }\ntry { 5 % 0 } except { e: ZeroDivisionError => { \"mod\" } }",
    # what a handler binds: one text per error, whichever executor ran
    "handler_binds_name": "r = []\ntry { y = zz + 1 } except { e: NameError => { r.append(e) } }\n"
                          "try { lenn([1]) } except { e: NameError => { r.append(e) } }\nr",
    "handler_binds_division": "r = []\nfor f in [() => { 1 % 0 }, () => { 1 // 0 }, () => { 1 / 0 }, () => { 1.0 / 0 }, "
                              "() => { 1.5 % 0 }, () => { 1.5 // 0 }, () => { (2 ** 70) % 0 }, () => { 1j / 0 }, "
                              "() => { True % False }, () => { [1, 2].[% 0] }, () => { [1.0].[/ 0] }, "
                              "() => { [[1]].[.[// 0]] }, () => { [2 ** 70].[% 0] }] {\n"
                              " try { f() } except { e: ZeroDivisionError => { r.append(e) } } }\nr",
    "handler_binds_struct_calls": "struct P { a; b }\nr = []\nfor f in [() => { P(1) }, () => { P(b=1) }, () => { P(1, 2, 3) }, "
                                  "() => { P(z=1) }, () => { P(1, a=2) }, () => { P(1, a=2, b=3) }] {\n"
                                  " try { f() } except { e: TypeError => { r.append(e) } } }\nr.append(P(a=None, b=1).a)\nr",
    "handler_binds_lookups": "r = []\nfor f in [() => { [1][5] }, () => { dict()[\"k\"] }, () => { None.foo }, () => { \"a\" + 1 }, "
                             "() => { len(5) }, () => { int(\"x\") }, () => { (5)(1) }, () => { ((a) => { a })(1, 2) }] {\n"
                             " try { f() } except { e: Exception => { r.append(e) } } }\nr",
    "handler_binds_unary": "struct P { a }\nenum Col { Red; Green }\nr = []\nfor f in [() => { ~1.5 }, () => { ~None }, "
                           "() => { ~P(1) }, () => { +P(1) }, () => { ~Col.Red }, () => { -P(1) }, () => { ~1j }] {\n"
                           " try { f() } except { e: TypeError => { r.append(e) } } }\nr + [+Col.Red, ~5, ~(2 ** 70)]",
    "handler_binds_shifts": "r = [1 >> (2 ** 70), -1 >> (2 ** 70), 0 << (2 ** 70), (2 ** 70) >> 5000000000]\n"
                            "for f in [() => { 1 << (2 ** 70) }, () => { 1 << -(2 ** 70) }, () => { 1 >> -1 }] {\n"
                            " try { f() } except { e: Exception => { r.append(e) } } }\nr",
    # comparisons
    "comparisons": "print(1 < 2, 2 <= 2, 3 > 4, 3 >= 3, 1 == 1, 1 != 2, \"a\" < \"b\", [1, 2] < [1, 3])\nNone is None",
    "chained": "a = 1\nb = 2\nc = 3\nprint(a < b < c, a < c < b, 1 < 2 <= 2 < 3, 3 > 2 > 1 > 0)\na < b > c",
    "chained_once": "n = 0\nf = () => { n = n + 1\n 5 }\nr = 1 < f() < 10\n[r, n]",
    "membership": "print(2 in [1, 2], 5 not in [1, 2], \"b\" in \"abc\", 1 in dict(a=1), \"a\" in dict(a=1))\n[] is not None",
    "logic": "print(1 and 2, 0 and 2, 0 or 3, None or \"x\", not 0, not [1])\nTrue and False or True",
    # strings
    "strings": "s = \"hello\"\nprint(s.upper(), s[1], s[-1], s[1:3], s * 2, s + \" world\", len(s))\n\"-\".join([\"a\", \"b\", \"c\"])",
    "fstrings": "x = 42\nname = \"ada\"\nprint(f\"{x}\", f\"{x + 1}!\", f\"{name!r:>8}\", f\"{x:05d}\", f\"{3.14159:.2f}\")\nf\"{name} is {x * 2}\"",
    "string_methods": "print(\"a,b,c\".split(\",\"), \"  x \".strip(), \"abc\".replace(\"b\", \"B\"), \"abc\".startswith(\"a\"))\n\"%s-%d\" % tuple(\"x\", 3)",
    # collections
    "lists": "xs = [3, 1, 2]\nxs.append(4)\nxs[0] = 9\nprint(xs, sorted(xs), xs + [5], xs * 2, len(xs))\nxs.pop()",
    "tuples_unpack": "t = tuple(1, 2, 3)\na, b, c = t\n(h, *rest) = [1, 2, 3, 4]\nprint(a + b + c, h, rest, t[1:])\nx, (y, z) = [5, [6, 7]]\n[x, y, z]",
    "dicts": "d = dict(a=1, b=2)\nd[\"c\"] = 3\nprint(d, d[\"a\"], d.get(\"z\", 0), list(d.keys()), len(d))\ne = {\"k\": 1, \"k\": 2, \"j\": 3}\ne",
    "sets": "s = set(1, 2, 3)\ns.add(2)\nprint(len(s), 2 in s, sorted(s))\nsorted(set(*[3, 1, 1]))",
    "spreads": "xs = [2, 3]\nprint([1, *xs, 4], tuple(0, *xs))\nm = dict(a=1)\n{**m, \"b\": 2}",
    "slicing": "x = [*range(10)]\nprint(x[2:5], x[::2], x[::-1], x[-3:], x[:-7], x[1:8:3], x[5:1:-2])\n\"abcdef\"[::-2]",
    "slice_assign": "x = [1, 2, 3, 4]\nx[1:3] = [9]\nx",
    "nested_index": "m = [[1, 2], [3, 4]]\nm[1][0] = 7\nprint(m[1], m[-1][-1])\nd = dict(a=[1, 2])\nd[\"a\"][1]",
    # control flow
    "if_elif": "f = (n) => { if n < 0 { \"neg\" } elif n == 0 { \"zero\" } else { \"pos\" } }\n[f(-1), f(0), f(5)]",
    "if_value": "x = if 1 > 2 { \"a\" } else { \"b\" }\nx",
    "while_loop": "i = 0\ns = 0\nwhile i < 10 { i = i + 1\n if i % 2 == 0 { continue }\n s = s + i }\ns",
    "range_steps": "print(list(range(0, 10, 3)), list(range(10, 0, -3)), list(range(5, 5)))\ns = 0\nfor i in range(10, -10, -4) { s = s + i }\ns",
    "range_past_small_ints": "a = []\nfor k in range(2 ** 46 - 2, 2 ** 46 + 2) { a.append(k) }\nb = []\nfor k in range(-2 ** 46 + 1, -2 ** 46 - 2, -1) { b.append(k) }\nc = []\nfor k in range(2 ** 46 - 2, 2 ** 46 + 300, 100) { c.append(k) }\nd = []\nfor k in range(2 ** 80, 2 ** 80 + 2) { d.append(k - 2 ** 80) }\n[a, b, c, d]",
    "range_bool_bounds": "a = []\nfor k in range(True, 3) { a.append(k) }\nb = []\nfor k in range(False, True) { b.append(k) }\n[a, b]",
    "range_float_bound": "n = 0\nfor k in range(2.5) { n = n + 1 }\nn",
    "range_str_stop": "f = () => { for k in range(1, \"a\") { 1 } }\nf()",
    "for_break_continue": "out = []\nfor i in range(10) {\n if i == 7 { break }\n if i % 2 { continue }\n out.append(i)\n}\nout",
    "nested_loops": "out = []\nfor i in range(3) { for j in range(3) { if j > i { break }\n out.append([i, j]) } }\nout",
    "for_iterators": "d = dict(a=1, b=2)\nout = []\nfor k, v in d.items() { out.append(f\"{k}={v}\") }\nfor c in \"xy\" { out.append(c) }\nfor i, x in enumerate([5, 6]) { out.append(i * x) }\nout",
    "loop_var_after": "i = 100\nfor i in range(3) { }\nj = 100\nfor j in range(3) { j = j * 10 }\n[i, j]",
    "for_over_iter": "it = iter([1, 2, 3])\nfirst = next(it)\nrest = []\nfor x in it { rest.append(x) }\n[first, rest]",
    # functions
    "defaults_kwargs": "f = (a, b = 2, c = 3) => { a * 100 + b * 10 + c }\n[f(1), f(1, 5), f(1, c=9), f(a=4, b=0, c=0)]",
    "closures_counter": "make = () => { n = 0\n () => { n = n + 1\n n } }\nc1 = make()\nc2 = make()\nc1()\nc1()\nc2()\n[c1(), c2()]",
    "closure_capture_loop": "fs = []\nfor i in range(3) { fs.append((x) => { x + i }) }\nfs.[(f) => { f(10) }]",
    "higher_order": "compose = (f, g) => { (x) => { f(g(x)) } }\ninc = (x) => { x + 1 }\ncompose(inc, (x) => { x * 2 })(5)",
    "recursion": "fact = (n) => { if n <= 1 { 1 } else { n * fact(n - 1) } }\nfib = (n) => { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }\n[fact(25), fib(15)]",
    "tail_calls_deep": "f = (n, acc) => { if n == 0 { return acc } else { return f(n - 1, acc + n) } }\ng = (n, acc = 0) => { if n == 0 { acc } else { g(n - 1, acc + 1) } }\n[f(100000, 0), g(50000)]",
    # A function calling itself reuses its own frame's code without a table lookup: a frame entered
    # some other way since (a struct method, a tail call), another argument count or another closure
    # of the same code each take the call as written.
    "self_call_frame_reused_by_method": "struct S {\n k = 0\n m(self) => { f(1) + 100 }\n}\nf = (n) => { if n < 1 { 0 } else { f(n - 1) + 10 } }\n[f(3), S(0).m(), S(0).m(), f(2)]",
    "self_call_after_tail_call": "h = (n) => { if n <= 0 { 0 } else { g(n - 1) + 1 } }\ng = (n) => { return h(n - 1) }\n[g(5), g(5), g(4), g(0)]",
    "self_call_fewer_arguments": "f = (a, b = 7) => { if a == 0 { b } else { f(0, 3) + f(0, 3) + f(a - 1) } }\n[f(1, 1), f(2, 5)]",
    "self_call_other_closure": "make = (k) => { (n, other) => { if n == 0 { k } else { other(n - 1, other) * 10 + k } } }\na = make(1)\nb = make(2)\n[a(2, b), a(2, a)]",
    "mutual_recursion": "ev = (n) => { if n == 0 { True } else { od(n - 1) } }\nod = (n) => { if n == 0 { False } else { ev(n - 1) } }\n[ev(10), od(7)]",
    "early_return": "f = (xs) => { for x in xs { if x > 2 { return x } }\n -1 }\n[f([1, 5, 3]), f([])]",
    "builtin_calls": "print(max(3, 9, 2), min([4, 1]), abs(-3), round(2.675, 2), sorted([3, 1], reverse=True))\n[*zip([1, 2], \"ab\")]",
    # structs
    "struct_basics": "struct P { x = 0; y = 0 }\np = P(1, 2)\nq = P(y=5)\np.x = 10\nprint(p.x, p.y, q.x, q.y)\n[p.x + q.y, P().x]",
    "struct_methods": "struct Acc { n = 0\n add(self, k) => { Acc(self.n + k) }\n get(self) => { self.n } }\na = Acc()\nfor i in range(5) { a = a.add(i) }\na.get()",
    "struct_operators": "struct V { x = 0; y = 0\n op +(self, o) => { V(self.x + o.x, self.y + o.y) }\n op *(self, k) => { V(self.x * k, self.y * k) }\n op ==(self, o) => { self.x == o.x and self.y == o.y } }\nv = V(1, 2) + V(3, 4) * 2\n[v.x, v.y, V(1, 1) == V(1, 1), V(1, 1) == V(1, 2)]",
    "struct_init": "count = [0]\nstruct C { a = 0; b = 0\n init(self) => { count[0] = count[0] + 1\n self.b = self.a * 2 } }\nc = C(4)\n[c.a, c.b, count[0]]",
    "struct_method_returns_self": "n = [0]\nstruct S { v = 0\n init(self) => { n[0] = n[0] + 1 }\n me(self) => { self } }\ns = S()\ns.me().me()\nn[0]",
    "struct_inheritance": "struct A { x = 1\n f(self) => { \"A\" + str(self.x) }\n g(self) => { \"g\" } }\nstruct B extends(A) { f(self) => { \"B\" + super().f() } }\nb = B(7)\n[b.f(), b.g(), b.x]",
    "struct_traits": "trait Shape { name = \"shape\"\n describe(self) => { f\"{self.name}:{self.area()}\" }\n @abstract area(self) }\nstruct Sq implements(Shape) { s = 1\n name = \"sq\"\n area(self) => { self.s * self.s } }\nSq(3).describe()",
    "struct_static": "struct M { v = 0\n @static make(k) => { M(k * 2) } }\nM.make(4).v",
    "struct_repr": "struct P { x = 0; y = \"a\" }\n[str(P(1)), repr(P(2, \"b\"))]",
    "abstract_missing": "trait T { @abstract area(self) }\nstruct S implements(T) { n = 0 }\ntry { S().area() } except { e: Exception => { \"err\" } }",
    "struct_as_dict_key": "struct P { x = 0 }\np = P(1)\nd = dict()\nd[p] = \"v\"\n[d[p], p in d, len(set(p, p))]",
    "struct_ne_from_eq": "struct P { x = 0\n op ==(self, o) => { self.x == o.x } }\n[P(1) != P(1), P(1) != P(2)]",
    "struct_field_set_new": "struct P { x = 0 }\np = P()\ntry { p.y = 1\n \"set\" } except { e: AttributeError => { \"refused\" } }",
    "struct_nested_methods": "struct A { v = 1\n get(self) => { self.v } }\nstruct B { a = None\n total(self) => { self.a.get() * 10 } }\nB(A(4)).total()",
    "enum_variant_attr": "enum E { A; B }\n[E.A.name, E.B.name]",
    "union_variant_is": "union U { X(v) Y }\n[U.Y == U.Y, U.X(1) == U.X(2)]",
    "grandparent_super": "struct A { f(self) => { \"A\" } }\nstruct B extends(A) { f(self) => { \"B\" + super().f() } }\nstruct C extends(B) { f(self) => { \"C\" + super().f() } }\nC().f()",
    "super_with_arguments": "struct A { f(self) => { 1 } }\nstruct B extends(A) { f(self) => { super(1).f() } }\nB().f()",
    # enums and unions
    "enum_match": "enum Light { Red; Amber; Green }\nnxt = (l) => { match l { Light.Red => { Light.Green } Light.Green => { Light.Amber } Light.Amber => { Light.Red } } }\nl = Light.Red\nout = []\nfor i in range(4) { out.append(str(l))\n l = nxt(l) }\nout",
    "union_match": "union Shape { Circle(r: float) Rect(w: float, h: float) Point }\narea = (s) => { match s { Shape.Circle{r} => { 3 * r * r } Shape.Rect{w, h} => { w * h } _ => { 0 } } }\n[area(Shape.Circle(2)), area(Shape.Rect(2, 5)), area(Shape.Point)]",
    "match_guards_literals": "cl = (n) => { match n { 0 => { \"zero\" } 1 | 2 | 3 => { \"small\" } \"s\" => { \"str\" } None => { \"none\" } n if n < 0 => { \"neg\" } _ => { \"big\" } } }\n[cl(0), cl(2), cl(-4), cl(\"s\"), cl(None), cl(99)]",
    "match_tuple_star": "m = (v) => { match v { (a, b) => { a + b } (a, *rest, z) => { [a, rest, z] } _ => { \"other\" } } }\n[m(tuple(1, 2)), m([1, 2, 3, 4]), m(5)]",
    "match_struct_pattern": "struct P { x = 0; y = 0 }\nm = (v) => { match v { P{x, y} => { x + y } _ => { \"no\" } } }\n[m(P(2, 3)), m(4)]",
    "match_nested": "union Opt { Some(value) Nothing }\nf = (o) => { match o { Opt.Some{value} if value > 10 => { \"big\" } Opt.Some{value} => { value } Opt.Nothing => { \"none\" } } }\n[f(Opt.Some(50)), f(Opt.Some(3)), f(Opt.Nothing)]",
    "match_value": "x = match 7 { 1 => { \"one\" } _ => { \"many\" } }\nx",
    # exceptions
    "try_builtin": "out = []\ntry { int(\"x\") } except { e: ValueError => { out.append(str(e)) } }\ntry { [1][5] } except { e: Exception => { out.append(\"exc\") } } finally { out.append(\"fin\") }\nout",
    "try_lookup_errors": "out = []\ntry { [1][5] } except { e: IndexError => { out.append(\"idx\") } }\ntry { dict()[\"k\"] } except { e: KeyError => { out.append(\"key\") } }\ntry { None.foo } except { e: AttributeError => { out.append(\"attr\") } }\nout",
    "try_finally_order": "out = []\nf = () => { try { out.append(\"body\")\n return 1 } finally { out.append(\"fin\") } }\nr = f()\n[r, out]",
    "try_reraise": "out = []\ntry { try { 1 / 0 } except { e: ZeroDivisionError => { out.append(\"inner\")\n raise } } } except { e: ZeroDivisionError => { out.append(\"outer\") } }\nout",
    "try_struct_exception": "struct MyErr extends(Exception) { msg = \"\" }\nr = 0\ntry { raise MyErr(\"bad\") } except { e: MyErr => { r = \"caught \" + str(e) } }\nr",
    "try_catch_all": "safe = (a, b) => { try { a / b } except { _ => { None } } }\n[safe(10, 4), safe(1, 0)]",
    "try_raise_value": "r = 0\ntry { raise ValueError(\"v\") } except { e: TypeError => { r = \"t\" } e: ValueError => { r = \"v:\" + str(e) } }\nr",
    "try_in_loop": "out = []\nfor x in [1, 0, 2] { try { out.append(10 // x) } except { e: ZeroDivisionError => { out.append(\"z\")\n continue } } finally { out.append(\"f\") } }\nout",
    "try_nested_finally": "out = []\ntry { try { raise KeyError(\"k\") } finally { out.append(1) } } except { e: KeyError => { out.append(2) } } finally { out.append(3) }\nout",
    # broadcasts
    "broadcast_ops": "xs = [1, 2, 3, 4, 5]\nprint(xs.[* 10], xs.[+ 0.5], xs.[- 1], xs.[** 2], xs.[// 2], xs.[% 2])\n[1.5, 2.5].[+ 1]",
    "broadcast_unary": "xs = [1, -2, 3]\n[xs.[-], xs.[abs], xs.[not], xs.[~]]",
    "broadcast_filter": "xs = [1, 2, 3, 4, 5]\nprint(xs.[if > 2], xs.[if (x) => { x % 2 == 0 }])\nxs.[if == 3]",
    "broadcast_mask": "xs = [1, 5, 3]\nxs.[> 2]",
    "broadcast_function": "xs = [1, 2, 3]\nsq = (x) => { x * x }\n[xs.[sq], xs.[(x) => { x + 1 }], xs.[str]]",
    "broadcast_nested": "m = [[1, -2], [-3, 4]]\n[m.[.[* 2]], m.[.[abs]]]",
    "broadcast_big_ints": "xs = [2 ** 62, -(2 ** 63), 3]\n[xs.[* 4], xs.[+ 1], xs.[// 3], xs.[> 0]]",
    "broadcast_float_edges": "xs = [1.0, -0.0, 2.5]\n[xs.[// 0.5], xs.[% 2], xs.[* -1]]",
    "broadcast_div_zero": "try { [1, 2].[/ 0] } except { e: ZeroDivisionError => { \"zde\" } }",
    "broadcast_mixed_types": "xs = [1, 2.5, 2 ** 60 + 1]\n[xs.[* 2], xs.[if > 1]]",
    "nd_map": "xs = [1, 2, 3]\nprint(~>(xs, (x) => { x + 100 }))\n[1, 2].[~> (x) => { x * 3 }]",
    "nd_recursion": "fib = (n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\nprint(~~(20, fib))\n[3, 4, 5].[~~ fib]",
    "broadcast_struct_elems": "struct P { x = 0 }\nps = [P(1), P(2)]\nps.[(p) => { p.x * 10 }]",
    "kernel_list_vs_tuple": "xs = [9223372036854775807, -9223372036854775808, 0, -1, True, 3]\nt = tuple(*xs)\n[xs.[+ 1] == [*t.[+ 1]], xs.[* -1] == [*t.[* -1]], xs.[// 3] == [*t.[// 3]], xs.[% -3] == [*t.[% -3]], xs.[- 1]]",
    "kernel_float_specials": "xs = [0.0, -0.0, 1e-310, float(\"inf\"), 1e308]\n[str(xs.[* -1]), str(xs.[+ 0.0]), str(xs.[* 10]), xs.[> 0]]",
    "kernel_float_floordiv": "[7.5, -7.5, 1.0, 0.3].[// 0.1]",
    "kernel_float_mod": "[7.5, -7.5, 1.0].[% 0.1]",
    "kernel_int_pow": "[2, 3, -2].[** 40]",
    "kernel_int_div_big": "[2 ** 53 + 1, 2 ** 60 + 3].[/ 1]",
    "kernel_cmp_big_scalar": "[2 ** 53, 2 ** 53 + 1].[== 9007199254740993]",
    "kernel_lengths": "ok = []\nfor n in range(34) { xs = [*range(n)]\n ok.append(xs.[* 2] == [*range(0, 2 * n, 2)] and len(xs.[if >= 0]) == n) }\nall(ok)",
    "nd_map_none_elem": "[1, None].[~> (x) => { x == None }]",
    "nd_map_kw": "~>([1, 2], f=(x) => { x * 5 })",
    "nd_rec_kw": "~~(5, h=(n, recur) => { if n == 0 { 0 } else { n + recur(n - 1) } })",
    "nd_error_kinds": "f = (n, recur) => { if n == 0 { 1 // 0 } else { recur(n - 1) } }\ng = ~~(n, recur) => { if n == 0 { [][1] } else { recur(n - 1) } }\nr = []\ntry { ~~(3, f) } except { e: ZeroDivisionError => { r.append(\"zde\") } }\ntry { g(3) } except { e: IndexError => { r.append(\"idx\") } }\nr",
    "nd_declaration": "f = ~~(n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n[f(10), f(1)]",
    "nd_broadcast_nested": "f = (n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n[[3, 4], [5]].[.[~~ f]]",
    "bc_nested_three": "[[[1, 2]], [[3]]].[.[.[+ 1]]]",
    "bc_fn_two_levels": "inc = (x) => { x + 1 }\n[[1], [2, 3]].[.[inc]]",
    "with_exception_exit": "struct CM { log = None\n __enter__(self) => { self }\n __exit__(self, a, b, c) => { self.log.append(\"exit\")\n True } }\nlog = []\nwith c = CM(log) { raise ValueError(\"x\") }\nlog",
    "with_exit_false_propagates": "struct CM { log = None\n __enter__(self) => { self }\n __exit__(self, a, b, c) => { self.log.append(\"exit\")\n False } }\nlog = []\nr = 0\ntry { with c = CM(log) { raise ValueError(\"x\") } } except { e: ValueError => { r = 1 } }\n[r, log]",
    # pragmas
    "pragma_tco": "pragma(\"tco\", False)\nf = (n) => { if n == 0 { 0 } else { f(n - 1) } }\nf(200)",
    "pragma_optimize": "pragma(\"optimize\", 0)\nif True { y = 1 }\ny + 1",
    "pragma_nd_mode": "pragma(\"nd_mode\", \"sequential\")\n[1, 2].[~> (x) => { x * 2 }]",
    "pragma_optimize_levels": "pragma(\"optimize\", 3)\nif True { y = 4 }\nx = 2 ** 10\n[y, x]",
    "pragma_optimize_zero": "pragma(\"optimize\", 0)\nif True { y = 4 }\nk = 1 << 64\n[y, k]",
    "pragma_nd_memo": "pragma(\"nd_memoize\", True)\nfib = (n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n~~(15, fib)",
    "pragma_in_fn_ignored": "f = () => { pragma(\"optimize\", 0)\n if True { q = 1 }\n q }\nf()",
    "pragma_tco_on_deep": "pragma(\"tco\", True)\nf = (n) => { if n == 0 { \"done\" } else { f(n - 1) } }\nf(1500)",
    # misc
    "truthiness": "print(\"\" and 1, [] or \"empty\", not \"\", not [], 0.0 or None)\n[bool(\"\"), bool([0]), None ?? 5, 0 ?? 5]",
    "dict_order": "d = dict()\nd[\"z\"] = 1\nd[\"a\"] = 2\nd[\"m\"] = 3\nout = []\nfor k in d { out.append(k) }\nout",
    "string_escapes": "s = \"tab\\there\\n\\u00e9\"\n[len(s), s[-1], \"\\x41\", 'it\\'s']",
    "default_not_shared": "f = (x, acc = []) => { acc.append(x)\n len(acc) }\n[f(1), f(2), f(3, [])]",
    "fn_as_struct_field": "struct H { cb = None\n run(self, x) => { self.cb(x) } }\nH((x) => { x * 3 }).run(4)",
    "struct_in_dict_list": "struct P { x = 0 }\nd = dict(a=P(1))\nd[\"a\"].x = 5\nxs = [P(2)]\nxs[0].x = xs[0].x + d[\"a\"].x\nxs[0].x",
    "struct_eq_hash_default": "struct P { x = 0 }\na = P(1)\nb = a\n[a is b, a == b]",
    "enum_values_compare": "enum C { R; G }\n[C.R == C.R, C.R == C.G, str(C.G)]",
    "match_in_loop": "union T { Leaf(v) Node(l, r) }\ntot = (t) => { match t { T.Leaf{v} => { v } T.Node{l, r} => { tot(l) + tot(r) } } }\ntot(T.Node(T.Leaf(1), T.Node(T.Leaf(2), T.Leaf(3))))",
    "while_break_else_flow": "i = 0\nfound = None\nwhile True { i = i + 1\n if i * i > 50 { found = i\n break } }\nfound",
    "range_negative_float_mix": "s = 0.0\nfor i in range(-3, 3) { s = s + i / 2 }\n[s, -3 // 2, -3 % 2, -3.0 // 2]",
    "big_int_compare_sort": "xs = [2 ** 64, -(2 ** 63), 2 ** 63 - 1, 0, 1.5]\nsorted(xs)",
    "optimisation_blocks": "if True { y = 1 }\nk = 0\nif 1 { if 1 { k = 7 } }\nt = if 0 { 1 } elif 0 { 2 } else { u = 3\n u }\n[y, k, t]",
    "lambda_self_naming": "f = () => { g = (n) => { if n == 0 { 0 } else { 1 + g(n - 1) } }\n g(5) }\nf()",
    "global_mutation_from_fn": "total = 0\nadd = (k) => { total = total + k }\nadd(3)\nadd(4)\ntotal",
    # module variables a callee writes, as the module frame reads them back
    "module_var_after_each_call": "a = 0\nbump = (k) => { a = a + k }\nout = []\nfor i in range(4) { bump(i)\n out.append(a) }\nout",
    "module_var_through_two_calls": "a = 0\ninner = () => { a = 5 }\nouter = () => { inner()\n a + 1 }\nr = outer()\n[r, a]",
    "module_var_callee_raised": "a = 0\nf = () => { a = 7\n raise ValueError(\"x\") }\ntry { f() } except { e: ValueError => { a = a + 1 } }\nb = 0\ng = () => { b = 3\n raise ValueError(\"y\") }\ntry { g() } except { e: ValueError => { 0 } }\n[a, b]",
    "module_vars_many_written": "v0 = 0\nv1 = 0\nv2 = 0\nv3 = 0\nv4 = 0\nv5 = 0\nv6 = 0\nv7 = 0\nv8 = 0\nv9 = 0\nv10 = 0\nv11 = 0\nv12 = 0\nv13 = 0\nv14 = 0\nv15 = 0\nv16 = 0\nv17 = 0\nv18 = 0\nv19 = 0\nset_all = () => {\n v0 = 1\n v1 = 2\n v2 = 3\n v3 = 4\n v4 = 5\n v5 = 6\n v6 = 7\n v7 = 8\n v8 = 9\n v9 = 10\n v10 = 11\n v11 = 12\n v12 = 13\n v13 = 14\n v14 = 15\n v15 = 16\n v16 = 17\n v17 = 18\n v18 = 19\n v19 = 20\n}\nset_all()\n[v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, v16, v17, v18, v19]",
    # number, string and collection edges; patterns, structs and loops
    "i46": "a = 2 ** 46\nb = a - 1\nc = -a\nd = -a - 1\n[a + b, b + 1, c - 1, d + 1, a * 2, b * b, c * c, d // 2, d % 7, -d, abs(d), a // -3, c >> 1, b << 1, a == 70368744177664, d < c]",
    "i46_loop": "x = 70368744177660\nout = []\nfor i in range(8) { x = x + 1\n out.append(x) }\nout",
    "i46_neg_loop": "x = -70368744177660\nfor i in range(8) { x = x - 1 }\n[x, x * -1, x // 2]",
    "i63": "m = 9223372036854775807\nn = -9223372036854775808\n[m + 1, n - 1, m * 2, n * -1, -n, n // -1, abs(n), m - n, n % -1, m ** 2]",
    "i63_keys": "d = dict()\nd[2 ** 46] = 1\nd[2 ** 63] = 2\nd[70368744177664] = 3\n[d[2 ** 46], len(d), 2 ** 63 in d]",
    "float_edges": "[1e308 * 10, -1e308 * 10, 0.1 * 3, 2 ** 0.5, 10 / 4, 10 // 4.0, -0.0 == 0.0, str(-0.0), 1e-320 / 10]",
    "float_int_cmp": "[2 ** 53 + 1 > 2.0 ** 53, 2 ** 63 == 9223372036854775808.0, 0.5 < 1, 3 == 3.0, 1e20 > 10 ** 19]",
    "pow_edges": "[0 ** 0, (-2) ** -1, 2 ** 62, 2 ** 64, 7 ** 23, (-3) ** 3, 4 ** 0.5]",
    "pow_zero_neg": "try { 0 ** -1 } except { e: ZeroDivisionError => { \"zde\" } }",
    "mod_float_zero": "try { 5.0 % 0.0 } except { e: ZeroDivisionError => { \"zde\" } }",
    "str_ops": "s = \"abc\"\n[s * 0, s * -1, s[5:], s[-10:], \"a\" + \"b\" * 3, s.find(\"c\"), s.index(\"b\"), s.count(\"a\"), s < \"abd\", str(12) + s]",
    "nullish": "a = None\nb = 0\n[a ?? 1, b ?? 1, a ?? b ?? 2, None ?? None]",
    "is_ops": "a = [1]\nb = a\n[a is b, a is not [1], None is None, 1 is not None]",
    "mask_index": "xs = [1, 5, 3, 8]\nm = xs.[> 2]\n[m, xs.[if > 2], xs.[and 1], xs.[or 0]]",
    "broadcast_str": "[\"a\", \"b\"].[+ \"x\"]",
    "broadcast_struct_op": "struct V { x = 0\n op *(self, k) => { V(self.x * k) } }\n[V(1), V(2)].[* 3].[(v) => { v.x }]",
    "broadcast_struct_filter": "struct V { x = 0\n op *(self, k) => { V(self.x * k) }\n op >(self, k) => { self.x > k } }\nxs = [V(1), V(5)]\n[xs.[* 3].[(v) => { v.x }], xs.[if > 2].[(v) => { v.x }], xs.[> 2]]",
    "broadcast_empty": "[[].[* 2], [].[if > 0], [].[(x) => { x }]]",
    "broadcast_bool_ints": "[True, False, 2].[+ 1]",
    "broadcast_nan": "n = float(\"nan\")\ninf = float(\"inf\")\nr = [n, inf, -inf, 1.0].[* 2]\n[str(r), [inf, 1.0].[> 2], [n].[== n]]",
    "nd_map_nested": "[[1, 2], [3, 4]].[~> (x) => { x * 10 }]",
    "nd_rec_tree": "count = (n, recur) => { if n <= 1 { 1 } else { recur(n - 1) + recur(n - 2) + 1 } }\n~~(15, count)",
    "nd_map_args": "~>([1, 2, 3], (x) => { x - 1 })",
    "nd_recursion_list": "f = (n, recur) => { if n == 0 { [] } else { [n] + recur(n - 1) } }\n~~(5, f)",
    "enum_in_dict": "enum E { A; B }\nd = dict()\nd[E.A] = 1\nd[E.B] = 2\n[d[E.A], len(d), E.A in d]",
    "enum_match_alts": "enum E { A; B; C }\nf = (e) => { match e { E.A | E.B => { \"ab\" } _ => { \"c\" } } }\n[f(E.A), f(E.B), f(E.C)]",
    "union_fields": "union Sh { Circle(r) Rect(w, h) }\nc = Sh.Rect(2, 3)\n[c.w, c.h, str(c), Sh.Circle(1) == Sh.Circle(1)]",
    "nested_struct_pattern": "struct P { x = 0; y = 0 }\nstruct L { a = None; b = None }\nf = (v) => { match v { L{a, b} => { match a { P{x, y} => { x + y + b.x } } } _ => { 0 } } }\nf(L(P(1, 2), P(10, 0)))",
    "match_tuple_nested": "f = (v) => { match v { (1, (a, b)) => { a * b } (x, _) => { x } } }\n[f([1, [2, 3]]), f([9, 0])]",
    "match_float_str": "f = (v) => { match v { 1.5 => { \"f\" } \"x\" => { \"s\" } True => { \"t\" } _ => { \"o\" } } }\n[f(1.5), f(\"x\"), f(True), f(1)]",
    "match_no_case": "try { match 5 { 1 => { 1 } } } except { e: Exception => { \"raised\" } }",
    "match_no_case_value": "r = match 5 { 1 => { 1 } }\nr",
    "with_stmt": "struct CM { log = None\n __enter__(self) => { self.log.append(\"in\")\n 5 }\n __exit__(self, a, b, c) => { self.log.append(\"out\")\n False } }\nlog = []\nwith v = CM(log) { log.append(v) }\nlog",
    "trait_default_field": "trait T { tag = \"t\"\n hello(self) => { \"hi \" + self.tag } }\nstruct S implements(T) { n = 0 }\ns = S()\nt = S(\"u\", 2)\n[s.hello(), s.tag, s.n, t.tag, t.n]",
    "trait_required_field": "trait A { k = \"a\" }\ntrait U extends(A) { req\n k = \"u\" }\nstruct S implements(U) { n = 0 }\nt = (thunk) => { try { thunk() } except { e: TypeError => { \"te\" } } }\n[t(() => { S() }), S(1), S(1, 2, 3), t(() => { S(1, 2, 3, 4) })]",
    "struct_getattr_method_bound": "struct S { n = 2\n twice(self, k) => { self.n * k } }\nm = S(5).twice\nm(3)",
    "struct_str_method": "struct S { n = 2\n __str__(self) => { \"S<\" + str(self.n) + \">\" } }\nstr(S(4))",
    "struct_op_compare": "struct N { v = 0\n op <(self, o) => { self.v < o.v } }\n[N(1) < N(2), N(3) < N(2)]",
    "struct_op_radd": "struct M { v = 0\n op +(self, o) => { M(self.v + o) } }\n(M(1) + 5).v",
    "super_init_chain": "struct A { a = 0\n init(self) => { self.a = self.a + 100 } }\nstruct B extends(A) { b = 0 }\nx = B(1, 2)\n[x.a, x.b]",
    "super_init_call": "struct A { a = 0\n init(self) => { self.a = self.a + 100 } }\nstruct B extends(A) { b = 0 }\nstruct C extends(B) { c = 0\n init(self) => { super().init()\n self.c = self.a + 1 } }\nstruct D extends(C) { }\n[B(1, 2), C(1, 2, 3), D(1, 2, 3)]",
    "super_bound_method_tail": "struct A { f(self) => { \"A\" } }\nstruct B extends(A) { f(self) => { \"B\" + super().f() } }\nb = B()\ng = b.f\nh = () => { g() }\nk = () => { x = g()\n x }\n[k(), h()]",
    "super_inherited_method": "log = []\nstruct A { f(self) => { \"A\" }\n init(self) => { log.append(\"A\") } }\nstruct B extends(A) { f(self) => { \"B\" + super().f() } }\nstruct C extends(B) { f(self) => { \"C\" + super().f() }\n init(self) => { log.append(\"C\")\n super().init() } }\nstruct D extends(C) { }\n[D().f(), C().f(), B().f(), log]",
    "inherit_fields": "struct A { a = 1 }\nstruct B extends(A) { b = 2 }\nx = B()\n[x.a, x.b, B(5).a]",
    "struct_mutate_in_method": "struct C { n = 0\n inc(self) => { self.n = self.n + 1\n self } }\nc = C()\nc.inc().inc().inc()\nc.n",
    "recursion_depth_ok": "f = (n) => { if n == 0 { 0 } else { 1 + f(n - 1) } }\nf(500)",
    "kw_call_builtin": "[sorted([3, 1, 2], reverse=True), max([1, 5], key=(x) => { -x }), round(3.14159, ndigits=2)]",
    # the everyday builtins on each kind of value, at the edges of the small integers, and their refusals
    "builtin_one_args": "struct P { x = 0 }\nenum C { Red }\nb = -(2 ** 46)\n"
                        "print(str(-5), str(0), str(b), str(2 ** 80), str(1.5), str(True), str(None), str(\"s\"), str(P(1)), str(C.Red))\n"
                        "print(int(7), int(-3.7), int(\" 1_0 \"), int(True), int(2 ** 70), float(3), float(\"1e3\"), float(2.5))\n"
                        "print(abs(b), abs(b + 1), abs(-0.0), abs(-2.5), abs(True), abs(-(2 ** 70)), bool(\"\"), bool([0]), bool(0.0))\n"
                        "print(len(\"abc\"), len([1]), len(dict(a=1)), repr(\"q\"), repr(1.0), isinstance(1, int), "
                        "isinstance(True, (str, int)), isinstance(\"a\", float))\n"
                        "errs = []\nfor f in [() => { int(\"x1\") }, () => { float(\"y\") }, () => { len(5) }, () => { abs(\"a\") }, "
                        "() => { isinstance(1, 2) }, () => { len(P()) }] { try { f() } except { e: Exception => { errs.append(str(e)) } } }\nerrs",
    # a local rebound to an item or a number's text, while another name still holds what it held
    "locals_rebound_in_loops": "f = () => {\n xs = [\"a\", \"b\", [1], \"c\"]\n w = \"\"\n k = \"\"\n prev = None\n pk = None\n"
                               " out = []\n for i in range(4) { prev = w\n pk = k\n w = xs[i]\n k = str(i - 2)\n"
                               " out.append([prev, pk]) }\n z = \"\"\n for i in range(4) { z = xs[i % 2]\n z = str(i) + z }\n"
                               " ys = [[5, 6], 7]\n ys = ys[0]\n [out, w, k, z, ys, str(ys[1])] }\n"
                               "[f(), f()]",
    "builtin_names_rebound": "len = (x) => { 42 }\nstr = (x) => { \"s\" }\n[len([1, 2]), str(5), abs(-1)]",
    "return_in_loop_in_fn": "f = () => { for i in range(10) { for j in range(10) { if i * j == 12 { return [i, j] } } }\n None }\nf()",
    "break_in_while_in_for": "out = []\nfor i in range(3) { j = 0\n while True { j = j + 1\n if j > i { break } }\n out.append(j) }\nout",
    "continue_in_try": "out = []\nfor i in range(4) { try { if i % 2 { continue }\n out.append(i) } finally { out.append(\"f\") } }\nout",
    "break_in_try_finally": "out = []\nfor i in range(4) { try { if i == 2 { break }\n out.append(i) } finally { out.append(\"f\" + str(i)) } }\nout",
    "return_in_finally_fn": "f = () => { try { return \"body\" } finally { x = 1 } }\nf()",
    "exception_in_fn_caught_outer": "g = () => { [][1] }\nf = () => { g() }\ntry { f() } except { e: Exception => { \"caught\" } }",
    "raise_builtin_msg": "try { raise KeyError(\"kk\") } except { e: KeyError => { str(e) } }",
    "raise_in_except_new": "out = []\ntry { try { 1 / 0 } except { e: ZeroDivisionError => { raise ValueError(\"x\") } } } except { e: ValueError => { out.append(\"v\") } }\nout",
    "finally_after_uncaught": "out = []\ntry { try { raise ValueError(\"a\") } finally { out.append(\"fin\") } } except { e: ValueError => { out.append(\"caught\") } }\nout",
    "for_unpack_nested": "out = []\nfor a, (b, c) in [[1, [2, 3]], [4, [5, 6]]] { out.append(a + b + c) }\nout",
    "for_range_big_step": "[*range(0, 100, 33)] + [*range(-5, 5, 4)] + [*range(2 ** 62, 2 ** 62 + 3)]",
    "for_reversed": "out = []\nfor x in reversed([1, 2, 3]) { out.append(x) }\nout",
    "for_modify_var": "out = []\nfor i in range(3) { i = i * 10\n out.append(i) }\nout",
    "while_counter": "n = 10\nsteps = 0\nwhile n != 1 { if n % 2 == 0 { n = n // 2 } else { n = 3 * n + 1 }\n steps = steps + 1 }\nsteps",
    "global_in_nested_loop_fn": "total = 0\nf = () => { for i in range(3) { for j in range(3) { total = total + 1 } } }\nf()\ntotal",
    "fn_returns_fn_list": "mk = (k) => { (x) => { x * k } }\nfs = [mk(1), mk(2), mk(3)]\nfs.[(f) => { f(10) }]",
    "dict_ops": "d = dict(a=1)\nd.update(dict(b=2))\nv = d.pop(\"a\")\n[v, d, sorted(d.items()), dict(x=1) == dict(x=1), {\"k\": [1]}[\"k\"]]",
    "list_ops": "xs = [5, 3, 9]\nxs.sort()\nxs.insert(0, 1)\nxs.extend([7])\nxs.remove(9)\n[xs, xs.index(5), xs.count(3), 3 in xs, xs[-2:], [xs] * 2]",
    "set_ops_methods": "s = set(1, 2, 3)\nt = set(2, 3, 4)\n[sorted(s.union(t)), sorted(s.intersection(t)), sorted(s.difference(t)), s.issubset(s)]",
    "tuple_ops": "t = tuple(3, 1, 2)\n[t + tuple(4), t * 2, t[0], len(t), sorted(t), t.index(1), 1 in t]",
    "string_iter_fn": "out = []\nfor ch in \"héllo\" { out.append(ch.upper()) }\n\"\".join(out)",
    "isinstance_types": "struct P { x = 0 }\n[isinstance(1, int), isinstance(\"a\", str), isinstance(P(), P), isinstance(2.5, float)]",
    "fstr_more": "x = 3.5\nn = None\nxs = [1, 2]\n[f\"{x!r}\", f\"{n}\", f\"{xs}\", f\"{x:>8.2f}|\", f\"{x = }\", f\"{'q'}\"]",
    "for_assign_range_var": "out = []\nfor i in range(3) { i = i * 10\n out.append(i) }\nout",
    "method_mutates_self": "struct C { n = 0\n inc(self) => { self.n = self.n + 1\n self } }\nc = C()\nd = c.inc()\n[c.n, d.n, c is d]",
    # optimisation-sensitive programs
    "fold_shifts": "a = 1 << 64\nb = 1 >> 64\nc = -1 << 63\n[a, b, c, (2 ** 70) >> 65]",
    "fold_neg_shift": "try { 1 << -1 } except { e: ValueError => { \"neg\" } }",
    "fold_int_float_cmp": "[9007199254740993 == 9007199254740992.0, 9007199254740993 > 9007199254740992.0, 2 ** 64 == 18446744073709551616.0]",
    "fold_neg_zero": "x = -0.0\ny = 0.0\n[str(x), str(y), str(-(0.0)), str(0.0 * -1)]",
    "fold_pow_big_exp": "[2 ** 21, 3 ** 40, (-1) ** 101, 2.0 ** -2]",
    "fold_str_repeat": "[\"ab\" * 3, \"ab\" * 0, \"ab\" * -2, [0] * 3]",
    "dead_branch_keeps_assign": "if False { z = 1 } else { z = 2 }\nx = 5\nif 0 { 1 } elif True { x = 2 }\n[z, x]",
    "elif_chain_constant": "f = (n) => { if False { \"a\" } elif n > 1 { \"b\" } elif True { \"c\" } else { \"d\" } }\n[f(5), f(0)]",
    "not_eq_rule": "a = 3\n[not (a == 3), not (a != 3), not (a < 2), not not a]",
    "match_pruned": "m = match 5 { x if False => { 1 } _ => { 2 } }\nn = match 3 { _ => { 4 } }\n[m, n]",
    "nested_pragma_fn": "f = () => { pragma(\"tco\", False)\n 1 }\nf()",
    "pragma_nd_sequential": "pragma(\"nd_mode\", \"sequential\")\nfib = (n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n~~(10, fib)",
    "unused_after_return": "f = () => { return 1\n 2 }\nf()",
    "block_scope_value": "f = () => { a = 1\n { a = a + 1 }\n a }\nf()",
    "loop_invariant": "s = 0\nk = 3\nfor i in range(5) { s = s + k * 2 }\ns",
    "const_in_loop_cond": "i = 0\nwhile i < 3 and True { i = i + 1 }\ni",
    "and_or_values": "[1 and 0, 0 and 1, 2 or 3, 0 or \"\", \"\" or 0, None and 1]",
    "short_circuit_calls": "log = []\nt = (x) => { log.append(x)\n x }\nr = t(0) and t(1)\nq = t(2) or t(3)\n[r, q, log]",
    "unary_ops": "x = 5\n[-x, +x, ~x, not x, - -x, -(2 ** 63), ~(2 ** 64)]",
    "compare_mixed_eq": "[1 == \"1\", None == 0, [1] == [1], dict() == dict(), 1 != 1.0]",
    "compare_errors": "try { 1 < \"a\" } except { e: TypeError => { \"te\" } }",
    "getattr_builtin": "xs = [1, 2]\nf = xs.append\nf(3)\nxs",
    "slice_negative_step_edges": "x = [*range(6)]\n[x[::-2], x[-1:-4:-1], x[10:], x[:-10], x[4:2], \"abc\"[1:1]]",
    "slice_of_tuple_str": "t = tuple(1, 2, 3, 4)\n[t[1:3], t[::-1], \"hello\"[1:4]]",
    "assign_setitem_chain": "a = [0, 0]\nb = a\nb[0] = 5\na[1] = b[0] + 1\na",
    "chained_assign": "a = b = 3\n[a, b]",
    "unpack_star_middle": "(a, *m, z) = [1, 2, 3, 4, 5]\n[a, m, z]",
    "recursive_struct": "struct Node { v = 0; next = None }\nn = Node(1, Node(2, Node(3)))\ns = 0\ncur = n\nwhile cur != None { s = s + cur.v\n cur = cur.next }\ns",
    "linked_sum_fn": "struct Node { v = 0; next = None }\nsumn = (n) => { if n == None { 0 } else { n.v + sumn(n.next) } }\nsumn(Node(1, Node(2, Node(3))))",
    "struct_list_field": "struct Bag { items = None\n add(self, x) => { self.items.append(x)\n self } }\nb = Bag([])\nb.add(1).add(2)\nb.items",
    # broadcasts, ND, exceptions and patterns in more shapes
    "bc_standalone_stmt": "xs = [1, 2, 3]\nxs.[* 2]",
    "bc_chain": "[1, 2, 3, 4].[* 2].[if > 4].[- 1]",
    "bc_dict_values": "d = dict(a=1, b=2)\n[*d.values()].[* 10]",
    "bc_range": "[*range(5)].[** 2]",
    "bc_string_method": "[\"a\", \"bc\"].[len]",
    "bc_lambda_closure": "k = 7\n[1, 2].[(x) => { x + k }]",
    "bc_nested_lambda_mask": "m = [[1, 5], [7, 2]]\nm.[.[> 3]]",
    "bc_filter_lambda_struct": "struct P { x = 0 }\nps = [P(1), P(5), P(3)]\nps.[if (p) => { p.x > 2 }].[(p) => { p.x }]",
    "bc_mask_filter_bool": "[True, False, True].[if (b) => { b }]",
    "bc_float_div": "[1, 2, 3].[/ 2]",
    "bc_floordiv_neg": "[-7, 7, -8].[// 2] + [-7, 7].[% 3] + [-7.5, 7.5].[// 2.0]",
    "bc_compare_eq": "[1, 2, 2].[== 2] + [\"a\", \"b\"].[!= \"a\"]",
    "bc_pow_float": "[2, 3].[** 0.5] + [4.0].[** 2]",
    "bc_bigint_overflow": "[2 ** 62, 2 ** 62].[+ 2 ** 62] + [3037000500].[* 3037000500]",
    "bc_mixed_int_float_mul": "[1, 2.5, True].[* 2]",
    "bc_error_in_fn": "try { [1, 0].[(x) => { 1 // x }] } except { e: Exception => { \"caught\" } }",
    "nd_map_struct": "struct P { x = 0 }\n~>([P(1), P(2)], (p) => { p.x + 1 })",
    "nd_map_string": "~>([\"a\", \"b\"], (s) => { s * 2 })",
    "nd_rec_seq_seeds": "f = (n, recur) => { if n <= 0 { 0 } else { n + recur(n - 1) } }\n[10, 20].[~~ f]",
    "nd_map_broadcast_fn": "sq = (x) => { x * x }\n[1, 2, 3].[~> sq]",
    "exc_struct_fields": "struct AppErr extends(Exception) { code = 0 }\nr = 0\ntry { raise AppErr(42) } except { e: AppErr => { r = str(e) } }\nr",
    "exc_struct_parent_catch": "struct BaseErr extends(Exception) { msg = \"\" }\nstruct SubErr extends(BaseErr) { }\nr = 0\ntry { raise SubErr(\"deep\") } except { e: BaseErr => { r = \"base:\" + str(e) } }\nr",
    "exc_finally_overrides": "f = () => { try { return 1 } finally { return 2 } }\nf()",
    "exc_in_finally_loop": "out = []\nfor i in range(3) { try { if i == 1 { raise ValueError(\"x\") }\n out.append(i) } except { e: ValueError => { out.append(\"v\") } } finally { out.append(\"f\") } }\nout",
    "exc_reraise_outer": "f = () => { try { 1 / 0 } except { e: ZeroDivisionError => { raise } } }\nr = 0\ntry { f() } except { e: ZeroDivisionError => { r = \"outer\" } }\nr",
    "exc_value_raise": "r = 0\ntry { raise ValueError(\"a\" + \"b\") } except { e: ValueError => { r = str(e) } }\nr",
    "exc_catch_order": "r = []\ntry { raise KeyError(\"k\") } except { e: ValueError => { r.append(1) } e: KeyError => { r.append(2) } e: Exception => { r.append(3) } }\nr",
    "exc_uncaught_in_fn_finally": "log = []\nf = () => { try { raise ValueError(\"x\") } finally { log.append(\"f\") } }\nr = 0\ntry { f() } except { e: ValueError => { r = 1 } }\n[r, log]",
    "union_generic": "union Opt[T] { Some(value: T) Nothing }\nx = Opt.Some(3)\nmatch x { Opt.Some{value} => { value * 2 } Opt.Nothing => { 0 } }",
    "enum_iter_str": "enum Dir { N; E; S; W }\n[str(Dir.N), Dir.N == Dir.N, Dir.N != Dir.S]",
    "match_enum_in_struct": "enum K { A; B }\nstruct T { k = None }\nf = (t) => { match t { T{k} => { match k { K.A => { \"a\" } K.B => { \"b\" } } } } }\n[f(T(K.A)), f(T(K.B))]",
    "match_capture_bind_after": "r = match tuple(1, 2) { (a, b) => { a * 10 + b } }\nr",
    "match_wildcard_tuple": "f = (v) => { match v { (_, 0) => { \"zero2\" } (0, _) => { \"zero1\" } _ => { \"none\" } } }\n[f(tuple(1, 0)), f(tuple(0, 5)), f(tuple(1, 1))]",
    "match_star_empty": "match [1] { (a, *rest) => { [a, rest] } }",
    "trait_method_override": "trait G { greet(self) => { \"hello \" + self.who() }\n who(self) => { \"trait\" } }\nstruct S implements(G) { who(self) => { \"struct\" } }\nS().greet()",
    "struct_eq_op_default": "struct P { x = 0 }\n[P(1) == P(1), P(1) != P(2)]",
    "struct_field_default_mutable": "struct B { items = None }\na = B([])\nb = B([])\na.items.append(1)\n[a.items, b.items]",
    # scopes, calls, operators and builtins
    "param_shadows_global": "x = 1\nf = (x) => { x = x + 1\n x }\n[f(10), x]",
    "local_shadows_global": "x = 1\nf = () => { y = x + 1\n y }\n[f(), x]",
    "fn_modifies_global_list": "xs = []\nf = (v) => { xs.append(v) }\nf(1)\nf(2)\nxs",
    "recursive_closure_acc": "make = () => { memo = dict()\n fib = (n) => { if n in memo { memo[n] } else { r = if n < 2 { n } else { fib(n - 1) + fib(n - 2) }\n memo[n] = r\n r } }\n fib }\nmake()(60)",
    "counter_two_closures": "mk = () => { n = 0\n inc = () => { n = n + 1\n n }\n get = () => { n }\n [inc, get] }\np = mk()\np[0]()\np[0]()\n[p[0](), p[1]()]",
    "fn_default_uses_param": "f = (a, b = 2) => { a * b }\ng = (h) => { h(3) }\ng(f)",
    "kwargs_only_call": "f = (a = 1, b = 2) => { a - b }\n[f(b=10), f(b=1, a=5), f()]",
    "method_kwargs": "struct S { k = 1\n m(self, a, b = 5) => { self.k + a * b } }\n[S().m(2), S(3).m(a=1, b=1)]",
    "argument_count_errors": "f = (a, b = 2) => { a }\nstruct P { x = 0\n m(self, k) => { k } }\nt = (thunk) => { try { thunk() } except { e: TypeError => { \"te\" } } }\n[t(() => { f(1, 2, 3) }), t(() => { f(1, z=1) }), t(() => { P().m(1, 2) }), t(() => { f(1, a=1) }), t(() => { P().m(j=1) }), f(), P().m()]",
    "static_and_instance": "struct C { v = 0\n @static zero() => { C(0) }\n bump(self) => { C(self.v + 1) } }\nC.zero().bump().bump().v",
    "struct_neg_op": "struct V { x = 0\n op -(self) => { V(-self.x) }\n op -(self, o) => { V(self.x - o.x) } }\n[(-V(3)).x, (V(5) - V(2)).x]",
    "struct_in_op": "struct Box { items = None\n op in(self, x) => { x in self.items } }\nb = Box([1, 2])\n[2 in b, 5 in b]",
    "fstr_nested_expr": "d = dict(k=[1, 2])\nf\"{d['k'][1] + 1}-{len(d)}\"",
    "fstr_conversions": "s = \"x\"\n[f\"{s!r}\", f\"{s!s}\", f\"{s!a}\", f\"{3:b}\", f\"{255:#x}\", f\"{1/3:.3}\"]",
    "str_multiline": "s = \"\"\"a\nb\"\"\"\n[len(s), s.split(\"\\n\")]",
    "bytes_ops": "b = b\"ab\"\n[b + b\"c\", len(b), b[0]]",
    "while_with_break_value_var": "i = 0\nlast = None\nwhile i < 5 { last = i\n i = i + 1 }\n[i, last]",
    "deep_nesting_loops": "c = 0\nfor a in range(4) { for b in range(4) { for d in range(4) { if (a + b + d) % 3 == 0 { c = c + 1 } } } }\nc",
    "enumerate_zip_loop": "out = []\nfor i, (a, b) in enumerate(zip([1, 2], [3, 4])) { out.append(i + a * b) }\nout",
    "dict_iteration_modify": "d = dict(a=1, b=2)\nfor k in [*d.keys()] { d[k] = d[k] * 10 }\nd",
    "sorted_key_lambda": "sorted([\"bb\", \"a\", \"ccc\"], key=(s) => { -len(s) })",
    "map_filter_builtins": "[*map((x) => { x + 1 }, [1, 2])] + [*filter((x) => { x > 1 }, [1, 2, 3])]",
    "any_all": "[any([0, 1]), all([1, 0]), any([]), all([])]",
    "int_str_conversions": "[int(\"42\"), float(\"1.5\"), str(3.0), int(3.9), int(-3.9), round(2.5), round(3.5)]",
    "nan_compare": "n = float(\"nan\")\n[n == n, n != n, n < 1, [n] == [n]]",
    "default_expressions": "y = 7\nf = (a, b = a * 2, k = y, d = dict(), n = -1) => { [a, b, k, d, n] }\n[f(1), f(1, 5, d=[]), f(2, k=0)]",
    "error_kinds_through_callbacks": "t = (thunk) => { try { thunk() } except { e: LookupError => { \"lookup\" } e: ArithmeticError => { \"arith\" } e: ValueError => { \"value\" } } }\n[t(() => { [1].[(x) => { [x][4] }] }), t(() => { [1, 2].[(x) => { x // 0 }] }), t(() => { for v in map(int, [\"z\"]) { } }), t(() => { dict()[\"k\"] })]",
    "bound_method_kwargs": "struct S { k = 1\n m(self, a, b = 5) => { [self.k, a, b] } }\nm = S(2).m\n[m(b=0, a=1), S().m(4, b=2)]",
    "exc_struct_builtin_parent": "struct V extends(ValueError) { msg = \"\" }\nstruct W extends(V) { }\ntry { raise W(\"w\") } except { e: ValueError => { \"value:\" + str(e) } }",
    "for_assign_range_var_in_function": "f = (n) => { out = []\n for i in range(n) { if i % 2 == 0 { i = i * 100 }\n out.append(i) }\n out }\nf(5)",
    "nan_membership": "n = float(\"nan\")\nxs = [1, n]\n[n in xs, n in [n], [n, 1] != [n, 1], xs.index(n), [[n]] == [[n]]]",
    "filter_keeps_identity": "s = \"text\" * 3\nxs = [1]\nr = [s, 0.5, xs].[if (x) => { True }]\n[r[0] is s, r[2] is xs, len(r)]",
    # control flow the compilers lay out: jumps through finally, save slots, literal defaults, tail calls
    "break_through_try_finally_nested": "out = []\nfor i in range(3) { try { for j in range(3) { try { if j == 1 { break }\n out.append([i, j]) } finally { out.append(\"in\") } } } finally { out.append(\"out\") } }\nout",
    "continue_through_finally_count": "n = 0\nfor i in range(100) { try { continue } finally { n = n + 1 } }\nn",
    "continue_in_match_in_loop": "out = []\nfor i in range(5) { match i % 2 { 0 => { continue } _ => { out.append(i) } } }\nout",
    "break_in_block_in_loop": "out = []\nfor i in range(5) { { if i == 3 { break } }\n out.append(i) }\nout",
    "struct_def_in_loop": "out = []\nfor i in range(2) { struct T { v = 0 }\n out.append(T(i).v) }\nout",
    "enum_def_in_fn": "f = () => { enum E { A; B }\n str(E.B) }\nf()",
    "exc_in_loop_global_visible": "total = 0\ntry { for i in range(10) { total = total + i\n if i == 4 { raise ValueError(\"stop\") } } } except { e: ValueError => { total = total * 100 } }\ntotal",
    "loop_calls_broadcast_global": "g = 2\ntot = 0\nfor i in range(3) { tot = tot + sum([1, 2].[(x) => { x * g }]) }\ntot",
    "nested_if_return": "f = (a, b) => { if a { if b { return \"ab\" } else { return \"a\" } } else { \"none\" } }\n[f(1, 1), f(1, 0), f(0, 1)]",
    "if_else_end_jump": "log = []\nf = (a, b) => { if a { if b { log.append(\"x\") } else { return 1 } } else { log.append(\"z\") }\n 2 }\n[f(True, True), f(True, False), f(False, True), log]",
    "range_loop_many_locals": "f = () => { a = 1\n b = 2\n c = 3\n s = 0\n for i in range(4) { s = s + a + b + c + i }\n s }\nf()",
    "nested_loops_same_var": "i = 99\nout = []\nfor i in range(2) { for i in range(3) { out.append(i) } }\n[out, i]",
    "neg_default": "f = (x = -1, y = -2.5) => { [x, y] }\nf()",
    "bytes_default": "f = (x = b\"ab\") => { x }\nf()",
    "neg_zero_after_zero": "a = 0.0\nb = -0.0\n[str(a), str(b), str(-0.0), str(0.0)]",
    "step_zero_range": "try { for i in range(0, 5, 0) { i } } except { e: ValueError => { \"step0\" } }",
    "set_locals_discard": "f = () => { x = 5 }\nf()",
    "outer_name_attr_same": "struct O { count = 3 }\nf = (o) => { c = o.count\n count = c + 1\n count }\n[f(O()), f(O())]",
    "tail_call_in_match": "f = (n, acc) => { match n { 0 => { acc } _ => { f(n - 1, acc + 1) } } }\nf(3000, 0)",
    "tail_call_mutual_deep": "ev = (n) => { if n == 0 { True } else { od(n - 1) } }\nod = (n) => { if n == 0 { False } else { ev(n - 1) } }\nev(3001)",
    "tail_call_struct_init": "struct P { x = 0\n init(self) => { self.x = self.x + 100 } }\nmk = (x) => { P(x) }\n[mk(1).x, P(1).x]",
    "return_held_by_finally": "g = () => { return 2 }\nf = () => { try { return 1 } finally { g() } }\nf()",
    "tail_call_through_alias": "f = (n, acc) => { if n == 0 { acc } else { g = f\n g(n - 1, acc + 1) } }\nf(5000, 0)",
    # truth, dict literals and text
    "truth_in_if": "out = []\nfor v in [\"\", \"a\", [], [0], 0, 0.0, None, dict(), set()] { out.append(if v { 1 } else { 0 }) }\nout",
    "truth_in_while": "xs = [1, 2, 3]\nn = 0\nwhile xs { xs.pop()\n n = n + 1 }\nn",
    "truth_struct": "struct P { x = 0 }\nif P() { \"t\" } else { \"f\" }",
    "brace_dict_dupes": "{\"a\": 1, \"b\": 2, \"a\": 3}",
    "brace_dict_order": "[*{\"z\": 1, \"a\": 2, \"m\": 3}.keys()]",
    "unicode_str": "s = \"héllo wörld ✓\"\n[len(s), s.upper(), s[-1], s.find(\"ö\"), s[1:4]]",
    "str_compare_unicode": "[\"é\" > \"e\", \"a\" < \"B\", sorted([\"b\", \"A\", \"é\"])]",
    "nested_fstring_quotes": "name = \"x\"\nf\"[{name.upper() + '!'}]\"",
    "dict_comprehension_like": "keys = [\"a\", \"b\"]\nd = dict()\nfor k in keys { d[k] = keys.index(k) }\nd",
    "big_list_ops": "xs = [*range(1000)]\n[sum(xs), sum(xs.[* 2]), len(xs.[if > 500]), max(xs.[% 7])]",
    # any struct raised; a Python error answers to its class hierarchy
    "raise_plain_struct": "struct Base { msg = \"\" }\nstruct Leaf extends(Base) { code = 0 }\nout = []\ntry { raise Leaf(\"deep\", 3) } except { e: Base => { out.append(\"base:\" + str(e)) } }\ntry { raise Base(\"b\") } except { e: Leaf => { out.append(\"leaf\") } e: Exception => { out.append(\"exc:\" + str(e)) } }\ntry { raise Leaf(\"x\") } except { e: Leaf => { out.append(\"own\") } }\nout",
    "python_error_ancestry": "out = []\nt = (thunk) => { try { thunk() } except { e: ArithmeticError => { \"arith\" } e: LookupError => { \"lookup\" } _ => { \"any\" } } }\nfor thunk in [() => { 10.0 ** 400 }, () => { next(iter([])) }, () => { dict()[1] }] { out.append(t(thunk)) }\ntry { next(iter([])) } except { e: StopIteration => { out.append(\"stop\") } }\ntry { 2.0 ** 5000 } except { e: OverflowError => { out.append(\"over\") } }\nout",
    # argument binding
    "varargs": "f = (a, *rest) => { [a, rest] }\ng = (*xs) => { len(xs) }\n[f(1), f(1, 2, 3), g(), g(*[1, 2])]",
    "lambda_kwargs_default_mix": "f = (a, *rest, k = 5) => { [a, rest, k] }\n[f(1), f(1, 2, k=3), f(a=0)]",
    "missing_argument_paths": "f = (a, b, c = 3) => { a }\nstruct P { x = 0\n m(self, k) => { k } }\nt = (thunk) => { try { thunk()\n \"ok\" } except { e: TypeError => { \"te\" } } }\ng = (n) => { f(n) }\n[t(() => { f(1) }), t(() => { f(b=1) }), t(() => { f(1, c=2) }), t(() => { P().m() }), t(() => { P(1).m(j=1) }), t(() => { g(1) }), t(() => { [1].[f] }), t(() => { f(1, 2) }), t(() => { f(*[1]) })]",
    "explicit_none_argument": "f = (a, b = None) => { [a, b] }\ng = (a = 1) => { a }\nbase = 10\nh = (a, b = a * 2, c = [base]) => { [a, b, c] }\n[f(None), f(1, None), g(None), g(), h(1), h(1, None), h(1, c=None), h(None, None, None)]",
    # module-level names are read when a function runs; a closure's write reaches its parent's variable
    "closure_after_rebind": "hits = 1\nf = () => { hits }\ng = () => { () => { hits * 2 } }\nh = g()\nhits = hits + 10\n[f(), h()]",
    "closure_default_capture": "y = 1\nf = (a = y) => { a }\ny = 2\n[f(), f(5)]",
    "nested_functions_closure_write": "outer = () => { total = 0\n add = (k) => { total = total + k }\n add(1)\n add(2)\n seen = total\n for i in range(3) { add(i) }\n [seen, total] }\n[outer(), outer()]",
    "closure_write_recursion": "walk = (n) => { count = 0\n bump = () => { count = count + 1 }\n bump()\n inner = if n > 0 { walk(n - 1) } else { 0 }\n bump()\n count * 10 + inner }\nwalk(3)",
    "globals_from_callbacks": "g = 0\nsetg = (v) => { g = v }\nsetg(5)\na = g\n[7].[setg]\nb = g\nfor x in map(setg, [9]) { }\nc = g\nsorted([3, 1], key=(k) => { g = k\n k })\nd = g\nf = () => { [11].[setg]\n g }\n[a, b, c, d, f(), g]",
    "globals_from_nd_items": "g = 0\nf = (x) => { g = g + x\n x }\n~>([1, 2], f)\ng",
    # a function's own bindings (parameters, loop, pattern and handler names) are what its closures see, a
    # module variable of the same name notwithstanding; a store to a module variable still writes it
    "closure_over_param_named_like_module_var": "k = 3\nmk = (k) => { (x) => { x + k } }\ntwice = (k) => { [1].[(x) => { x + k }] }\nbump = (k) => { k = k + 1\n () => { k } }\n[mk(1)(10), twice(100), bump(10)(), k]",
    "closure_over_own_bindings_named_like_module_vars": "i = 0\ne = 0\nv = 0\nf = () => { first = None\n for i in [1, 2] { if first == None { first = () => { i } } }\n m = match [5, 6] { (v, w) => { () => { v + w } } }\n h = None\n try { raise ValueError(\"x\") } except { e: ValueError => { h = () => { str(e) } } }\n [first(), m(), h(), v] }\n[f(), i, v, e]",
    "closure_over_an_enclosing_functions_param": "k = 3\nouter = (k) => { mid = () => { () => { k * 2 } }\n mid()() }\ndeep = (k) => { () => { () => { () => { k + 1 } } } }\n[outer(21), deep(40)()()(), k]",
    "closure_after_a_function_stores_a_module_var": "k = 3\nset_k = () => { k = 5\n () => { k } }\ng = set_k()\nafter = k\nk = 9\n[g(), after, k]",
    # names bound by a loop or a block do not outlive it
    "names_after_loop": "f = () => { for i in range(3) { }\n i }\ng = () => { for k, v in dict(a=1).items() { }\n v }\nout = []\nfor thunk in [f, g] { try { out.append(thunk()) } except { e: NameError => { out.append(\"unbound\") } } }\nfor j in range(2) { }\ntry { out.append(j) } except { e: NameError => { out.append(\"unbound\") } }\nout",
    "names_after_block": "f = () => { { y = 1 }\n y }\nout = []\ntry { out.append(f()) } except { e: NameError => { out.append(\"unbound\") } }\n{ z = 2 }\ntry { out.append(z) } except { e: NameError => { out.append(\"unbound\") } }\nw = 0\n{ w = 3 }\n[out, w]",
    "loops_over_one_name": "f = () => { out = []\n for i in range(2) { out.append(i) }\n for i in range(3) { out.append(i) }\n for i in [7] { out.append(i) }\n for i in [8] { out.append(i) }\n out }\nout = f()\nfor i in range(2) { }\nfor i in range(1) { out.append(i) }\nout",
    "loop_variable_after_empty_loop": "f = () => { for i in range(0) { }\n i }\ng = () => { i = 7\n for i in [] { }\n for i in range(0) { }\n i }\nout = []\nfor t in [f, g] { try { out.append(t()) } except { e: NameError => { out.append(\"unbound\") } } }\nout",
    "nested_loops_over_one_name": "f = () => { out = []\n for i in range(2) { for i in range(3) { out.append(i) }\n out.append(i) }\n for i in [1, 2] { for i in [5, 6] { out.append(i) }\n out.append(i) }\n out }\nf()",
    "module_loops_rebinding_a_body_name": "x = 0\nfor i in range(3) { t = i * 2\n u = t + 1\n x = x + u }\nfor j in range(2) { t = 10\n x = x + t }\nf = () => { y = 0\n for i in range(3) { t = i\n y = y + t }\n for j in range(2) { t = 10\n y = y + t }\n y }\n[x, f()]",
    "module_loop_with_block_names": "i = 0\nout = []\nwhile i < 3 {\n try { x = 1 / 0 } except { e: ZeroDivisionError => { y = i * 2\n out.append(y) } }\n { z = i }\n i = i + 1\n}\nf = () => { k = 0\n got = []\n while k < 3 {\n try { x = 1 / 0 } except { e: ZeroDivisionError => { y = k\n got.append(y) } }\n k = k + 1\n }\n [got, k] }\n[out, i, f()]",
    "names_after_flattened_block": "fs = [() => { { for j in range(2) { } }\n j }, () => { { h = () => { 1 } }\n h() }, () => { { match [1, 2] { (a, b) => { a } } }\n b }]\nout = []\nfor thunk in fs { try { out.append(thunk()) } except { e: NameError => { out.append(\"unbound\") } } }\nout",
    # a name is unbound until bound; one bound first in a block or loop is unbound again when it ends
    "module_var_written_around_loop": "a = 0\nb = 0\nf = () => { for i in range(3) { a = a + i }\n a = a + 100\n a }\ng = () => { i = 0\n while i < 2 { b = b + 1\n i = i + 1 }\n b = b * 10\n { b = b + 1 }\n b }\n[f(), a, g(), b]",
    "unbound_until_bound": "t = (thunk) => { try { thunk() } except { e: NameError => { \"unbound\" } } }\nf = (c) => { if c { y = 1 }\n y }\ng = (c) => { match c { True => { z = 2 } _ => { 0 } }\n z }\nh = (c) => { if c { w = 3 }\n k = () => { w }\n k() }\nif False { m = 1 }\n[t(() => { f(True) }), t(() => { f(False) }), t(() => { g(True) }), t(() => { g(False) }), t(() => { h(True) }), t(() => { h(False) }), t(() => { m })]",
    "blocks_binding_one_name": "t = (thunk) => { try { thunk() } except { e: NameError => { \"unbound\" } } }\n{ y = 1 }\n{ y = 2 }\nr = t(() => { y })\nf = () => { { v = 1 }\n { v = 2\n { v = 3 } }\n v }\ng = () => { x = 0\n { x = 1 }\n { x = x + 1 }\n x }\nh = () => { { q = 1 }\n q = 5\n { q = q + 1 }\n q }\n[r, t(f), g(), h()]",
    "while_body_names": "t = (thunk) => { try { thunk() } except { e: NameError => { \"unbound\" } } }\ni = 0\nseen = []\nwhile i < 3 { if i > 0 { seen.append(q) }\n q = i * 10\n i = i + 1 }\nr = t(() => { q })\nf = () => { k = 0\n got = []\n while k < 3 { p = k\n got.append(p)\n k = k + 1\n if k == 2 { continue } }\n [got, t(() => { p })] }\n[seen, r, f()]",
    "for_body_names_across_runs": "t = (thunk) => { try { thunk() } except { e: NameError => { \"unbound\" } } }\nseen = []\nfor i in range(3) { if i > 0 { seen.append(q) }\n q = i }\nf = () => { got = []\n for k in [1, 2, 3] { p = k * 2\n got.append(p) }\n [got, t(() => { p })] }\ng = () => { q }\n[seen, t(() => { q }), t(g), f()]",
    "names_left_by_an_exception": "t = (thunk) => { try { thunk() } except { e: NameError => { \"unbound\" } } }\nf = () => { try { { y = 1\n raise ValueError(\"x\") } } except { e: ValueError => { 0 } }\n try { for i in range(3) { z = i\n if i == 1 { raise ValueError(\"y\") } } } except { e: ValueError => { 0 } }\n [t(() => { y }), t(() => { z }), t(() => { i })] }\ng = () => { k = 0\n try { while True { w = k\n k = k + 1\n if k > 2 { 1 / 0 } } } except { e: ZeroDivisionError => { 0 } }\n [k, t(() => { w })] }\ntry { { u = 1\n raise ValueError(\"x\") } } except { e: ValueError => { 0 } }\nout = []\ntry { out.append(u) } except { e: NameError => { out.append(\"unbound\") } }\n[out, f(), g()]",
    "loop_names_after_break": "t = (thunk) => { try { thunk() } except { e: NameError => { \"unbound\" } } }\nf = () => { n = 0\n while True { m = n\n n = n + 1\n if n > 3 { break } }\n for x in [1, 2] { y = x\n break }\n [n, t(() => { m }), t(() => { y }), t(() => { x })] }\ni = 0\nwhile True { j = i\n i = i + 1\n if i > 2 { break } }\n[f(), i, t(() => { j })]",
    # a local read before it is bound reads the name outside; a store to a name bound nowhere outside is local
    "closure_reads_a_none_local": "f = () => { x = None\n g = () => { x }\n g() }\nh = (v = None) => { () => { v } }\nk = () => { y = None\n { z = None\n w = () => { [y, z] }\n w() } }\n[f(), h()(), h(1)(), k()]",
    "function_names_read_before_bound": "t = (thunk) => { try { thunk() } except { e: NameError => { \"unbound\" } } }\nf = () => { k = 0\n got = []\n while k < 3 { if k > 0 { got.append(p) }\n p = k\n k = k + 1 }\n got }\ng = () => { got = []\n for k in [1, 2, 3] { if k > 1 { got.append(q) }\n q = k * 2 }\n got }\nr = [f(), g(), g(), t(() => { p }), t(() => { q })]\ninc = () => { a = a + 1 }\na = 0\ninc()\ninc()\nb = 0\nset_b = () => { b = 100 }\nh = () => { b = b + 1\n set_b()\n b }\nm = () => { for i in range(3) { }\n i }\ni = 7\n[r, a, h(), b, m()]",
    "function_name_the_module_binds_in_blocks": "t = (thunk) => { try { thunk() } except { e: NameError => { \"unbound\" } } }\n{ y = 1 }\n{ y = 2 }\nf = () => { { y = 3 }\n y }\ng = () => { y = 4\n y }\n[t(f), g(), t(() => { y })]",
    "module_block_left_by_an_exception": "t = (thunk) => { try { thunk() } except { e: NameError => { \"unbound\" } } }\ntry { { u = 1\n raise ValueError(\"x\") } } except { e: ValueError => { 0 } }\ntry { for i in range(3) { v = i\n 1 / 0 } } except { e: ZeroDivisionError => { 0 } }\ng = () => { u }\nh = () => { v }\n[t(g), t(h), t(() => { u }), t(() => { i })]",
    "function_keeps_a_name_the_module_binds_later": "f = () => { { y = 1 }\n y }\ng = () => { z = 5 }\nh = () => { for i in range(2) { w = i } }\ny = 9\nz = 0\nw = 0\ng()\nh()\n[f(), y, z, w]",
    # one arithmetic for scalars, broadcasts and folding
    "float_floordiv_inexact": "a = 1.0\nb = 0.1\nxs = [1.0, -1.0, 7.5, -7.5, 0.3]\nys = [0.1, -0.1, 2.0, -2.0, 0.1]\nout = []\nfor i in range(5) { x = xs[i]\n y = ys[i]\n out.append([x // y, x % y, [x].[// y][0] == x // y, [x].[% y][0] == x % y]) }\nprint(1.0 // 0.1, 1.0 % 0.1, -1.0 // 0.1, 1.0 % -0.1)\n[out, a // b, a % b]",
    "float_mod_signs": "[str(4.0 % -2.0), str(-4.0 % 2.0), str(-0.5 // 2.0), str(0.5 // -2.0), 5 % 2.5, -5.5 // 2]",
    "pow_zero_neg_paths": "out = []\nz = 0\nzf = 0.0\nfor thunk in [() => { 0 ** -1 }, () => { z ** -1 }, () => { zf ** -2.0 }, () => { 0.0 ** -1 }] { try { thunk() } except { e: ZeroDivisionError => { out.append(\"zde\") } } }\n[out, 0 ** 0, 0.0 ** 2]",
    "neg_shift_paths": "out = []\nn = -1\nfor thunk in [() => { 1 << -1 }, () => { 1 >> -1 }, () => { 1 << n }, () => { 8 >> n }] { try { thunk() } except { e: ValueError => { out.append(str(e)) } } }\nout",
    "float_pow_overflow": "out = []\nx = 10.0\nfor thunk in [() => { 10.0 ** 400 }, () => { x ** 400 }, () => { [x].[** 400] }] { try { thunk() } except { e: OverflowError => { out.append(\"over\") } } }\n[out, str(x * 1e308), str([1e300].[* 1e300]), (-8.0) ** (1 / 3) == (-8.0) ** (1 / 3)]",
    # each element of a lambda broadcast runs on a state of its own: enum variants cross into and out of it by name
    "enum_variants_across_lambda_broadcasts": "enum F { P; Q }\nmade = [1, 2].[(x) => { enum G { R; S }\n if x == 1 { G.R } else { G.S } }]\n[[F.P, F.Q].[(s) => { s == F.Q }], [F.Q].[(s) => { match s { F.Q => { \"q\" } _ => { \"other\" } } }], made.[(g) => { str(g) }], [1, 2].[(x) => { if x == 1 { F.P } else { F.Q } }]]",
    # a loop body saving a dozen names around an arm saving two; the arm's name is gone after it
    "blocks_saving_few_and_many_names": "f = () => { out = []\nfor i in range(3) { a = i\nb = a + 1\nc = b + 1\nd = c + 1\ne = d + 1\nmatch tuple(a, b) { (p, q) if p > 0 => { h = p + q + c + d + e\nout.append(h) } _ => { out.append(-1) } } }\nt = () => { h }\ntry { out.append(t()) } except { e: NameError => { out.append(\"unbound\") } }\nout }\nf()",
    # a function reading module variables while a block adds and drops others around them
    "module_reads_across_layout_changes": "f = () => { [a, g] }\na = 1\ng = 2\nout = [f()]\n{ t = 0\nu = 1\nh = () => { [a, t] }\nout.append(h())\na = 5\nout.append(f()) }\nout.append(f())\nz = 9\na = 7\nout.append(f())\ntry { out.append(h()) } except { e: NameError => { out.append(\"gone\") } }\nout",
    # a name a function binds without reading it first is its own, whatever the module binds after it
    "function_own_name_the_module_binds_later": "count_items = (xs) => { n = len(xs)\n n }\nn = \"global n\"\nstruct Stack { items = None\n size(self) => { m = len(self.items)\n m }\n op +(self, o) => { k = self.size() + o.size()\n k } }\nm = \"global m\"\nk = 0\nsq = (x) => { j = x * x\n j }\nj = \"j\"\n[count_items([1, 2, 3]), n, Stack([1, 2]).size(), m, Stack([1]) + Stack([2]), k, sq(3), j]",
    # a closure made in a module-level loop, block or match arm keeps the names that end with it
    "closures_made_in_module_blocks": "out = []\nfor i in range(3) { sq = i * i\n out.append(() => { [i, sq] }) }\n{ t = \"block\"\n out.append(() => { t }) }\nmatch [1, 2] { (a, b) => { s = a + b\n out.append(() => { s * 10 }) } }\ngone = (thunk) => { try { thunk() } except { e: NameError => { \"unbound\" } } }\n[[*map((f) => { f() }, out)], gone(() => { sq }), gone(() => { t })]",
    # an integer meets a float rounded to nearest, ties to even, as float() converts it; comparisons stay exact
    "int_meets_float_rounded": "n = 2 ** 54 + 3\nm = 9007199254740995\n[n + 0.0, n * 1.0, n - 0.5, n / 3, float(n) == n + 0.0, m + 0.0, 9223372036854775807 + 0.0, 2 ** 53 + 1 == 2.0 ** 53, 2 ** 53 + 1 > 2.0 ** 53, 10 ** 30 / 7]",
    "lambda_broadcast_after_a_failing_element": "r = \"none\"\ntry { [1, 0].[(x) => { 10 / x }] } except { e: ZeroDivisionError => { r = \"z\" } }\n[r, [1, 2].[(x) => { struct S { v = 0 }\n S(x) }].[(s) => { s.v * 2 }], [1, 2].[(x) => { [x].[(y) => { y * 10 + x }][0] }]]",
}
for _path in sorted(glob.glob(os.path.join(ROOT, "examples", "*.omb"))):
    with open(_path, encoding="utf-8") as _f:
        CORPUS["example_" + os.path.basename(_path)[:-4]] = _f.read()

# Rows where the executors disagree today; the owners remove a row when they mend it.
KNOWN = {
}
KEPT = {
}


def _outcome(run):
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            value = run()
        return ("value", repr(value), out.getvalue())
    except Exception as error:
        # The pipeline's error of a program says its kind.
        name = getattr(error, "kind", None)
        if name is None:
            name = type(error).__name__.removeprefix("Ombrel")
            first = str(error).split("\n", 1)[0]
            if type(error) is RuntimeError and ": " in first and first.split(": ", 1)[0].isidentifier():
                name = first.split(": ", 1)[0]
        return ("error", name, out.getvalue())


def run_vm(source, optimise):
    pipeline = engine.Pipeline()
    pipeline.set_optimize_override(optimise)
    return _outcome(lambda: pipeline.execute(source))


def run_vm_nd_mode(source, mode):
    pipeline = engine.Pipeline()
    pipeline.set_nd_mode(mode)
    return _outcome(lambda: pipeline.execute(source))


def run_tree(source):
    driver = ombrel_driver.Driver()
    driver.ctx.globals.update({name: getattr(builtins, name) for name in BUILTINS})
    return _outcome(lambda: driver.run(source))


def with_sanitizer_stack(run):
    """Runs run() on a thread whose native stack holds as many calls under the sanitizers (whose frames are several
    times larger) as the main thread's holds in the normal build; the normal build runs it directly."""
    if not UNDER_ASAN:
        return run()
    results = []
    old = threading.stack_size(64 << 20)
    try:
        thread = threading.Thread(target=lambda: results.append(run()))
        thread.start()
    finally:
        threading.stack_size(old)
    thread.join()
    return results[0]


class AgreementTest(unittest.TestCase):
    def test_corpus(self):
        for name, source in CORPUS.items():
            with self.subTest(name):
                if name in KEPT:
                    self.skipTest("kept difference: " + KEPT[name])
                if name in KNOWN:
                    self.skipTest("known discrepancy: " + KNOWN[name])
                gc.collect()
                before = live_slots()
                optimised = with_sanitizer_stack(lambda: run_vm(source, True))
                self.assertEqual(optimised, with_sanitizer_stack(lambda: run_vm(source, False)),
                                 "optimisation changes the result")
                self.assertEqual(optimised, with_sanitizer_stack(lambda: run_tree(source)),
                                 "the tree-walker differs from the VM")
                # Nothing of the runs stays once their results are gone; a
                # finished program's globals kept by a result are looked at
                # again when the next program ends.
                gc.collect()
                engine.Pipeline().execute("None")
                self.assertEqual(live_slots(), before, "object table slots left live")

    def test_nd_thread_mode(self):
        # A mode only changes where ND work runs: every program of the corpus with an ND form gives the same
        # outcome on the thread pool as item by item.
        # The one difference is by rule: on the pool each item assigns globals
        # in its own copy of them, which neither the caller nor another item
        # sees (item by item, each item sees the ones before it).
        own_copies = {"globals_from_nd_items": ("value", "0", "")}
        rows = {name: source for name, source in CORPUS.items() if "~>" in source or "~~" in source}
        self.assertGreater(len(rows), 10)
        for name, source in rows.items():
            with self.subTest(name):
                sequential = with_sanitizer_stack(lambda: run_vm_nd_mode(source, "sequential"))
                self.assertEqual(with_sanitizer_stack(lambda: run_vm_nd_mode(source, "thread")),
                                 own_copies.get(name, sequential))
        self.assertEqual(run_vm_nd_mode(CORPUS["globals_from_nd_items"], "sequential"), ("value", "3", ""))


# Common mistakes run as a user runs a file: the file name, "Kind: message" on one line, the source line with a
# caret under the failing spot, exit status 1 and no Python traceback.
MISTAKES = [
    ("undefined_name", "x = 1\nprint(y)\n", r"NameError: name 'y' is not defined", "  2 | print(y)"),
    ("too_many_arguments", "f = (a) => { a }\nf(1, 2)\n", r"TypeError: .*\b2\b.*given.*", "  2 | f(1, 2)"),
    ("too_few_arguments", "f = (a, b) => { a }\nf(1)\n", r"TypeError: .*\bb\b.*", "  2 | f(1)"),
    ("not_callable", "x = 5\nx(1)\n", r"TypeError: 'int' object is not callable", "  2 | x(1)"),
    ("missing_attribute", "struct P { count = 0 }\np = P()\np.cuont\n",
     r"AttributeError: 'P' has no attribute 'cuont'\. Did you mean 'count'\?", "  3 | p.cuont"),
    ("missing_method", "struct P { x = 0 }\nP(1).go()\n", r"AttributeError: 'P' has no attribute 'go'.*",
     "  2 | P(1).go()"),
    ("missing_list_method", "xs = [1]\nxs.pussh(2)\n", r"AttributeError: 'list' object has no attribute 'pussh'",
     "  2 | xs.pussh(2)"),
    ("unknown_keyword", "struct P { x = 0 }\nP(z=1)\n", r"TypeError: P\(\) got an unexpected keyword argument 'z'",
     "  2 | P(z=1)"),
    ("error_inside_function", "f = () => {\n  y + 1\n}\nf()\n", r"NameError: name 'y' is not defined", "  2 |   y + 1"),
    ("syntax_error", "x = 1\ny = (\n", r"SyntaxError: .*", "  2 | y = ("),
    ("runaway_recursion", "f = (n) => { 1 + f(n) }\nf(1)\n", r"RecursionError: maximum recursion depth exceeded.*",
     "  1 | f = (n) => { 1 + f(n) }"),
    ("index_out_of_range", "xs = [1, 2]\nxs[5]\n", r"IndexError: list index out of range", "  2 | xs[5]"),
    ("division_by_zero", "a = 0\n10 / a\n", r"ZeroDivisionError: division by zero", "  2 | 10 / a"),
]
KNOWN_MISTAKES = {
}


MEMORY_LIMIT_MB = 4096


# AddressSanitizer reserves terabytes of address space for its shadow memory, so an address-space limit stops the
# sanitizer builds before they start; there the sanitizer's own resident-memory limit is the guard instead.
def _limit_memory():
    # A runaway program fails here instead of exhausting the machine's memory.
    if not UNDER_ASAN:
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT_MB << 20, MEMORY_LIMIT_MB << 20))


def _limited_env():
    env = dict(os.environ)
    if UNDER_ASAN:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + f":hard_rss_limit_mb={MEMORY_LIMIT_MB}"
    return env


class MistakeMessageTest(unittest.TestCase):
    def test_messages(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, source, message, snippet in MISTAKES:
                with self.subTest(name):
                    if name in KNOWN_MISTAKES:
                        self.skipTest("known discrepancy: " + KNOWN_MISTAKES[name])
                    path = os.path.join(tmp, name + ".omb")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(source)
                    proc = subprocess.run([sys.executable, "-m", "ombrel", path], capture_output=True, text=True,
                                          timeout=120, preexec_fn=_limit_memory, env=_limited_env())
                    self.assertEqual(proc.returncode, 1, proc.stderr)
                    self.assertNotIn("Traceback", proc.stderr)
                    lines = proc.stderr.splitlines()
                    self.assertEqual(len(lines), 3, proc.stderr)
                    self.assertTrue(lines[0].startswith(path + ": "), lines[0])
                    self.assertRegex(lines[0][len(path) + 2:], "^" + message + "$")
                    self.assertEqual(lines[1], snippet)
                    self.assertRegex(lines[2], r"^ +\| *\^+$")


if __name__ == "__main__":
    unittest.main()
