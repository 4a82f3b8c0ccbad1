"""The source tools on hostile texts, beside CPython's compile() on a Python text
of the same size and shape, measured in the same run.

Every shape is built at each size and handed to each tool (TreeSitterParser
at level 0 and lowering, Pipeline.check, format_code, lint_code) in a child
process of its own; the table shows the CPU seconds of the call (user and
system: on a shared machine, steadier than the wall clock) and the rise of
the peak resident size, and CPython's compile() of the Python twin beside
them. The last columns give, per tool, the time at the largest size over the
time at half of it (linear costs about 2) and the peak at the largest size
over CPython's.

    ./dev python bench/hostile_sources.py [--sizes 1,2,4,8] [--shapes chain,list] [--tools parse,lint]
"""
import argparse
import json
import subprocess
import sys

# name: (Ombrel text, Python text of the same size and shape), each an
# expression of the size n in bytes
SHAPES = {
    "unclosed_match": ('"match x { " * (n // 10)', '"match x { " * (n // 10)'),
    "unclosed_paren": ('"(" * n', '"(" * n'),
    "unclosed_block_line": ('"if x { " * (n // 7)', '"(" * n'),
    "fstring_open": ('"x = " + "f\\"{" * (n // 3)', '"x = " + "f\\"{" * (n // 3)'),
    "chain": ('"x = " + "1+" * (n // 2) + "1"', '"x = " + "1+" * (n // 2) + "1"'),
    "prefix_chain": ('"x = " + "-" * (n - 5) + "1"', '"x = " + "-" * (n - 5) + "1"'),
    "nd_map_chain": ('"x = " + "~> " * (n // 3)', '"x = " + "not " * (n // 4)'),
    "member_chain": ('"x = y" + ".a" * (n // 2)', '"x = y" + ".a" * (n // 2)'),
    "list": ('"x = [" + "1," * (n // 2) + "]"', '"x = [" + "1," * (n // 2) + "]"'),
    "lines": ('"x = 1\\n" * (n // 6)', '"x = 1\\n" * (n // 6)'),
    "semicolons": ('";" * n', '";" * n'),
    "words": ('"x y z " * (n // 6)', '"x y z " * (n // 6)'),
    "fstring_parts": ('"x = f\\"" + "{1}" * (n // 3) + "\\""', '"x = f\\"" + "{1}" * (n // 3) + "\\""'),
    "unclosed_string": ('"x = \\"" + "a" * (n - 5)', '"x = \\"" + "a" * (n - 5)'),
    "late_error": ('"x = 1\\n" * (n // 6) + "x = = 2\\n"', '"x = 1\\n" * (n // 6) + "x = = 2\\n"'),
    "nested_if_line": ('"x = 1\\n" + "if x { " * 900 + "1" + " }" * 900 + "\\n" + "y = 2\\n" * ((n - 7300) // 6)',
                       '"x = 1\\n" + "if x: pass\\n" * (n // 11)'),
}

TOOLS = {
    "parse": "E.TreeSitterParser().parse(text, 0)",
    "lower": "E.TreeSitterParser().parse(text)",
    "check": "E.Pipeline().check(text)",
    "format": "E.format_code(text)",
    "lint": "E.lint_code(text)",
    "cpython": "compile(text, '<text>', 'exec')",
}

CHILD = r"""
import json, resource, sys, time
if {cap}:
    resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
n = {n}
text = {text}
if {engine}:
    from ombrel import _engine as E
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.process_time()
try:
    {call}
    outcome = "ok"
except (SyntaxError, RuntimeError, MemoryError, RecursionError, ValueError) as e:
    outcome = type(e).__name__
seconds = time.process_time() - start
print(json.dumps([seconds, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024, outcome]))
"""


def measure(tool, text, n, timeout, cap):
    code = CHILD.format(n=n, text=text, engine=tool != "cpython", call=TOOLS[tool], cap=cap << 20)
    try:
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, None, f">{timeout}s"
    if proc.returncode != 0:
        return None, None, (proc.stderr.strip().splitlines() or [f"status {proc.returncode}"])[-1][:30]
    return tuple(json.loads(proc.stdout.splitlines()[-1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1,5,10", help="MB, comma-separated; the last two give the growth")
    ap.add_argument("--shapes", default=",".join(SHAPES))
    ap.add_argument("--tools", default=",".join(TOOLS))
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--cap", type=int, default=0, help="address-space cap of each child, MB (0: none)")
    args = ap.parse_args()
    sizes = [float(s) for s in args.sizes.split(",")]
    tools = args.tools.split(",")
    if "cpython" not in tools:
        tools.append("cpython")
    print(f"{'shape':22} {'MB':>5} " + " ".join(f"{t:>22}" for t in tools), flush=True)
    for shape in args.shapes.split(","):
        omb, py = SHAPES[shape]
        found = {}
        for mb in sizes:
            n = int(mb * (1 << 20))
            cells = []
            for tool in tools:
                seconds, peak, outcome = measure(tool, py if tool == "cpython" else omb, n, args.timeout, args.cap)
                found[tool, mb] = (seconds, peak)
                if seconds is None:
                    cells.append(f"{outcome:>22}")
                else:
                    cells.append(f"{seconds:7.2f}s {peak:6.0f}MB {outcome[:6]:>6}")
            print(f"{shape:22} {mb:5g} " + " ".join(cells), flush=True)
        if len(sizes) >= 2:
            small, large = sizes[-2], sizes[-1]
            notes = []
            for tool in tools:
                (t0, _), (t1, p1) = found[tool, small], found[tool, large]
                growth = f"x{t1 / t0:.1f}" if t0 and t1 and t0 > 0.05 else "-"
                peak = found["cpython", large][1]
                ratio = f"{p1 / peak:.2f}" if p1 is not None and peak and tool != "cpython" and peak > 5 else "-"
                notes.append(f"{tool} time {large:g}/{small:g} MB {growth}, peak/cpython {ratio}")
            print(f"{'':22}       " + "; ".join(notes), flush=True)


if __name__ == "__main__":
    main()
