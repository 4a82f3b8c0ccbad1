"""Instructions one call of a VM closure costs when Python calls it back
(`map`, `filter`, `sorted(key=)`, `fold`, `min`/`max(key=)`), counted with
callgrind beside the same call of a Python closure in CPython.

Each shape runs LAPS times over a list of SHORT items and again over a list
of LONG items, in a function; the difference of the two counts over
LAPS * (LONG - SHORT) is the cost of one more item: the callback's call
and the builtin's own step for it, start-up and the rest of the lap
cancelled out.

    ./dev python bench/everyday/callbacks.py [-jJOBS] [--jit] [NAME ...]
"""
import concurrent.futures
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402

LAPS = 100
SHORT, LONG = 100, 300
# name: (Ombrel statement, CPython statement); `f` is a one-argument closure,
# `g` a two-argument one, `xs` the list.
SHAPES = {
    "map": ("t = [*map(f, xs)]", "t = list(map(f, xs))"),
    "filter": ("t = [*filter(p, xs)]", "t = list(filter(p, xs))"),
    "sorted_key": ("t = sorted(xs, key=f)", "t = sorted(xs, key=f)"),
    "fold": ("t = fold(xs, 0, g)", "t = reduce(g, xs, 0)"),
    "min_key": ("t = min(xs, key=f)", "t = min(xs, key=f)"),
    "max_key": ("t = max(xs, key=f)", "t = max(xs, key=f)"),
    "for_map": ("for y in map(f, xs) { t = y }", "for y in map(f, xs): t = y"),
}


def ombrel(statement, size):
    return ("run = (n, size) => {\n"
            "  k = 3\n"
            "  f = (x) => { x * k }\n"
            "  p = (x) => { x % 3 == 0 }\n"
            "  g = (a, b) => { a + b * k }\n"
            "  xs = []\n"
            "  for i in range(size) { xs.append((i * 37) % 101) }\n"
            "  t = 0\n"
            f"  for r in range(n) {{ {statement} }}\n"
            "  print(len(xs))\n"
            "}\n"
            f"run({LAPS}, {size})\n")


def python(statement, size):
    return ("from functools import reduce\n\n\n"
            "def run(n, size):\n"
            "    k = 3\n"
            "    f = lambda x: x * k\n"
            "    p = lambda x: x % 3 == 0\n"
            "    g = lambda a, b: a + b * k\n"
            "    xs = []\n"
            "    for i in range(size):\n"
            "        xs.append((i * 37) % 101)\n"
            "    t = 0\n"
            "    for r in range(n):\n"
            f"        {statement}\n"
            "    print(len(xs))\n\n\n"
            f"run({LAPS}, {size})\n")


def main(args):
    jobs = 3
    jit = "--jit" in args
    args = [a for a in args if a != "--jit"]
    if args and re.fullmatch(r"-j\d+", args[0]):
        jobs = int(args.pop(0)[2:])
    names = [n for n in SHAPES if not args or any(a in n for a in args)]
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {}
        for name in names:
            for lang, make, suffix in (("ours", ombrel, ".omb"), ("cpython", python, ".py")):
                statement = SHAPES[name][0 if lang == "ours" else 1]
                for size in (SHORT, LONG):
                    path = os.path.join(tmp, f"{name}_{lang}_{size}{suffix}")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(make(statement, size))
                    futures[name, lang, size] = pool.submit(run.counted, path, jit)
        print(f"{'shape':12}{'ours/call':>11}{'cpython/call':>14}{'ratio':>8}")
        for name in names:
            per = {lang: (futures[name, lang, LONG].result()[0] - futures[name, lang, SHORT].result()[0])
                   / (LAPS * (LONG - SHORT)) for lang in ("ours", "cpython")}
            print(f"{name:12}{per['ours']:11.0f}{per['cpython']:14.0f}{per['ours'] / per['cpython']:8.2f}",
                  flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
