"""Formatter throughput: format_code beside CPython's ast.unparse(ast.parse(src)).

Uses the generated program of parse_bench.py (Ombrel and its Python twin),
reports MB/s of source text for both, over a size sweep, plus a 50,000
element list on one line.

    ./dev python bench/format_bench.py [--sizes 0.25,0.5,1,2,4]
"""
import argparse
import ast
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from parse_bench import generate  # noqa: E402

from ombrel import _engine  # noqa: E402


def best_rate(fn, text, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn(text)
        best = min(best, time.perf_counter() - start)
    return len(text.encode()) / best / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="0.25,0.5,1,2,4")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    unparse = lambda s: ast.unparse(ast.parse(s))  # noqa: E731
    print(f"{'MB':>6} {'format_code MB/s':>17} {'ast.unparse MB/s':>17} {'ratio':>6}")
    for mb in (float(x) for x in args.sizes.split(",")):
        omb, py, _ = generate(int(mb * 1024 * 1024))
        mine = best_rate(_engine.format_code, omb, args.rounds)
        peer = best_rate(unparse, py, args.rounds)
        print(f"{mb:6.2f} {mine:17.1f} {peer:17.1f} {mine / peer:6.2f}")
    items = ", ".join(str(i) for i in range(50000))
    omb, py = f"xs = [{items}]\n", f"xs = [{items}]\n"
    mine, peer = best_rate(_engine.format_code, omb, args.rounds), best_rate(unparse, py, args.rounds)
    print(f"50,000-element list on one line: format_code {mine:.1f} MB/s, ast.unparse {peer:.1f} MB/s, "
          f"ratio {mine / peer:.2f}")


if __name__ == "__main__":
    main()
