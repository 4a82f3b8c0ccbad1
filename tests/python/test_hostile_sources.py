"""The source tools on hostile texts: unclosed openers, deep chains, long lines,
many lines, formatted strings of many parts. Each tool (and the runner)
parses, refuses with a message naming the place, or raises MemoryError,
within a time bound and under an address-space cap, in a child process of
its own, so that an abort or a hang is a failure and not the end of the
suite. `./dev test --soak` runs the texts at 10 MB (OMBREL_SOAK=1); CI at
half a megabyte, where a cost that grows faster than the text already
shows."""
import json
import os
import re
import subprocess
import sys
import textwrap
import unittest

SOAK = os.environ.get("OMBREL_SOAK") == "1"
MB = 10 if SOAK else 0.5
# Generous for two busy cores: the tools take a few seconds a megabyte alone.
SECONDS = 30 * MB
# The sanitizers reserve far more address space than the program uses.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")

TOOLS = {
    "parse": "lambda s: E.TreeSitterParser().parse(s, 0) and 'ok'",
    "lower": "lambda s: E.TreeSitterParser().parse(s) is not None and 'ok'",
    "check": "lambda s: E.Pipeline().check(s) or 'ok'",
    "format": "lambda s: E.format_code(s) and 'ok'",
    "lint": "lambda s: [str(d) for d in E.lint_code(s) if d.code == 'E100'] or 'ok'",
    "run": "run_file",
}

CHILD = """
import json, os, resource, subprocess, sys, tempfile, time
resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
from ombrel import _engine as E

def run_file(source):
    # The runner's status and the first line of its report; a report that
    # echoes the text is a failure of its own.
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "t.omb"), "w", encoding="utf-8") as f:
            f.write(source)
        proc = subprocess.run([sys.executable, "-m", "ombrel", "t.omb"], cwd=d, capture_output=True, text=True)
    outcome = f"{{proc.returncode}}: {{proc.stderr.split(chr(10))[0]}}" if proc.returncode else "ok"
    if len(proc.stderr) > 2000:
        outcome += f" ({{len(proc.stderr)}} bytes on standard error)"
    return outcome

for round, expression in enumerate({sources}):
    source = eval(expression)
    for name, tool in {tools}.items():
        start = time.perf_counter()
        try:
            outcome = eval(tool)(source)
        except (SyntaxError, RuntimeError, MemoryError, ValueError) as e:
            outcome = f"{{type(e).__name__}}: {{e}}"
        print(json.dumps([round, name, outcome, time.perf_counter() - start]), flush=True)
    del source
"""


def run_tools(sources, cap_mb, tools=TOOLS):
    """Status, standard error and, for each text in turn (each a Python
    expression), each tool's outcome and seconds, in one child process under
    an address-space cap of `cap_mb`."""
    tools = "{" + ", ".join(f"{k!r}: {v!r}" for k, v in tools.items()) + "}"
    code = CHILD.format(cap=cap_mb << 20, sources=repr(list(sources)), tools=tools)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=SECONDS * len(TOOLS) * len(sources) * 2)
    rounds = [{} for _ in sources]
    for line in proc.stdout.splitlines():
        round, name, outcome, seconds = json.loads(line)
        rounds[round][name] = (outcome, seconds)
    return proc.returncode, proc.stderr, rounds


def outcomes(found):
    return {tool: outcome for tool, (outcome, _) in found.items()}


def refused(message, kind="SyntaxError"):
    """The outcome of every tool on a text refused with `message`."""
    line, column = re.search(r"at line (\d+), column (\d+)", message.split("' ", 1)[-1]).groups()
    return {"parse": f"{kind}: {message}", "lower": f"{kind}: {message}", "check": f"SyntaxError: {message}",
            "format": f"RuntimeError: {message}", "lint": [f"{line}:{column}: error [E100]: {message}"],
            "run": f"1: t.omb: SyntaxError: {message}"}


N = int(MB * (1 << 20))  # bytes of each text, about
ACCEPTED = {tool: "ok" for tool in TOOLS}
# (name, the text as a Python expression, the outcome of each tool)
SHAPES = [
    ("unclosed match blocks", f'"match x {{ " * {N // 10}', refused("Nesting too deep at line 1, column 10001")),
    ("unclosed (", f'"(" * {N}', refused("Nesting too deep at line 1, column 1001")),
    ("unclosed [", f'"x = [" + "[" * {N}', refused("Nesting too deep at line 1, column 1005")),
    ("unclosed {", f'"{{" * {N}', refused("Nesting too deep at line 1, column 1001")),
    ("unclosed f-string interpolations", f'"x = " + "f\\"{{" * {N // 3}', refused("Nesting too deep at line 1, column 3007")),
    ("unclosed blocks on one line", f'"if x {{ " * {N // 7}', refused("Nesting too deep at line 1, column 7001")),
    # Past a quarter of a megabyte the formatter refuses a broken text,
    # naming its first error, rather than follow its recovery to the end.
    ("unclosed string", f'"x = \\"" + "a" * {N}',
     dict(refused("Unexpected token '\"' at line 1, column 5. The string opened at line 1, column 5 is not closed"),
          format="RuntimeError: Syntax error at line 1, column 5")),
    ("empty statements", f'";" * {N}',
     dict(refused("Unexpected token ';' at line 1, column 1"), format="RuntimeError: Syntax error at line 1, column 1")),
    # A parse for the first error stops a little past it; one late in the
    # text is found where the whole parse finds it.
    ("an unclosed ( before many lines", f'"x = (\\n" + "y = 1\\n" * {N // 6}',
     dict(refused("Unexpected token 'y' at line 3, column 1. '(' opened at line 1, column 5 is not closed"),
          format="RuntimeError: Syntax error at line 3, column 1")),
    ("an error after many lines", f'"y = 1\\n" * {N // 6} + "x = = 2\\n"',
     dict(refused(f"Unexpected token '=' at line {N // 6 + 1}, column 5"),
          format=f"RuntimeError: Syntax error at line {N // 6 + 1}, column 5")),
    ("words without operators", f'"x y z " * {N // 6}',
     dict(refused("Unexpected token 'y z x y z x y z x y ' at line 1, column 3"),
          format="RuntimeError: Syntax error at line 1, column 3")),
    ("long list", f'"x = [" + "1," * {N // 2} + "]"', ACCEPTED),
    ("many lines", f'"x = 1\\n" * {N // 6}', ACCEPTED),
    ("formatted string of many parts", f'"x = f\\"" + "{{1}}" * {N // 3} + "\\""', ACCEPTED),
]

# Forms that nest without brackets, each repeated to the size of the text,
# with its operand and without: (name, head, unit, the token of the unit
# that opens a level, operand). Each is refused where it passes the
# nesting the front end takes, before the text is parsed.
NESTING_FORMS = [
    ("prefix -", "x = ", "-", "-", "1"),
    ("prefix +", "x = ", "+", "+", "1"),
    ("prefix ~", "x = ", "~ ", "~", "1"),
    ("not", "x = ", "not ", "not", "y"),
    ("~>", "x = ", "~> ", "~>", "f"),
    ("~~", "x = ", "~~ ", "~~", "f"),
    ("if", "x = ", "if ", "if", "y"),
    ("match", "x = ", "match ", "match", "y"),
    ("**", "x = ", "2 ** ", "**", "1"),
    ("??", "x = ", "a ?? ", "??", "b"),
    ("or", "x = ", "a or ", "or", "b"),
    ("and", "x = ", "a and ", "and", "b"),
    ("<", "x = ", "1 < ", "<", "1"),
    ("|", "x = ", "1 | ", "|", "1"),
    ("^", "x = ", "1 ^ ", "^", "1"),
    ("&", "x = ", "1 & ", "&", "1"),
    ("<<", "x = ", "1 << ", "<<", "1"),
    ("+", "x = ", "1+", "+", "1"),
    ("*", "x = ", "1 * ", "*", "1"),
    (".", "x = y", ".a", ".", ""),
    ("method calls", "x = y", ".f()", ".", ""),
    ("calls", "x = f", "(1)", "(", ""),
    ("indexes", "x = y", "[0]", "[", ""),
    (".[", "x = y", ".[+1]", ".[", ""),
    ("=", "", "a = ", "=", "1"),
    ("@", "", "@d\n", "@", "x = 1"),
    ("with", "with ", "a = 1, ", "=", "{ }"),
]


def nesting_form(head, unit, token, operand, with_operand):
    """The text of a form as a Python expression, and where it is refused."""
    text = f'{head!r} + {unit!r} * {N // len(unit)}' + (f' + {operand!r}' if with_operand else '')
    offset = len(head) + 1000 * len(unit) + unit.index(token)
    before = (head + unit * 1001)[:offset]
    line, column = before.count("\n") + 1, offset - before.rfind("\n")
    return text, refused(f"Nesting too deep at line {line}, column {column}")



@unittest.skipIf(UNDER_SANITIZER, "the sanitizers' shadow memory does not fit an address-space cap")
class HostileSourcesTest(unittest.TestCase):
    def test_each_tool_answers_in_time_and_memory(self):
        for name, source, expected in SHAPES:
            with self.subTest(name):
                status, stderr, [found] = run_tools([source], int(3072 * max(MB, 1)))
                self.assertEqual(status, 0, stderr[-2000:])
                self.assertEqual(outcomes(found), expected)
                for tool, (_, seconds) in found.items():
                    self.assertLess(seconds, SECONDS, f"{tool} on {name}")

    def test_forms_nesting_without_brackets_are_refused_before_parsing(self):
        # Refused by a scan of the text, so in seconds and under a gigabyte
        # even at 10 MB, whatever the tool.
        cases = [(f"{name}{'' if with_operand else ' without operand'}", *nesting_form(*form, with_operand))
                 for name, *form in NESTING_FORMS for with_operand in (True, False)]
        status, stderr, found = run_tools([text for _, text, _ in cases], 1024)
        self.assertEqual(status, 0, stderr[-2000:])
        for (name, _, expected), tools in zip(cases, found):
            with self.subTest(name):
                self.assertEqual(outcomes(tools), expected)
                for tool, (_, seconds) in tools.items():
                    self.assertLess(seconds, max(5, MB), f"{tool} on {name}")

    def test_reports_show_a_window_of_a_long_line(self):
        # A report's snippet shows the bytes of a long line around its caret,
        # "..." for the rest, the caret under its character however many
        # bytes the characters before it take; `check` says the message alone.
        import resource
        import tempfile
        cases = [
            ('x = "' + "a" * N + '" +\n', f"SyntaxError: Expected identifier at line 1, column {N + 9}",
             "..." + "a" * 237 + '" +', 243),
            ('x = "' + "é" * (N // 2) + '" + zzz\n', "NameError: name 'zzz' is not defined",
             "..." + "é" * 117 + '" + zzz', 124),
            ("x = [" + "1, " * (N // 6) + "zzz, " + "1, " * (N // 6) + "]\n", "NameError: name 'zzz' is not defined",
             "..." + ("1, " * 41)[3:] + "zzz, " + ("1, " * 40)[:115] + "...", 123),
        ]
        cap = lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        for text, head, line, caret in cases:
            with self.subTest(head), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "t.omb"), "w", encoding="utf-8") as f:
                    f.write(text)
                proc = subprocess.run([sys.executable, "-m", "ombrel", "t.omb"], cwd=d, capture_output=True,
                                      text=True, timeout=SECONDS, preexec_fn=cap)
                self.assertEqual((proc.returncode, proc.stderr),
                                 (1, f"t.omb: {head}\n  1 | {line}\n    | {' ' * caret}^\n"))
        from ombrel import _engine
        with self.assertRaises(SyntaxError) as refused:
            _engine.Pipeline().check(cases[0][0])
        self.assertEqual(str(refused.exception), cases[0][1].split(": ", 1)[1])

    def test_running_out_of_memory_raises_memory_error(self):
        # The parser alone needs about 2 KB a part, far past the cap; the
        # tools work again once it is released.
        tools = {name: tool for name, tool in TOOLS.items() if name != "run"}
        parts = '"x = f\\"" + "{1}" * 1_000_000 + "\\""'
        status, stderr, [found, after] = run_tools([parts, '"x = f\\"{1}\\""'], 800, tools)
        self.assertEqual(status, 0, stderr[-2000:])
        self.assertEqual(outcomes(found), {tool: "MemoryError: " for tool in tools})
        self.assertEqual(outcomes(after), {tool: "ok" for tool in tools})


if __name__ == "__main__":
    unittest.main()
