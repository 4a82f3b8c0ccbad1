"""Compile throughput: both compilers beside CPython's compile() of an AST.

Uses the generated program of parse_bench.py (the same statement shapes in
Ombrel and Python). IR nodes per second for the pure compiler and the unified
compiler over pure IR (native timing, lowering excluded), for `Compiler`
over the parser's Python node objects, and AST nodes (ast.walk) per second
for CPython's compile() of an already parsed tree. Then the pathological
cases: many distinct names, and finally bodies nested in finally bodies.

    ./dev python bench/compile_bench.py [--size BYTES]
"""
import argparse
import ast
import importlib.util
import os
import time

import _ombrel_compilers as cc
from ombrel._engine import Compiler, TreeSitterParser

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("parse_bench", os.path.join(HERE, "parse_bench.py"))
parse_bench = importlib.util.module_from_spec(spec)
spec.loader.exec_module(parse_bench)


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def count_nodes(obj, seen=None):
    """Nodes of the parser's Python form: every object reached through args."""
    n = 1
    for attr in ("args", "func", "target", "operator", "operand", "patterns", "value"):
        child = getattr(obj, attr, None) if not isinstance(obj, (list, tuple, str, int, float)) else None
        if isinstance(child, (list, tuple)):
            n += sum(count_nodes(c) for c in child)
        elif child is not None and not isinstance(child, (str, int, float, bool)):
            n += count_nodes(child)
    if isinstance(obj, (list, tuple)):
        n += sum(count_nodes(c) for c in obj)
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=200_000)
    args = ap.parse_args()
    omb, py, statements = parse_bench.generate(args.size)

    tree = ast.parse(py)
    py_nodes = sum(1 for _ in ast.walk(tree))
    t_py = best(lambda: compile(tree, "<bench>", "exec"))
    py_rate = py_nodes / t_py

    native = cc.time_compilers(omb, 5)
    nodes = native["nodes"]
    pure_rate = nodes / native["pure"]
    unified_rate = nodes / native["unified"]

    objects = TreeSitterParser().parse(omb, 1)
    t_obj = best(lambda: Compiler().compile(objects))
    obj_rate = nodes / t_obj

    print(f"program: {len(omb)} bytes, {statements} statements, {nodes} IR nodes; Python {py_nodes} AST nodes")
    print(f"CPython compile(ast):             {py_rate / 1e6:8.2f} M nodes/s")
    for name, rate, goal in (("PureCompiler", pure_rate, 5), ("UnifiedCompiler (pure IR)", unified_rate, 3),
                             ("Compiler (Python nodes)", obj_rate, 1)):
        print(f"{name + ':':33} {rate / 1e6:8.2f} M nodes/s  = {rate / py_rate:5.2f}x CPython (goal >= {goal}x)")

    # Many distinct names: linear time.
    def names(n):
        return "; ".join(f"v{i} = {i}" for i in range(n))
    for which in ("pure", "unified"):
        t25 = cc.time_compilers(names(25_000), 3)[which]
        t100 = cc.time_compilers(names(100_000), 3)[which]
        print(f"100k vs 25k distinct names ({which}): {t100 * 1e3:.1f} ms vs {t25 * 1e3:.1f} ms = "
              f"{t100 / t25:.2f}x (goal <= 5x)")

    # Try statements nested in try bodies, a break at the bottom leaving all
    # of them: linear in the depth.
    def op(name, args):
        return '{"Op":{"opcode":"%s","args":[%s],"kwargs":{},"tail":false,"start_byte":0,"end_byte":0}}' % (
            name, ",".join(args))
    def nested_try(depth):
        body = op("OpBreak", [])
        for _ in range(depth):
            clause = '{"Tuple":[{"List":[]},"None",{"Int":0}]}'
            body = op("OpTry", [body, '{"List":[%s]}' % clause, '{"Ref":["f",-1,-1]}'])
        return op("OpWhile", ['{"Bool":true}', body])
    times = {}
    for depth in (250, 500, 1000):
        src = nested_try(depth)
        times[depth] = best(lambda: cc.compile_step(src), 3)
        print(f"try nested {depth:4} deep in try bodies: {times[depth] * 1e3:8.1f} ms")
    print(f"  1000 vs 250: {times[1000] / times[250]:.2f}x (linear: about 4x)")

    # Finally bodies holding the next try double the code per level; past
    # the unit size limit the compile fails cleanly.
    def nested_finally(depth):
        src = "x"
        for _ in range(depth):
            src = f"try {{ a }} finally {{ {src} }}"
        return src
    for depth in (10, 14, 18, 22, 26):
        t = time.perf_counter()
        try:
            code = cc.compile_pure(nested_finally(depth))
            outcome = f"{code.complexity} instructions"
        except (RuntimeError, SyntaxError) as e:
            outcome = f"refused: {e}"
        print(f"finally nested {depth:2} deep: {(time.perf_counter() - t) * 1e3:8.1f} ms, {outcome}")


if __name__ == "__main__":
    main()
