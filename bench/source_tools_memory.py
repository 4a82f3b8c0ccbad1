"""Peak memory of format_code and lint_code beside ast.parse + ast.unparse.

Each measurement runs in a child process of its own and reports how far the
peak resident size rose over the call, per MB of source: ordinary programs
(the generated program of parse_bench.py and its Python twin) of several
sizes, and blocks nested 1,000 to 100,000 deep.

    ./dev python bench/source_tools_memory.py [--sizes 0.5,1,2,4] [--depths 1000,10000,100000]
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import ast, resource, sys
sys.path.insert(0, {here!r})
from parse_bench import generate
from ombrel import _engine
tool, kind, n = sys.argv[1], sys.argv[2], float(sys.argv[3])
if kind == "ordinary":
    omb, py, _ = generate(int(n * 1024 * 1024))
    text = py if tool == "python" else omb
    del omb, py
elif tool == "python":  # (CPython stops at 100 levels of indentation)
    d = int(n)
    text = "x = 0\n" + "".join(" " * i + "if x == 0:\n" for i in range(d)) + " " * d + "x = 1\n"
else:
    d = int(n)
    text = "x = 0\n" + "if x == 0 {{\n" * d + "x = 1\n" + "}}\n" * d
run = {{"format": _engine.format_code, "lint": _engine.lint_code,
        "python": lambda s: ast.unparse(ast.parse(s))}}[tool]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    run(text)
    status = ""
except (MemoryError, RecursionError, SyntaxError) as e:
    status = type(e).__name__
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(len(text.encode()), (after - before) / 1024, status)
"""


def measure(tool, kind, n):
    proc = subprocess.run([sys.executable, "-c", CHILD.format(here=HERE), tool, kind, str(n)],
                          capture_output=True, text=True, timeout=1200)
    if proc.returncode != 0:
        return None, None, proc.stderr.strip().splitlines()[-1] if proc.stderr else f"status {proc.returncode}"
    size, peak, *status = proc.stdout.split()
    return int(size), float(peak), " ".join(status)


def row(label, kind, n):
    cells = []
    for tool in ("format", "lint", "python"):
        size, peak, status = measure(tool, kind, n)
        if peak is None or status:
            cells.append(f"{status or 'failed':>22}")
        else:
            cells.append(f"{peak:9.0f} MB {peak / (size / 1e6):7.0f}/MB")
    print(f"{label:>14} " + " ".join(cells), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="0.5,1,2,4")
    ap.add_argument("--depths", default="1000,10000,100000")
    args = ap.parse_args()
    print(f"{'source':>14} {'format_code peak':>22} {'lint_code peak':>22} {'ast parse+unparse':>22}")
    for mb in args.sizes.split(","):
        row(f"{mb} MB", "ordinary", float(mb))
    for depth in args.depths.split(","):
        row(f"depth {int(depth):,}", "nested", int(depth))


if __name__ == "__main__":
    main()
