"""A program's error on every road to the runner: raised directly, inside a
function of an imported module, a broadcast or an ND item, through an
`except` that does not match, a `finally` and a bare re-raise; caught by its
kind's name, and shown with its kind and the place where it arose. Each
program runs through the runner as a subprocess, with the JIT off and on,
and in each ND mode where it uses ND."""
import json
import unittest

from runner_util import run_file

# (kind, a body that raises it, its message, where it shows raised at line 3)
KINDS = [
    ("NameError", "nope", "name 'nope' is not defined", "  3 | nope\n    | ^"),
    ("AttributeError", 'print("s".nope)', "'str' object has no attribute 'nope'", '  3 | print("s".nope)\n    | ^'),
    ("TypeError", '1 + "a"', "unsupported operand type(s) for +: 'int' and 'str'", '  3 | 1 + "a"\n    | ^'),
    ("ValueError", 'int("x")', "invalid literal for int() with base 10: 'x'", '  3 | int("x")\n    | ^'),
    ("IndexError", "[1][5]", "list index out of range", "  3 | [1][5]\n    | ^"),
    ("KeyError", 'dict()["k"]', "'k'", '  3 | dict()["k"]\n    | ^'),
    ("ZeroDivisionError", "1 / 0", "division by zero", "  3 | 1 / 0\n    | ^"),
    ("RuntimeError", 'raise "boom"', "boom", '  3 | raise "boom"\n    | ^'),
    ("RuntimeError", "(a, b) = tuple(1)", "Cannot unpack 1 values into 2 variables",
     "  3 | (a, b) = tuple(1)\n    |          ^"),
    ("RecursionError", "runaway(0)", "maximum recursion depth exceeded",
     "  2 | runaway = (n) => { runaway(n + 1) + 1 }\n    |                            ^"),
    ("Oops", 'raise Oops("bad")', "bad", '  3 | raise Oops("bad")\n    |       ^'),
    ("ModuleNotFoundError", 'import("nosuch_q")', "No module named 'nosuch_q'", '  3 | import("nosuch_q")\n    | ^'),
]
PRELUDE = 'struct Oops { reason = "" }\nrunaway = (n) => { runaway(n + 1) + 1 }\n'

# The roads an error takes, each a statement around a body that raises.
ROADS = {
    "direct": "{body}",
    "module": "m.f{i}()",
    "broadcast": "[1].[(x) => {{ {body} }}]",
    "nd item": "~>([1], (x) => {{ {body} }})",
    "unmatched except": "try {{ {body} }} except {{ e: Warning => {{ 0 }} }}",
    "finally": "try {{ {body} }} finally {{ done.append(1) }}",
    "bare re-raise": "try {{ {body} }} except {{ e: _ => {{ raise }} }}",
}

MODULE = PRELUDE + "".join(f"f{i} = () => {{ {body} }}\n" for i, (_, body, _, _) in enumerate(KINDS))

MODES = ("sequential", "thread", "process")


def runs(source, nd=False):
    """(jit, ND mode, outcome) of `source` run by the runner in each setting it takes."""
    for jit in (False, True):
        for mode in MODES if nd else ("sequential",):
            program = f'pragma("nd_mode", "{mode}")\n' + source if nd else source
            yield jit, mode, run_file(program, files={"m.omb": MODULE, "bad.omb": "y = (\n"}, jit=jit)


class CaughtByName(unittest.TestCase):
    def test_every_kind_on_every_road(self):
        lines, want = [PRELUDE, 'm = import("m")\ndone = []\n'], []
        for i, (kind, body, _, _) in enumerate(KINDS):
            for road, form in ROADS.items():
                lines.append(f'try {{ {form.format(body=body, i=i)} }} except {{ e: {kind} => {{ print("{i} {road}") }} '
                             f'e: _ => {{ print("{i} {road} missed:", e) }} }}\n')
                want.append(f"{i} {road}\n")
        # By an ancestor's name too, as in Python; a module that does not parse, as a SyntaxError.
        for name, body in (("RuntimeError", "runaway(0)"), ("LookupError", 'dict()["k"]'),
                           ("ArithmeticError", "1 / 0"), ("Exception", "nope"), ("SyntaxError", 'import("bad")')):
            lines.append(f'try {{ {body} }} except {{ e: {name} => {{ print("{name}") }} }}\n')
            want.append(f"{name}\n")
        lines.append("print(len(done))\n")
        want.append(f"{len(KINDS)}\n")
        # The items that call a function of the program run here, as said once.
        note = {"process": "ND process mode: `runaway` cannot be sent to a worker process; its items run in "
                           "this process\n"}
        for jit, mode, outcome in runs("".join(lines), nd=True):
            with self.subTest(jit=jit, mode=mode):
                self.assertEqual(outcome, (0, "".join(want), note.get(mode, "")))


class ShownWhereItArose(unittest.TestCase):
    def test_each_kind_uncaught(self):
        for kind, body, message, where in KINDS:
            for jit, _, outcome in runs(PRELUDE + body + "\n"):
                with self.subTest(kind=kind, jit=jit):
                    self.assertEqual(outcome, (1, "", f"main.omb: {kind}: {message}\n{where}\n"))

    def test_each_road_uncaught(self):
        head = 'm = import("m")\nf = (d) => {\n    d["k"]\n}\n'
        inside = '  3 |     d["k"]\n    |     ^\n'
        cases = [
            ("f(dict())", inside),
            ('try {\n    f(dict())\n} except {\n    e: ValueError => { print("value") }\n}', inside),
            ('try {\n    f(dict())\n} finally {\n    print("cleanup")\n}', inside),
            ("try {\n    f(dict())\n} except {\n    e: KeyError => { raise }\n}", inside),
            ("[1].[(x) => { f(dict()) }]", inside),
            ("m.f5()", '  main.omb, line 5, calling f5:\n  5 | m.f5()\n    | ^\n'
                       '  m.omb, line 8:\n  8 | f5 = () => { dict()["k"] }\n    |              ^\n'),
        ]
        for statement, where in cases:
            for jit, _, (status, out, err) in runs(head + statement + "\n"):
                with self.subTest(statement=statement, jit=jit):
                    self.assertEqual((status, err), (1, "main.omb: KeyError: 'k'\n" + where))
                    self.assertEqual(out, "cleanup\n" if "cleanup" in statement else "")

    def test_raised_again_after_the_calls_it_left(self):
        # A bare raise of an error caught from callees shows the places it
        # passed as the same error uncaught does: through one call (kept in
        # place by the handler) and through more.
        head = 'm = import("m")\ng3 = () => { m.f5() }\ng2 = () => { g3() }\ng1 = () => { g2() }\n'
        for call in ("m.f5()", "g3()", "g1()"):
            direct = head + "      " + call + "\n"
            again = head + "try { " + call + " } except { e: KeyError => { raise } }\n"
            for (jit, _, want), (_, _, got) in zip(runs(direct), runs(again)):
                with self.subTest(call=call, jit=jit):
                    self.assertEqual(want[0], 1)
                    self.assertIn("m.omb, line 8", want[2])
                    # The call stands in the same column of line 5; only the line's text differs.
                    shown = want[2].replace(direct.splitlines()[4], again.splitlines()[4])
                    self.assertEqual(got, (want[0], want[1], shown))

    def test_an_nd_item_in_every_mode(self):
        functions = 'f = (x) => {\n    y = x - 2\n    10 / y\n}\ng = (n, recur) => {\n    10 / (n - 2)\n}\n'
        # The operation's caret stands under its function.
        cases = [("~>([1, 2, 3], f)", "~>", 20, "  main.omb, line 4:\n  4 |     10 / y\n    |          ^\n"),
                 ("[1, 2].[~~ g]", "~~", 17, "  main.omb, line 7:\n  7 |     10 / (n - 2)\n    |           ^\n")]
        for call, form, pad, inner in cases:
            want = ("main.omb: ZeroDivisionError: division by zero\n"
                    f"  main.omb, line 9, on item 1 of {form}:\n  9 | print({call})\n    | {' ' * pad}^\n" + inner)
            for jit, mode, outcome in runs(functions + f"print({call})\n", nd=True):
                with self.subTest(call=call, jit=jit, mode=mode):
                    self.assertEqual(outcome, (1, "", want))

    def test_a_match_without_an_arm_fails_at_the_match(self):
        source = 'x = 5\ny = match x {\n    1 => { "one" }\n    2 => { "two" }\n}\n'
        for jit, _, outcome in runs(source):
            with self.subTest(jit=jit):
                self.assertEqual(outcome, (1, "", "main.omb: RuntimeError: No matching pattern\n"
                                                  "  2 | y = match x {\n    |     ^\n"))


# A Python module the programs below call into, and through which they call back.
HELPER = """class Custom(LookupError):
    pass


def fail(kind, text):
    raise {"ValueError": ValueError, "KeyError": KeyError, "TypeError": TypeError, "Custom": Custom,
           "ZeroDivisionError": ZeroDivisionError}[kind](text)


def call(f, x):
    return f(x)
"""


class AcrossPython(unittest.TestCase):
    """Errors crossing between the program and Python in both directions:
    a Python function raising into the program, the program raising through
    Python (a sort's key, `map`, a Python function calling back) into a
    handler of its own, caught by kind with the message read after."""

    def run_both(self, source):
        for jit in (False, True):
            yield jit, run_file(source, files={"helper.py": HELPER}, jit=jit)

    def test_caught_by_kind_with_their_texts(self):
        cases = [
            ('int("n7")', "ValueError: invalid literal for int() with base 10: 'n7'"),
            ('dict()["k"]', "LookupError: 'k'"),
            ('h.fail("ValueError", "from python")', "ValueError: from python"),
            ('h.fail("KeyError", "python key")', "LookupError: 'python key'"),
            ('h.fail("Custom", "custom text")', "LookupError: custom text"),
            ('h.fail("ZeroDivisionError", "zero")', "Exception: zero"),
            ('h.fail("TypeError", "")', "TypeError: "),
            ('sorted([3, 1, 2], key=(x) => { int("k" + str(x)) })',
             "ValueError: invalid literal for int() with base 10: 'k3'"),
            ('for v in map((x) => { raise Oops("bad " + str(x)) }, [1, 2]) { print(v) }', "Oops: bad 1"),
            ('for v in map((x) => { int("m" + str(x)) }, [1, 2]) { print(v) }',
             "ValueError: invalid literal for int() with base 10: 'm1'"),
            ('h.call((x) => { raise ValueError("vm " + str(x)) }, 4)', "ValueError: vm 4"),
            ("h.call((x) => { [1][x] }, 4)", "LookupError: list index out of range"),
            ('sorted([1, 2], key=(x) => { h.fail("ValueError", "deep " + str(x)) })', "ValueError: deep 1"),
            ('try { int("q") } except { e: ValueError => { raise } }',
             "ValueError: invalid literal for int() with base 10: 'q'"),
            ('try { int("s") } except { e: TypeError => { print("no") } }',
             "ValueError: invalid literal for int() with base 10: 's'"),
        ]
        clauses = "".join(f'e: {k} => {{ print("{k}:", e) }} '
                          for k in ("TypeError", "ValueError", "LookupError", "Oops", "Exception"))
        source = ('struct Oops { reason = "" }\nh = import("helper")\n'
                  f"check = (body) => {{ try {{ body() }} except {{ {clauses}}} }}\n"
                  + "".join(f"check(() => {{ {body} }})\n" for body, _ in cases)
                  # The message read after the catch, as a string, in a loop that catches on every other pass.
                  + 'n = 0\nmsgs = []\nfor t in ["1", "x", "2", "bad"] {\n'
                    '  try { n = n + int(t) } except { e: ValueError => { n = n + 100\n msgs.append(e) } }\n}\n'
                    'print(n, msgs[1].upper(), len(msgs))\n')
        want = "".join(text + "\n" for _, text in cases)
        want += "203 INVALID LITERAL FOR INT() WITH BASE 10: 'BAD' 2\n"
        for jit, outcome in self.run_both(source):
            with self.subTest(jit=jit):
                self.assertEqual(outcome, (0, want, ""))

    def test_uncaught_after_crossing_shows_where_it_arose(self):
        cases = [
            # Raised again by a bare raise, after the same handler caught it on earlier passes.
            ('f = () => { try { int("inner") } except { e: ValueError => { raise } } }\n'
             "for i in range(3) { try { f() } except { e: TypeError => { 0 } } }\n",
             "main.omb: ValueError: invalid literal for int() with base 10: 'inner'\n"
             '  1 | f = () => { try { int("inner") } except { e: ValueError => { raise } } }\n'
             "    |                   ^\n"),
            ('h = import("helper")\nh.call((x) => { [1][x] }, 4)\n',
             "main.omb: IndexError: list index out of range\n  2 | h.call((x) => { [1][x] }, 4)\n"
             "    |                     ^\n"),
            ('h = import("helper")\nk = (x) => { h.fail("Custom", "c" + str(x)) }\nsorted([1], key=k)\n',
             'main.omb: Custom: c1\n  2 | k = (x) => { h.fail("Custom", "c" + str(x)) }\n'
             "    |                                         ^\n"),
        ]
        for source, err in cases:
            for jit, outcome in self.run_both(source):
                with self.subTest(source=source, jit=jit):
                    self.assertEqual(outcome, (1, "", err))

    def test_int_of_a_str_fails_with_pythons_own_text(self):
        # The texts int() fails with for strs it cannot read, CPython's own
        # for every one: quotes and escapes in the repr, text past the length
        # the repr is cut at, digits of other scripts, blanks and signs.
        texts = ["x", "1.5", "n2", "-", "+", "_", "1__0", "abc def", "", "   ", "a'b", 'a"b', "a\\b", "tab\tx",
                 "\x00", "é", "١٢x", "x" * 119, "y" * 121, "z" * 300, "12", " 7 ", "-3", "1_000", "٣"]
        want = []
        for t in texts:
            try:
                want.append(f"ok {int(t)}\n")
            except ValueError as e:
                want.append(f"ValueError {e}\n")
        source = "ts = " + json.dumps(texts) + "\n" + (
            'for t in ts { try { print("ok", int(t)) } except { e: ValueError => { print("ValueError", e) } } }\n'
            'int(ts[1])\n')
        err = ("main.omb: ValueError: invalid literal for int() with base 10: '1.5'\n"
               "  3 | int(ts[1])\n    |     ^\n")
        for jit, outcome in self.run_both(source):
            with self.subTest(jit=jit):
                self.assertEqual(outcome, (1, "".join(want), err))

    def test_names_a_failing_try_body_bound_first_are_gone(self):
        # Left by its error, the try body's block ends as if it had run to its
        # end: at module level the names it bound first (itself, or a callee
        # binding a module variable) leave the module, in a function its
        # locals; names bound before it keep their values.
        body = ('for i in range(3) {\n'
                '  try { nb = i\n setter()\n x = x + int("q" + str(i)) } except { e: ValueError => { print("caught", i) } }\n'
                '  try { print(nb) } except { e: NameError => { print("nb unbound") } }\n'
                '  try { print(late) } except { e: NameError => { print("late unbound") } }\n'
                '  late = 7\n'
                '}\n'
                'print(x)\n')
        module = 'x = 1\nsetter = () => { late = 5 }\n' + body
        function = ('setter = () => { 0 }\nf = () => {\n x = 1\n' + body + '}\nf()\n')
        want = "".join(f"caught {i}\nnb unbound\n" + ("late unbound\n" if i == 0 else "7\n") for i in range(3)) + "1\n"
        for name, source in (("module", module), ("function", function)):
            for jit, outcome in self.run_both(source):
                with self.subTest(form=name, jit=jit):
                    self.assertEqual(outcome, (0, want, ""))

    def test_a_missing_key_fails_with_pythons_own_text(self):
        # The key's repr, as Python's KeyError shows it, caught by kind and
        # by ancestor, and uncaught; an unhashable key stays a TypeError.
        keys = ['"b"', "5", '"é"', '"q\'q"', "'a\"b'", "2.5", "True", "None", '"x" * 3', '"y" * 70']
        texts = ["'b'", "5", "'é'", '"q\'q"', "'a\"b'", "2.5", "True", "None", "'xxx'", repr("y" * 70)]
        source = ('d = dict()\nd["a"] = 1\n'
                  + "".join(f"try {{ d[{k}] }} except {{ e: KeyError => {{ print(e) }} }}\n" for k in keys)
                  + 'try { d[[1]] } except { e: TypeError => { print(e) } }\n'
                  'try { print(d["a"])\n d["zz"] } except { e: LookupError => { print("LookupError", e) } }\n'
                  'd["missing"]\n')
        want = "".join(t + "\n" for t in texts) + "unhashable type: 'list'\n1\nLookupError 'zz'\n"
        err = "main.omb: KeyError: 'missing'\n  16 | d[\"missing\"]\n     | ^\n"
        for jit, outcome in self.run_both(source):
            with self.subTest(jit=jit):
                self.assertEqual(outcome, (1, want, err))


if __name__ == "__main__":
    unittest.main()
