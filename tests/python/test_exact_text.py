"""f-strings, `int(s)` and loops over Python's own iterables give what the out-of-line bodies give, through the runner
(status, standard output and standard error exactly), at module level and inside a function, JIT off and on: small
integers, floats and strs formatted with and without specs and `!s`, beside big integers, booleans, nil, str
subclasses with their own `__format__` and `__str__`, wide strings and specs the type refuses; decimal texts read by
`int` beside spaces, underscores, other digits, long texts and texts that are no number; dicts, views, sets, strs and
enumerates iterated, beside subclasses with their own `__iter__`, generators and an enumerate walked twice."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_exact_types import EachForm, place_in_function  # noqa: E402

HELPER = """class Fmt(str):
    def __format__(self, spec):
        return "fmt[" + spec + "]"

    def __str__(self):
        return "str of fmt"


class Keys(dict):
    def __iter__(self):
        return iter(["own", "keys"])


def gen():
    yield "g1"
    yield "g2"


class Falsy(str):
    def __len__(self):
        return 0


class Empty(list):
    def __bool__(self):
        return False


def room(xs):
    import sys
    return sys.getsizeof(xs)


class Num(str):
    def __float__(self):
        return 2.5


class Cat(str):
    def __add__(self, other):
        return "cat[" + str.__add__(self, other) + "]"

    def __radd__(self, other):
        return "rcat[" + other + str(self) + "]"
"""

FORMATS = """helper = import("helper")
a = 5
n = -42
x = 2.5
s = "ab"
w = "€𝄞"
f = helper.Fmt("q")
for lap in range(2) {
  print(f"<{a}>", f"{n}|{x}|{s}|{w}", f"{a:>4}|{n:04d}|{x:.3f}|{x:>8.1f}|{s:>5}|{s:*^6}|{w:>4}", f"{a!s}{s!s}{x!s}")
  print(f"{2 ** 70}", f"{2 ** 70:,}", f"{True}{None}{False:>6}", f"{f}", f"{f:>3}", f"{f!s}", f"{s!r}", f"{1.0 / 3}", f"{float('nan')}{-0.0}")
  print(f"{s}{s}{s}" + f"é{a}é{w}{a}" + f"{''}{''}{''}", f"{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}{a}")
}
"""
FORMATS_LAP = ("<5> -42|2.5|ab|€𝄞    5|-042|2.500|     2.5|   ab|**ab**|  €𝄞 5ab2.5\n"
               "1180591620717411303424 1,180,591,620,717,411,303,424 TrueNone     0 fmt[] fmt[>3] str of fmt 'ab' "
               "0.3333333333333333 nan-0.0\n"
               "abababé5é€𝄞5 555555555555555555\n")

# Specs written from the words beside the ones Python writes (grouping, `#`, `z`, other types, NaN and the
# infinities, long numbers, cut Latin-1 and wide texts): each value with each spec, as Python formats it.
SPECS = {
    "ints": ("[0, 7, -42, 2 ** 40, -(2 ** 40)]",
             [">6", "03d", "<8", "^7", "=+8", "*^9", "+d", " d", "0", "05", "x<05", "-6", "d", "1", "_>12d", ",", "#x",
              "^+05"]),
    "floats": ('[0.0, -0.0, 2.5, 0.125, 0.375, 1e-7, 1.005, -3.14159, 2.675, -0.001, 123456.789, 1e15, float("1e16"), '
               'float("nan"), float("-inf")]',
               [">9.2f", ".2f", "f", "=+10.3f", ".0f", "08.3F", "^12.1f", " .4f", "*<10.2f", ",.2f", "z.1f", ".12f",
                "+.1f", "6", ".3", "e"]),
    "strs": ('["ab", "", "héllo", "€𝄞", "abcdefgh"]',
             ["<8", ">8", "^7", "05", ".3", "2", "*^9", "s", ">3.1", "=<4", ".0", "0<6"]),
}


def spec_program():
    lines = []
    for values, specs in SPECS.values():
        lines.append(f"for v in {values} {{ print({' + \"|\" + '.join('f\"{v:' + s + '}\"' for s in specs)}) }}")
    return "\n".join(lines) + "\n"


def spec_inside_program():
    """The same inside texts of several parts: the last value of each joined with them at once."""
    lines = []
    for values, specs in SPECS.values():
        lines.append(f"for v in {values} {{ print({' + '.join('f\"[{v:' + s + '}]{v}\"' for s in specs)}) }}")
    return "\n".join(lines) + "\n"


def spec_inside_output():
    out = []
    for values, specs in SPECS.values():
        for v in eval(values.replace("2 ** 40", str(2 ** 40))):
            out.append("".join(f"[{format(v, s)}]{v}" for s in specs))
    return "\n".join(out) + "\n"


def spec_output():
    out = []
    for values, specs in SPECS.values():
        for v in eval(values.replace("2 ** 40", str(2 ** 40))):
            out.append("|".join(format(v, s) for s in specs))
    return "\n".join(out) + "\n"


# Sums of strs: runs of constants and locals after the first `+`, empty, Latin-1 and wide parts, temporaries short
# and long, a string grown where it is stored, and str subclasses with their own `+` in and after the run.
SUMS = """helper = import("helper")
k = "name"
e = ""
l = "h\u00e9llo"
w = "\u20ac\U0001d11e"
cat = helper.Cat("q")
for lap in range(2) {
  a = "\\"" + k + "\\":"
  b = k + e + k + "-" + l
  c = e + k
  d = k + w + k + "!"
  t = k.upper() + "/" + k + "." + k.lower()
  u = "x" * 300 + k + "y" + l
  s = ""
  for i in range(3) { s = s + k + "," + l }
  print(a, b, c, d, t, len(u), u[-10:], s, cat + "x" + k, "x" + cat + k, k + "x" + cat, c is k, (k + e) is k)
}
"""
SUMS_LAP = ('"name": namename-h\u00e9llo name name\u20ac\U0001d11ename! NAME/name.name 310 nameyh\u00e9llo '
            "name,h\u00e9lloname,h\u00e9lloname,h\u00e9llo cat[qx]name rcat[xq]name rcat[namexq] True True\n")

# Joins of strs: separators empty, of one character and longer, ASCII, Latin-1 and wide parts, one part (the str
# itself) and none, a tuple, a str subclass among the parts, and a part that is no str.
JOINS = """helper = import("helper")
one = "solo"
parts = ["a", "bc", "", "d"]
latin = ["h\u00e9", "x"]
wide = ["\u20ac", "y"]
for lap in range(2) {
  print("".join(parts), ",".join(parts), " -- ".join(latin), "|".join(wide), "\u00e9".join(parts))
  print(",".join([one]) is one, "[" + ",".join([]) + "]", "+".join(tuple("p", "q")), "/".join([helper.Cat("c"), "d"]))
}
print(",".join(["a", 1]))
"""
JOINS_LAP = ("abcd a,bc,,d h\u00e9 -- x \u20ac|y a\u00e9bc\u00e9\u00e9d\n"
             "True [] p+q c/d\n")

# `repr` and `str` of strs: each choice of quote, the escapes (backslash, tab, newline, return, other control
# characters, DEL), the empty str, Latin-1 and wide texts Python writes itself, and a str subclass.
REPRS = ["plain", "", "it's", 'say "hi"', "both ' and \"", "back\\slash", "tab\there\nnew\rret", "\x00\x1f\x7f~",
         "h\u00e9\xa0\xad", "\u20ac\U0001d11e\u200b"]
REPR_PROGRAM = f"""helper = import("helper")
codes = {[[ord(c) for c in t] for t in REPRS]!r}
for cs in codes {{
  t = ""
  for c in cs {{ t = t + chr(c) }}
  print(repr(t), str(t) is t, f"{{t!r}}")
}}
print(repr(helper.Cat("c")), str(helper.Cat("d")))
"""
REPR_OUT = "".join(f"{t!r} True {t!r}\n" for t in REPRS) + "'c' d\n"

# Floats of few digits (integers, halves, eighths, 2 ** -20) written by `str`, `repr` and inside f-strings, beside
# their neighbours of many digits, around 1e15 and 1e16 and the exponent's turn at 1e-4.
FEW_DIGITS = [12.375, 0.25, 1500.0, -3.5, 2.0 ** -20, 2.0 ** 40, 2.0 ** 49, 2.0 ** 50, 999999999999999.0, 1e15,
              123456789012345.0, 1234567890123456.0, 0.0001220703125, 6.103515625e-05, 1.0, -0.5, 0.1, 1 / 3,
              4503599627370497.0, 9007199254740993.0, 7.0e-10, 3.0517578125e-05]
FEW = f"""values = {[repr(v) for v in FEW_DIGITS]!r}
for t in values {{
  v = float(t)
  print(str(v), repr(v), f"<{{v}}>", f"{{v}}|{{t}}")
}}
""".replace("'", '"')
FEW_OUT = "".join(f"{v} {v!r} <{v}> {v}|{v!r}\n" for v in FEW_DIGITS)

INTS = """texts = ["17", "-0", "+12", "007", " 7 ", "1_0", "٣", "9999999999999", "-9999999999999", "99999999999999",
         "123456789012345678901234567890", "0"]
for lap in range(2) {
  got = []
  for t in texts { got.append(int(t)) }
  print(got, int("12") + 1)
  got = []
  for t in reals { got.append(float(t)) }
  print(got, float("2.5") * 2)
}
"""
REALS = ["1.5", "-0.0", "+2.", ".5", "-.25", "0.1", "007.50", "123456789.123456789", "0.30000000000000004",
         "9007199254740993", "1e3", " 1.5", "1_0.5", "inf", "-nan", "٣.5", "1" * 39 + ".5", "0." + "0" * 30 + "1"]
INTS = INTS.replace("for lap", f"reals = {REALS!r}\nfor lap".replace("'", '"'))
INTS_LAP = ("[17, 0, 12, 7, 7, 10, 3, 9999999999999, -9999999999999, 99999999999999, 123456789012345678901234567890, 0] "
            "13\n" + f"{[float(t) for t in REALS]} 5.0\n")

# Texts cut at a separator: new parts (the empty one and single characters the interpreter's own), a text with no
# separator in a list of its own, the room the list is made with, and the cuts a list of twelve cannot hold, wide
# texts and longer separators the C function makes.
SPLIT_CASES = [["a;b;c", ";"], ["", ";"], ["abc", ";"], [";", ";"], [";;a;", ";"], [";".join(map(str, range(12))), ";"],
               [";".join(map(str, range(13))), ";"], ["é;x", ";"], ["a;b", "é"], ["a--b", "--"], ["x y", " "],
               ["ab;cd", "b"], ["ax b", None], ["a x", " "]]
# Separators that are no str: the C function's TypeError (a one-byte bytes reads like a one-character str to code
# that does not check).
SPLIT_BAD = """s = "ax,b"
for sep in [b"x", b",", 0, 1.5, bytearray(b"x")] {
  try { print(s.split(sep)) } except { e: TypeError => { print(e) } }
}
"""
SPLITS = f"""helper = import("helper")
cases = {SPLIT_CASES!r}
for lap in range(2) {{
  out = []
  for c in cases {{
    t = c[0]
    parts = t.split(c[1])
    out.append(tuple(parts, helper.room(parts), parts[0] is t, parts[-1] is t))
  }}
  print(out)
}}
"""


def split_texts():
    import sys
    out = [(t.split(sep), sys.getsizeof(t.split(sep)), t.split(sep)[0] is t, t.split(sep)[-1] is t)
           for t, sep in SPLIT_CASES]
    return f"{out}\n" * 2


# The truth of strs and builtin containers tested as conditions, beside subclasses with their own `__len__` and
# `__bool__`.
TRUTHS = """helper = import("helper")
values = ["", "a", "é", [], [0], {}, {"k": 0}, tuple(), tuple(0), helper.Falsy("x"), helper.Empty([1])]
for lap in range(2) {
  out = []
  for v in values {
    if not v { out.append("no") } else { out.append("yes") }
    out.append(v and 1)
  }
  print(out)
}
"""
TRUTHS_LAP = f"{[w for t in [0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 0] for w in (['no', 'yes'][t], bool(t))]}\n"


# Texts that are no number, caught: the message of each as Python words it (a character no literal holds
# beside texts Python itself must read, quotes, backslashes, wide and long texts); a subclass's own conversion.
BAD_LITERALS = ["abc", "x1", "", " ", "1.2.3", "1e", "nan1", "inf x", "1_", "b'c", "a\\b", "é", "1,5", "\tq",
                "zz" * 70, "z" * 119, "-", "+e", " 4 x", "infinity!"]
CAUGHT = f"""helper = import("helper")
texts = {BAD_LITERALS!r}
for lap in range(2) {{
  got = []
  for t in texts {{
    try {{ got.append(float(t)) }} except {{ e: ValueError => {{ got.append(e) }} }}
    try {{ got.append(int(t)) }} except {{ e: ValueError => {{ got.append(e) }} }}
  }}
  try {{ got.append(float(helper.Num("abc"))) }} except {{ e: ValueError => {{ got.append(e) }} }}
  print(got)
}}
"""


def caught_texts():
    got = []
    for t in BAD_LITERALS:
        for convert in (float, int):
            try:
                got.append(convert(t))
            except ValueError as e:
                got.append(str(e))
    return f"{got + [2.5]}\n" * 2


LOOPS = """helper = import("helper")
d = {"a": 1, "b": 2}
for lap in range(2) {
  got = []
  for k in d { got.append(k) }
  for k in d.keys() { got.append(k) }
  for v in d.values() { got.append(v) }
  for k, v in d.items() { got.append(k + str(v)) }
  for c in "hé𝄞" { got.append(c) }
  for e in set(3) { got.append(e) }
  for e in frozenset(["f"]) { got.append(e) }
  for k in helper.Keys(z=1) { got.append(k) }
  for g in helper.gen() { got.append(g) }
  e = enumerate("xy")
  for i, c in e { got.append(tuple(i, c)) }
  for i, c in e { got.append("again") }
  it = iter([1, 2])
  for v in it { got.append(v) }
  for i, k in enumerate(d) { got.append(tuple(i, k)) }
  print(got)
}
"""
LOOPS_LAP = ("['a', 'b', 'a', 'b', 1, 2, 'a1', 'b2', 'h', 'é', '𝄞', 3, 'f', 'own', 'keys', 'g1', 'g2', (0, 'x'), "
             "(1, 'y'), 1, 2, (0, 'a'), (1, 'b')]\n")

# Methods of strs, lists and dicts in a loop that writes the variables a callback then reads: a method that runs
# the program's code (a `map` of a VM function given to `join`) sees every write made before it.
CALLBACKS = """n = 0
m = 0
xs = ["a", "b"]
out = []
sep = ","
for i in range(3) {
  n = n + 1
  s = sep.join(xs)
  t = s.startswith("a")
  out.append(sep.join(map((x) => { x + str(n) }, xs)))
  out.append("-".join(map((x) => { x + str(n) }, xs)))
  m = n * 10
  out.append(str(s.split(",")) + str(t))
}
print(out, n, m)
"""
CALLBACKS_OUT = ("['a1,b1', 'a1-b1', \"['a', 'b']True\", 'a2,b2', 'a2-b2', \"['a', 'b']True\", 'a3,b3', 'a3-b3', "
                 "\"['a', 'b']True\"] 3 30\n")

# Floats written by `str`, `repr` and an f-string without a spec: each side of the point where Python turns to an
# exponent, the zeros, NaN and the infinities, the smallest and largest, and doubles of every size from a fixed
# seed, each read from its Python repr.
def float_texts():
    import random
    import struct
    rng = random.Random(65)
    values = [1e16, 9999999999999998.0, 1e15, 1234567890123456.8, 1e-4, 9.999999999999999e-05, 1e-5, 0.00012, 0.0,
              -0.0, float("nan"), float("inf"), float("-inf"), 5e-324, 2.2250738585072014e-308,
              1.7976931348623157e308, 0.1 + 0.2, 1 / 3, 2.0 ** 53, 1e22, 1e23, 123456.789, 100.0, -1.5e-7, 1e100]
    while len(values) < 400:
        v = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if v == v and abs(v) != float("inf"):
            values.append(v)
            values.append(round(rng.uniform(-1e6, 1e6), rng.randrange(8)))
    return [repr(v) for v in values]


FLOAT_TEXTS = float_texts()
FLOATS = f"""texts = {FLOAT_TEXTS!r}
out = []
for t in texts {{
  v = float(t)
  out.append(str(v) + "|" + repr(v) + "|" + f"{{v}}")
}}
print(out)
""".replace("'", '"')
FLOATS_OUT = f"{[f'{float(t)}|{float(t)!r}|{float(t)}' for t in FLOAT_TEXTS]}\n"

ERRORS = [
    ('a spec an int refuses', 'a = 5\nprint(f"<{a:q}>")',
     "main.omb: ValueError: Unknown format code 'q' for object of type 'int'\n  3 | print(f\"<{a:q}>\")\n"
     "    |           ^\n"),
    ('a spec a str refuses', 's = "ab"\nprint(f"{s:d}")',
     "main.omb: ValueError: Unknown format code 'd' for object of type 'str'\n  3 | print(f\"{s:d}\")\n"
     "    |          ^\n"),
    ('a precision an int refuses', 'a = 5\nprint(f"<{a:.2}>")',
     "main.omb: ValueError: Precision not allowed in integer format specifier\n  3 | print(f\"<{a:.2}>\")\n"
     "    |           ^\n"),
    ('a sign a str refuses', 's = "ab"\nprint(f"{s:+5}")',
     "main.omb: ValueError: Sign not allowed in string format specifier\n  3 | print(f\"{s:+5}\")\n"
     "    |          ^\n"),
    ('a type a float refuses', 'x = 2.5\nprint(f"{x:5d}")',
     "main.omb: ValueError: Unknown format code 'd' for object of type 'float'\n  3 | print(f\"{x:5d}\")\n"
     "    |          ^\n"),
    ('a sum of strs and a number', 'k = "a"\nn = 5\nprint(k + "b" + k + n)',
     "main.omb: TypeError: can only concatenate str (not \"int\") to str\n  4 | print(k + \"b\" + k + n)\n"
     "    |                     ^\n"),
    ('int of a word', 't = "x1"\nprint(int(t))',
     "main.omb: ValueError: invalid literal for int() with base 10: 'x1'\n  3 | print(int(t))\n    |           ^\n"),
    ('int of a sign alone', 't = "-"\nprint(int(t))',
     "main.omb: ValueError: invalid literal for int() with base 10: '-'\n  3 | print(int(t))\n    |           ^\n"),
    ('float of a point alone', 't = "."\nprint(float(t))',
     "main.omb: ValueError: could not convert string to float: '.'\n  3 | print(float(t))\n    |             ^\n"),
    ('int of nothing', 't = ""\nprint(int(t))',
     "main.omb: ValueError: invalid literal for int() with base 10: ''\n  3 | print(int(t))\n    |           ^\n"),
    ('a dict that grows in its loop', 'd = {"a": 1}\nfor k in d { d[k + "x"] = 1 }',
     "main.omb: RuntimeError: dictionary changed size during iteration\n  3 | for k in d { d[k + \"x\"] = 1 }\n"
     "    |          ^\n"),
]


class ExactText(EachForm):
    HELPER = HELPER

    def test_formats(self):
        self.assert_each_prints(FORMATS, FORMATS_LAP * 2)

    def test_specs_as_python_formats_them(self):
        self.assert_each_prints(spec_program(), spec_output())

    def test_specs_inside_texts(self):
        self.assert_each_prints(spec_inside_program(), spec_inside_output())

    def test_reprs_of_strs(self):
        self.assert_each_prints(REPR_PROGRAM, REPR_OUT)

    def test_floats_of_few_digits(self):
        self.assert_each_prints(FEW, FEW_OUT)

    def test_joins(self):
        report = ("main.omb: TypeError: sequence item 1: expected str instance, int found\n"
                  '  10 | print(",".join(["a", 1]))\n     |                ^\n')
        for form, jit, got in self.run_each(JOINS):
            with self.subTest(form=form, jit=jit):
                self.assertEqual(got, (1, JOINS_LAP * 2, report if form == "module" else place_in_function(report)))

    def test_floats_as_python_writes_them(self):
        self.assert_each_prints(FLOATS, FLOATS_OUT)

    def test_string_sums(self):
        self.assert_each_prints(SUMS, SUMS_LAP * 2)

    def test_int_of_texts(self):
        self.assert_each_prints(INTS, INTS_LAP * 2)

    def test_truth_of_texts_and_containers(self):
        self.assert_each_prints(TRUTHS, TRUTHS_LAP * 2)

    def test_texts_cut_at_a_separator(self):
        self.assert_each_prints(SPLITS, split_texts())
        self.assert_each_prints(SPLIT_BAD, "must be str or None, not bytes\n" * 2 + "must be str or None, not int\n"
                                "must be str or None, not float\nmust be str or None, not bytearray\n")

    def test_texts_that_are_no_number_caught(self):
        self.assert_each_prints(CAUGHT, caught_texts())

    def test_loops_over_python_iterables(self):
        self.assert_each_prints(LOOPS, LOOPS_LAP * 2)

    def test_methods_before_code_that_reads_the_loop(self):
        self.assert_each_prints(CALLBACKS, CALLBACKS_OUT)

    def test_failures_keep_their_texts_and_places(self):
        self.assert_each_fails(ERRORS)


if __name__ == "__main__":
    unittest.main()
