"""The source tools on hostile texts: unclosed openers, deep chains, long lines,
many lines, formatted strings of many parts. Each tool parses, refuses with a
message naming the place, or raises MemoryError, within a time bound and under
an address-space cap, in a child process of its own, so that an abort or a
hang is a failure and not the end of the suite. `./dev test --soak` runs the
texts at 10 MB (OMBREL_SOAK=1); CI at half a megabyte, where a cost that grows
faster than the text already shows."""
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
    "check": "lambda s: E.Pipeline().check(s) or 'ok'",
    "format": "lambda s: E.format_code(s) and 'ok'",
    "lint": "lambda s: [str(d) for d in E.lint_code(s) if d.code == 'E100'] or 'ok'",
}

CHILD = """
import json, resource, sys, time
resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
from ombrel import _engine as E
for round, source in enumerate([{sources}]):
    for name, tool in {tools}.items():
        start = time.perf_counter()
        try:
            outcome = eval(tool)(source)
        except (SyntaxError, RuntimeError, MemoryError) as e:
            outcome = f"{{type(e).__name__}}: {{e}}"
        print(json.dumps([round, name, outcome, time.perf_counter() - start]), flush=True)
"""


def run_tools(sources, cap_mb):
    """Status, standard error and, for each text in turn, each tool's outcome and seconds, in one child
    process under an address-space cap of `cap_mb`."""
    tools = "{" + ", ".join(f"{k!r}: {v!r}" for k, v in TOOLS.items()) + "}"
    code = CHILD.format(cap=cap_mb << 20, sources=", ".join(sources), tools=tools)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=SECONDS * len(TOOLS) * len(sources) * 2)
    rounds = [{} for _ in sources]
    for line in proc.stdout.splitlines():
        round, name, outcome, seconds = json.loads(line)
        rounds[round][name] = (outcome, seconds)
    return proc.returncode, proc.stderr, rounds


def outcomes(found):
    return {tool: outcome for tool, (outcome, _) in found.items()}


def refused(message):
    """The outcome of every tool on a text refused with `message`."""
    line, column = re.search(r"at line (\d+), column (\d+)", message.split("' ", 1)[-1]).groups()
    return {"parse": f"SyntaxError: {message}", "check": f"SyntaxError: {message}",
            "format": f"RuntimeError: {message}", "lint": [f"{line}:{column}: error [E100]: {message}"]}


N = int(MB * (1 << 20))  # bytes of each text, about
# (name, the text as a Python expression, the outcome of each tool)
SHAPES = [
    ("unclosed match blocks", f'"match x {{ " * {N // 10}', refused("Nesting too deep at line 1, column 10009")),
    ("unclosed (", f'"(" * {N}', refused("Nesting too deep at line 1, column 1001")),
    ("unclosed [", f'"x = [" + "[" * {N}', refused("Nesting too deep at line 1, column 1005")),
    ("unclosed {", f'"{{" * {N}', refused("Nesting too deep at line 1, column 1001")),
    ("unclosed f-string interpolations", f'"x = " + "f\\"{{" * {N // 3}', refused("Nesting too deep at line 1, column 3007")),
    ("unclosed blocks on one line", f'"if x {{ " * {N // 7}', refused("Nesting too deep at line 1, column 7006")),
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
    # A chain deeper than the lowering takes parses; the lowering refuses it.
    ("deep operator chain", f'"x = " + "1+" * {N // 2} + "1"',
     {"parse": "ok", "check": "SyntaxError: Nesting too deep", "format": "ok", "lint": "ok"}),
    ("long list", f'"x = [" + "1," * {N // 2} + "]"', {"parse": "ok", "check": "ok", "format": "ok", "lint": "ok"}),
    ("many lines", f'"x = 1\\n" * {N // 6}', {"parse": "ok", "check": "ok", "format": "ok", "lint": "ok"}),
    ("formatted string of many parts", f'"x = f\\"" + "{{1}}" * {N // 3} + "\\""',
     {"parse": "ok", "check": "ok", "format": "ok", "lint": "ok"}),
]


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

    def test_running_out_of_memory_raises_memory_error(self):
        # The parser alone needs about 2 KB a part, far past the cap; the
        # tools work again once it is released.
        parts = '"x = f\\"" + "{1}" * 1_000_000 + "\\""'
        status, stderr, [found, after] = run_tools([parts, '"x = f\\"{1}\\""'], 800)
        self.assertEqual(status, 0, stderr[-2000:])
        self.assertEqual(outcomes(found), {tool: "MemoryError: " for tool in TOOLS})
        self.assertEqual(outcomes(after), {tool: "ok" for tool in TOOLS})


if __name__ == "__main__":
    unittest.main()
