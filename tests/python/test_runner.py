"""The runner as users run it: programs through `python -m ombrel` as a
subprocess, their exit status, standard output and standard error compared
whole; the settings a run reads; a tree of modules that import each other."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(text).lstrip("\n"))


class Runner(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dir = os.path.realpath(self.tmp.name)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("OMBREL_")}
        # Neither the user's configuration nor the user's caches take part.
        for var in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            self.env[var] = os.path.join(self.dir, var.lower())

    def run_file(self, name, args=(), env=None):
        proc = subprocess.run([sys.executable, "-m", "ombrel", name, *args], capture_output=True, text=True,
                              cwd=self.dir, env=dict(self.env, **(env or {})), timeout=120)
        return proc.returncode, proc.stdout, proc.stderr

    def run_text(self, text, args=(), env=None, name="t.omb"):
        write(os.path.join(self.dir, name), text)
        return self.run_file(name, args, env)

    def config(self, text):
        path = os.path.join(self.dir, "ombrel.toml")
        write(path, text)
        return path

    def cache_files(self):
        root = self.env["XDG_CACHE_HOME"]
        return [f for _, _, files in os.walk(root) for f in files]


class ProgramTexts(Runner):
    def test_programs(self):
        # (program, status, stdout, stderr); "t.omb" is the file's name.
        cases = [
            ('print(import("sys").argv)', 0, "['t.omb', 'a', 'b c']\n", ""),
            ('s = import("sys")\ns.platform = "x"', 1, "",
             "t.omb: AttributeError: Module 'sys' attribute 'platform' is read-only\n"
             "  2 | s.platform = \"x\"\n    | ^\n"),
            ('import("sys").exit(1, 2)', 1, "",
             "t.omb: TypeError: sys.exit() takes from 0 to 1 positional arguments but 2 were given\n"
             "  1 | import(\"sys\").exit(1, 2)\n    | ^\n"),
            ('thaw("abc")', 1, "",
             "t.omb: TypeError: thaw() argument 'data' must be bytes, not str\n  1 | thaw(\"abc\")\n    | ^\n"),
            # Syntax errors: one kind, the snippet and a caret; a token that
            # spans lines shows its first line.
            ("x = [1, 2, 3\nprint(x)\n", 1, "",
             "t.omb: SyntaxError: Unexpected token 'print(x)' at line 2, column 1. "
             "'[' opened at line 1, column 5 is not closed\n  2 | print(x)\n    | ^\n"),
            ('s = "abc\nprint(s)\n', 1, "",
             "t.omb: SyntaxError: Unexpected token '\"' at line 1, column 5. "
             "The string opened at line 1, column 5 is not closed\n  1 | s = \"abc\n    |     ^\n"),
            ("f = ~~(n, recur) => { n }\nf(1, 2)\n", 1, "",
             "t.omb: TypeError: ~~() takes 1 positional arguments but 2 were given\n  2 | f(1, 2)\n    | ^\n"),
            ("print(1)\nbreak\n", 1, "", "t.omb: SyntaxError: 'break' outside loop\n  2 | break\n    | ^\n"),
            ('pragma("nd_mode", "fast")\n', 1, "",
             "t.omb: SyntaxError: Unknown ND mode: 'fast'. Use ND.sequential, ND.thread, or ND.process\n"
             "  1 | pragma(\"nd_mode\", \"fast\")\n    | ^\n"),
        ]
        for text, status, out, err in cases:
            with self.subTest(text=text):
                self.assertEqual(self.run_text(text, args=("a", "b c")), (status, out, err))

    def test_syntax_errors_point_at_the_cause(self):
        # The caret stands on the token that is wrong, and an opener that is
        # never closed is named; the JIT changes nothing of it.
        cases = [
            ("f = (x) => {\n  if x {\n    1\n\ny = 2\n",
             "Expected } at line 6, column 1. '{' opened at line 2, column 8 is not closed\n"
             "  6 | \n    | ^\n"),
            ("enum Color { Red, Green }\nprint(Color.Red)\n",
             "Unexpected token ',' at line 1, column 17. Variants are separated by ';' or new lines\n"
             "  1 | enum Color { Red, Green }\n    |                 ^\n"),
            ('d = {\n  "customers": 1, "b": 2 }\n',
             "Unexpected token ': 1, \"b\": 2' at line 2, column 14. "
             "A '{' that ends its line opens a block: a dict's first key goes on the line of its '{'\n"
             '  2 |   "customers": 1, "b": 2 }\n    |              ^\n'),
            ("ys = [1, 2]\nmatch ys { [a, b] => { print(a) } }\n",
             "Unexpected token '[a, b] => { print(a)' at line 2, column 12\n"
             "  2 | match ys { [a, b] => { print(a) } }\n    |            ^\n"),
            # A long line shows a window around the caret.
            ("x = " + "(" * 1001 + "1" + ")" * 1001 + "\n",
             "Nesting too deep at line 1, column 1005\n  1 | ..." + "(" * 121 + "1" + ")" * 118 +
             "...\n    | " + " " * 123 + "^\n"),
        ]
        for jit in ("jit:off", "jit"):
            for text, err in cases:
                with self.subTest(text=text[:40], jit=jit):
                    self.assertEqual(self.run_text(text, env={"OMBREL_OPTIMIZE": jit}), (1, "", "t.omb: SyntaxError: " + err))

    def test_every_refusal_names_its_place(self):
        # What the lowering and the compiler refuse names its line and
        # column, with the snippet and a caret; `check` says the same
        # (the compiler's refusals come only with a run).
        from ombrel import _engine
        cases = [
            ("struct Vec { x = 0; op -() => { Vec(-self.x) } }\n",
             "invalid operator '-' with 0 param(s) at line 1, column 24\n"
             "  1 | struct Vec { x = 0; op -() => { Vec(-self.x) } }\n    |                        ^\n"),
            ("struct S {\n  a = 1\n  b\n}\n",
             "non-default field 'b' follows default field at line 3, column 3\n  3 |   b\n    |   ^\n"),
            ("struct S {\n  @static\n  init() => { 1 }\n}\n",
             "init cannot be static at line 2, column 3\n  2 |   @static\n    |   ^\n"),
            ("trait T {\n  f(self)\n}\n",
             "trait method 'f' has no body (add @abstract or => {...}) at line 2, column 3\n"
             "  2 |   f(self)\n    |   ^\n"),
            ("enum Color { Red; Green; Red }\n",
             "enum 'Color': duplicate variant 'Red' at line 1, column 26\n"
             "  1 | enum Color { Red; Green; Red }\n    |                          ^\n"),
            ("union Shape { Circle(r); Square(s, s) }\n",
             "union 'Shape' variant 'Square': duplicate field 's' at line 1, column 36\n"
             "  1 | union Shape { Circle(r); Square(s, s) }\n    |                                    ^\n"),
            ("x = [1, 0x1ffffffffffffffff]\n",
             "Invalid base-16 number: 0x1ffffffffffffffff (number too large to fit in target type) at line 1, column 9\n"
             "  1 | x = [1, 0x1ffffffffffffffff]\n    |         ^\n"),
            ("@d\na = b = 1\n", "decorators not supported on chained assignments at line 1, column 1\n  1 | @d\n    | ^\n"),
            # Deeper than the scan before parsing sees: the lowering names
            # the node where its budget ran out.
            ("x = " + "f(1 + " * 600 + "1" + ")" * 600 + "\n",
             "Nesting too deep at line 1, column 2989\n  1 | ..." + "1 + f(" * 40 + "..." +
             "\n    | " + " " * 123 + "^\n"),
            ("x = 1\nprint(" + ", ".join(f"a{i}=1" for i in range(256)) + ")\n",
             "call with 256 keyword and 0 positional arguments does not fit the call instruction "
             "(at most 255 keyword arguments)\n  2 | " + ("print(" + ", ".join(f"a{i}=1" for i in range(256)))[:240] +
             "...\n    | ^\n"),
        ]
        for text, err in cases:
            with self.subTest(text=text[:40]):
                self.assertEqual(self.run_text(text), (1, "", "t.omb: SyntaxError: " + err))
                message = err.split("\n")[0]
                if " at line " in message:
                    with self.assertRaises(SyntaxError) as refused:
                        _engine.Pipeline().check(text)
                    self.assertEqual(str(refused.exception), message)

    def test_usage(self):
        self.assertEqual(self.run_file("-x")[0:2], (2, ""))
        self.assertEqual(subprocess.run([sys.executable, "-m", "ombrel"], capture_output=True, text=True,
                                        env=self.env).stderr, "usage: ombrel FILE.omb [ARG ...]\n")


COUNTED_FIB = """
calls = []
fib = (n, recur) => {
  calls.append(n)
  if n < 2 { n } else { recur(n - 1) + recur(n - 2) }
}
print(~~(20, fib), len(calls))
"""

HOT_LOOP = """
total = 0
for i in range(5000) { total = total + i }
print(total)
"""


class Settings(Runner):
    def test_program_pragmas_shape_its_run(self):
        self.assertEqual(self.run_text(COUNTED_FIB), (0, "6765 40\n", ""))
        self.assertEqual(self.run_text('pragma("nd_memoize", False)\n' + COUNTED_FIB), (0, "6765 21891\n", ""))
        self.assertEqual(self.run_text(HOT_LOOP), (0, "12497500\n", ""))
        self.assertEqual(self.cache_files(), [])
        self.assertEqual(self.run_text('pragma("jit", True)\n' + HOT_LOOP), (0, "12497500\n", ""))
        self.assertNotEqual(self.cache_files(), [])

    def test_nd_mode_pragma_holds_for_the_call_form(self):
        program = """
        pragma("nd_mode", ND.process)
        f = (x) => { import("os").getpid() }
        me = import("os").getpid()
        print(me in ~>([1, 2, 3, 4], f), me in [1, 2, 3, 4].[~> f], ~>([1, 2], (x) => { x * 10 }))
        """
        self.assertEqual(self.run_text(program), (0, "False False [10, 20]\n", ""))

    def test_reset_keeps_the_jit_switch_and_threshold(self):
        from unittest import mock
        from ombrel import _engine as e
        loop = HOT_LOOP.replace("print(total)", "total")
        with mock.patch.dict(os.environ, {"XDG_CACHE_HOME": self.env["XDG_CACHE_HOME"]}):
            p = e.Pipeline()
            p.set_jit_enabled(True)
            p.set_jit_threshold(2)
            p.execute("1")
            p.reset()
            self.assertEqual(p.execute(loop), 12497500)
            self.assertNotEqual(self.cache_files(), [])

    def test_boolean_settings_read_the_boolean_words(self):
        for word in ("off", "False", "NO", "0"):
            with self.subTest(word=word):
                path = self.config(f'jit = "{word}"\n')
                self.assertEqual(self.run_text(HOT_LOOP, env={"OMBREL_CONFIG": path}), (0, "12497500\n", ""))
                self.assertEqual(self.cache_files(), [])
        path = self.config('[optimize]\njit = "On"\n')
        self.assertEqual(self.run_text(HOT_LOOP, env={"OMBREL_CONFIG": path}), (0, "12497500\n", ""))
        self.assertNotEqual(self.cache_files(), [])

    def test_settings_that_cannot_apply_are_configuration_errors(self):
        cases = [
            ('jit = "maybe"\n', "jit = 'maybe' in {path} is not a Boolean (use true/false, on/off, yes/no or 1/0)"),
            ('[cache]\nenable_cache = "sometimes"\n',
             "enable_cache = 'sometimes' in {path} is not a Boolean (use true/false, on/off, yes/no or 1/0)"),
            ('tco = 2\n', "tco = 2 in {path} is not a Boolean (use true/false, on/off, yes/no or 1/0)"),
            ('optimize = "high"\n', "optimize = 'high' in {path} is not an optimisation level (0 to 3)"),
            ('executor = "ast"\n',
             "executor = 'ast' in {path}: this runner runs programs on the virtual machine only (executor = \"vm\")"),
            ('memory_limit = "lots"\n',
             "memory_limit = 'lots' in {path} is not a size in megabytes (0 for no limit)"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                path = self.config(text)
                self.assertEqual(self.run_text('print("ran")', env={"OMBREL_CONFIG": path}),
                                 (2, "", f"ombrel: configuration error: {message.format(path=path)}\n"))

    def test_module_policy_of_the_configuration(self):
        path = self.config('[modules]\npolicy = "deny"\nallow = ["math", "util"]\n')
        write(os.path.join(self.dir, "util.omb"), 'j = () => { import("json") }\n')
        program = """
        print(import("math").floor(2.5))
        u = import("util")
        try { u.j() } except { e: _ => { print(e) } }
        import("json")
        """
        self.assertEqual(self.run_text(program, env={"OMBREL_CONFIG": path}),
                         (1, "2\nRuntimeError: module 'json' blocked by policy\n",
                          "t.omb: RuntimeError: module 'json' blocked by policy\n"
                          "  4 | import(\"json\")\n    | ^\n"))

    def test_auto_imports_of_the_configuration(self):
        write(os.path.join(self.dir, "m.omb"), "x = 1\n_y = 2\n")
        path = self.config('[modules]\nauto = ["math", "json:j", "m:!"]\n')
        self.assertEqual(self.run_text("print(math.floor(2.5), j.dumps([1]), x)\n", env={"OMBREL_CONFIG": path}),
                         (0, "2 [1] 1\n", ""))
        path = self.config('[modules]\nauto = ["nosuch_q"]\n')
        self.assertEqual(self.run_text("print(1)\n", env={"OMBREL_CONFIG": path}),
                         (2, "", f"ombrel: configuration error: auto-import 'nosuch_q' in {path}: "
                                 "ModuleNotFoundError: No module named 'nosuch_q'\n"))

    def test_memory_limit(self):
        program = "x = 2 ** 200000000\nprint(x > 0)\n"
        self.assertEqual(self.run_text(program), (0, "True\n", ""))
        status, out, err = self.run_text(program, env={"OMBREL_OPTIMIZE": "memory:16"})
        self.assertEqual((status, out), (1, ""))
        # Named by the kind `except` catches it by.
        self.assertIn("MemoryError: integer result of about", err)


class NdItemErrors(Runner):
    """An ND item that fails shows the operation with the item's index, then
    the failing line inside the function, in every ND mode that runs the
    items in this process; a direct call shows that line alone."""

    PROGRAM = """
    pragma("nd_mode", "{mode}")
    f = (x) => {{
      y = x - 2
      10 / y
    }}
    g = (n, recur) => {{
      10 / (n - 2)
    }}
    d = ~~(n, recur) => {{
      if n > 0 {{ recur(n - 1) }}
      1 / (n - 1)
    }}
    print({call})
    """

    @staticmethod
    def inner(line, text, caret):
        return f"  t.omb, line {line}:\n  {line} | {text}\n    | {' ' * caret}^\n"

    def test_a_failed_item_is_named_with_its_failing_line(self):
        head = "t.omb: ZeroDivisionError: division by zero\n"
        in_f = self.inner(4, "  10 / y", 7)
        in_g = "  7 |   10 / (n - 2)\n    |         ^\n"
        # The caret of the operation stands under its function.
        item = "  t.omb, line 13, on item {i} of {op}:\n  13 | print({call})\n     | {pad}^\n"
        cases = {
            "[1, 2, 3].[~> f]": item.format(i=1, op="~>", call="[1, 2, 3].[~> f]", pad=" " * 20) + in_f,
            "~>([1, 2, 3], f)": item.format(i=1, op="~>", call="~>([1, 2, 3], f)", pad=" " * 20) + in_f,
            "[1, 2].[~~ g]": item.format(i=1, op="~~", call="[1, 2].[~~ g]", pad=" " * 17)
                             + self.inner(7, "  10 / (n - 2)", 8),
            # One seed and a declaration have no items: the failing line shows.
            "~~(2, g)": in_g,
            "d(2)": "  11 |   1 / (n - 1)\n     |        ^\n",
            "f(2)": "  4 |   10 / y\n    |        ^\n",
        }
        for jit, mode in ((False, "sequential"), (False, "thread"), (True, "sequential"), (True, "thread")):
            env = {"OMBREL_OPTIMIZE": "jit"} if jit else {}
            for call, where in cases.items():
                with self.subTest(jit=jit, mode=mode, call=call):
                    self.assertEqual(self.run_text(self.PROGRAM.format(mode=mode, call=call), env=env),
                                     (1, "", head + where))

    def test_thread_mode_runs_the_call_form_on_the_pool(self):
        # Each item works on its own copy of the globals in thread mode, in
        # both forms; in sequential mode the items run here, one by one.
        program = """
        pragma("nd_mode", "{mode}")
        th = import("threading")
        me = th.get_ident()
        n = 0
        f = (x) => {{ n = n + 1
          [th.get_ident() != me, n] }}
        print(~>([1, 2, 3], f), [1, 2, 3].[~> f], n)
        """
        self.assertEqual(self.run_text(program.format(mode="thread")),
                         (0, "[[True, 1], [True, 1], [True, 1]] [[True, 1], [True, 1], [True, 1]] 0\n", ""))
        self.assertEqual(self.run_text(program.format(mode="sequential")),
                         (0, "[[False, 1], [False, 2], [False, 3]] [[False, 4], [False, 5], [False, 6]] 6\n", ""))

MODULE_LOOPS = """
math = import("math")
enum Dir { N; E; S; W }
dirs = [Dir.N, Dir.E, Dir.S, Dir.W]
x = 0
y = 0
d = 0.0
probe = () => { [x, y] }
for i in range(300) {
  match dirs[i % 4] {
    Dir.N => { y = y + 1 }
    Dir.E => { x = x + 1 }
    Dir.S => { y = y - 2 }
    Dir.W => { x = x - 2 }
  }
  match tuple(i % 3, i % 5) {
    (0, 0) => { x = x + 2 }
    (0, k) if k > 2 => { y = y + k }
    (j, 0) => { x = x - j }
    _ => { y = y - 1 }
  }
  for j in range(i % 4) {
    a = i * 0.5 + j
    b = math.sqrt(a + 1.0)
    d = d + a / b
  }
  if i % 100 == 99 { print(probe()) }
}
print(x * 1000 + y, round(d * 1000))
struct Body { x = 0.0; v = 0.0 }
bodies = [Body(1.0, 0.5), Body(-2.0, 0.25), Body(3.0, -1.0)]
for s in range(50) {
  for i in range(3) {
    p = bodies[i]
    for j in range(i + 1, 3) {
      q = bodies[j]
      dx = p.x - q.x
      f = dx / (math.sqrt(dx * dx) + 1.0)
      p.v = p.v - f
      q.v = q.v + f
    }
  }
  for b in bodies { b.x = b.x + 0.01 * b.v }
}
print(round(bodies[0].x * 1000000), round(bodies[2].v * 1000000))
"""


class ModuleLoops(Runner):
    def test_same_output_with_the_jit_on_and_off(self):
        expected = (0, "[-31, -42]\n[-61, -89]\n[-95, -135]\n-95135 3670549\n-88840 18558979\n", "")
        self.assertEqual(self.run_text(MODULE_LOOPS), expected)
        self.assertEqual(self.run_text('pragma("jit", True)\n' + MODULE_LOOPS), expected)


class ModuleTree(Runner):
    """Three files and a package: `main` imports `util` and `sub.helper`,
    and `helper` imports `..util` again; `bad*` fail in their own ways."""

    FILES = {
        "util.omb": """
            print("loading util")
            n = [0]
            count = () => { n[0] = n[0] + 1
              n[0] }
            """,
        "sub/helper.omb": """
            up = import("..util")
            bump = () => { up.count() }
            """,
        "bad_syntax.omb": """
            x = 1
            y = (2 +
            """,
        "bad_run.omb": """
            z = 1
            w = z / 0
            """,
        "deep.omb": """
            r = import("bad_run")
            """,
        "ends.omb": 'print(import("sys").argv[1:])\nexit(7)\n',
        "a.omb": 'b = import("b")\n',
        "b.omb": 'a = import("a")\n',
    }

    def setUp(self):
        super().setUp()
        for name, text in self.FILES.items():
            write(os.path.join(self.dir, name), text)

    def test_a_module_runs_once_per_program(self):
        program = """
        u = import("util")
        h = import("sub.helper")
        print(h.up is u, u.count(), h.bump(), u.count())
        print(u.nosuch)
        """
        self.assertEqual(self.run_text(program, name="main.omb"),
                         (1, "loading util\nTrue 1 2 3\n",
                          "main.omb: AttributeError: Module 'util' has no attribute 'nosuch'\n"
                          "  4 | print(u.nosuch)\n    |       ^\n"))

    def test_a_module_sees_what_the_runner_gives_its_program(self):
        self.assertEqual(self.run_text('import("ends")\nprint("after")\n', args=("a",), name="main.omb"),
                         (7, "['a']\n", ""))

    def test_errors_of_imported_modules(self):
        cases = [
            ('import("bad_syntax")\n',
             "main.omb: SyntaxError: Unexpected token 'y = (2 +' at line 2, column 1. "
             "'(' opened at line 2, column 5 is not closed\n"
             "  main.omb, line 1, importing bad_syntax.omb:\n  1 | import(\"bad_syntax\")\n    | ^\n"
             "  bad_syntax.omb, line 2:\n  2 | y = (2 +\n    | ^"),
            ('print("start")\nimport("deep")\n',
             "main.omb: ZeroDivisionError: division by zero\n"
             "  main.omb, line 2, importing deep.omb:\n  2 | import(\"deep\")\n    | ^\n"
             "  deep.omb, line 1, importing bad_run.omb:\n  1 | r = import(\"bad_run\")\n    |     ^\n"
             "  bad_run.omb, line 2:\n  2 | w = z / 0\n    |     ^"),
            ('import("a")\n',
             "main.omb: ImportError: import cycle: a.omb -> b.omb -> a.omb\n"
             "  main.omb, line 1, importing a.omb:\n  1 | import(\"a\")\n    | ^\n"
             "  a.omb, line 1, importing b.omb:\n  1 | b = import(\"b\")\n    |     ^\n"
             "  b.omb, line 1:\n  1 | a = import(\"a\")\n    |     ^"),
        ]
        for program, err in cases:
            with self.subTest(program=program):
                status, out, got = self.run_text(program, name="main.omb")
                self.assertEqual((status, got), (1, err + "\n"))

    def test_an_error_in_a_function_of_a_module_shows_that_module(self):
        # The module runs well at import; its function fails when called,
        # through a function of the main file, with the JIT off and on
        # (hot enough to be compiled before it fails).
        write(os.path.join(self.dir, "calc.omb"), """
            x = 1
            div = (n, d) => {
              q = n + 1
              q / d
            }
            """)
        program = """
        c = import("calc")
        g = (d) => { c.div(1, d) }
        total = 0
        for i in range(300) { total = total + g(300 - i) }
        print(total > 0)
        g(0)
        """
        err = ("main.omb: ZeroDivisionError: division by zero\n"
               "  main.omb, line 2, calling div:\n  2 | g = (d) => { c.div(1, d) }\n    |                       ^\n"
               "  calc.omb, line 4:\n  4 |   q / d\n    |       ^\n")
        for env in ({}, {"OMBREL_OPTIMIZE": "jit"}):
            with self.subTest(env=env):
                self.assertEqual(self.run_text(program, name="main.omb", env=env), (1, "True\n", err))

    def test_an_error_keeps_its_kind_across_the_import(self):
        program = """
        try { import("bad_run") } except { e: ZeroDivisionError => { print("caught", e) } }
        try { import("a") } except { e: ImportError => { print("cycle") } }
        print(import("util").count())
        """
        self.assertEqual(self.run_text(program, name="main.omb"),
                         (0, "caught division by zero\ncycle\nloading util\n1\n", ""))


if __name__ == "__main__":
    unittest.main()
