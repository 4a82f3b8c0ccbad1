"""Linter throughput: lint_code beside CPython's ast.unparse(ast.parse(src)).

Uses the generated program of parse_bench.py (Ombrel) and its Python twin of
the same shape. Reports MB/s for the default settings and for check_ir with
check_names, a size sweep, a 50,000-element list on one line and a
2,000-line function (the fixpoints of the control-flow lint).

    ./dev python bench/lint_bench.py [--size BYTES] [--rounds N]
"""
import argparse
import ast
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from parse_bench import generate  # noqa: E402
from ombrel import _engine as E  # noqa: E402

FULL = E.LintConfig(check_ir=True, check_names=True)


def best_seconds(fn, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def rate(nbytes, seconds):
    return nbytes / seconds / 1e6


def peer(src):
    return ast.unparse(ast.parse(src))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1024 * 1024)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    omb, py, count = generate(args.size)
    ob, pb = len(omb.encode()), len(py.encode())
    t_lint = best_seconds(lambda: E.lint_code(omb), args.rounds)
    t_full = best_seconds(lambda: E.lint_code(omb, FULL), args.rounds)
    t_peer = best_seconds(lambda: peer(py), args.rounds)
    print(f"{count} statements: Ombrel {ob / 1e6:.2f} MB, Python {pb / 1e6:.2f} MB")
    print(f"  lint_code default          {rate(ob, t_lint):6.2f} MB/s  ({t_lint:.2f} s)")
    print(f"  lint_code check_ir+names   {rate(ob, t_full):6.2f} MB/s  ({t_full:.2f} s, "
          f"{t_full / t_lint:.2f}x the default run)")
    print(f"  cpython ast.unparse(parse) {rate(pb, t_peer):6.2f} MB/s  ({t_peer:.2f} s)")
    print(f"  default vs peer: {rate(ob, t_lint) / rate(pb, t_peer):.2f}x")

    print("size sweep (MB/s): size, lint_code default, peer")
    for mb in (0.25, 0.5, 1, 2, 4):
        o, p, _ = generate(int(mb * 1024 * 1024))
        tl = best_seconds(lambda: E.lint_code(o), 1)
        tp = best_seconds(lambda: peer(p), 1)
        print(f"  {mb:5} MB  {rate(len(o.encode()), tl):6.2f}  {rate(len(p.encode()), tp):6.2f}")

    wide_o = "xs = [" + ", ".join(str(i) for i in range(50000)) + "]\n"
    wide_p = wide_o
    tl = best_seconds(lambda: E.lint_code(wide_o, FULL), args.rounds)
    tp = best_seconds(lambda: peer(wide_p), args.rounds)
    print(f"50,000-element list: lint_code {tl * 1e3:.1f} ms, peer {tp * 1e3:.1f} ms")

    body_o = "".join(f"  x{i % 50} = x{(i + 7) % 50} + {i}\n  if x{i % 50} > 3 {{ y = x{i % 50} }}\n"
                     for i in range(1000))
    long_o = "f = (a) => {\n  y = 0\n" + "".join(f"  x{i} = 0\n" for i in range(50)) + body_o + "  y\n}\n"
    body_p = "".join(f"    x{i % 50} = x{(i + 7) % 50} + {i}\n    if x{i % 50} > 3:\n        y = x{i % 50}\n"
                     for i in range(1000))
    long_p = "def f(a):\n    y = 0\n" + "".join(f"    x{i} = 0\n" for i in range(50)) + body_p + "    return y\n"
    tl = best_seconds(lambda: E.lint_code(long_o, FULL), args.rounds)
    tp = best_seconds(lambda: peer(long_p), args.rounds)
    print(f"2,000-line function: lint_code check_ir {tl * 1e3:.1f} ms, peer {tp * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
