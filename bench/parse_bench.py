"""Parse throughput: Ombrel's parser beside CPython's ast.parse.

Generates an Ombrel program of at least 1 MB from a cycle of varied statement
shapes, and a Python program with the same statements in Python's syntax.
Every native benchmark in the parse_bench binary (one per stage over the same
source) is run on the Ombrel file and reported next to ast.parse on the Python
file, in MB/s.

    ./dev python bench/parse_bench.py [--size BYTES] [--build-dir DIR]
"""
import argparse
import ast
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (Ombrel, Python) templates of the same shape; {i} is a running number.
SHAPES = [
    ("v{i} = (a{i} + b * 3 - c // 2) ** 2 % 7\n",
     "v{i} = (a{i} + b * 3 - c // 2) ** 2 % 7\n"),
    ("f{i} = (x, y = 1) => {{\n  if x > y {{ return x * y }} else {{ return x - y }}\n}}\n",
     "def f{i}(x, y=1):\n    if x > y:\n        return x * y\n    else:\n        return x - y\n"),
    ("for (k, v) in items{i}.pairs() {{\n  total = total + v * k\n}}\n",
     "for (k, v) in items{i}.pairs():\n    total = total + v * k\n"),
    ("r{i} = obj.method({i}, \"two\", key = 3).attr[0:5]\n",
     "r{i} = obj.method({i}, \"two\", key=3).attr[0:5]\n"),
    ("struct P{i} {{\n  x = 0; y = 0\n  norm(self) => {{ self.x * self.x + self.y * self.y }}\n}}\n",
     "class P{i}:\n    x = 0; y = 0\n    def norm(self):\n        return self.x * self.x + self.y * self.y\n"),
    ("try {{ risky({i}) }}\nexcept {{ e: ValueError => {{ log(e) }} }}\n",
     "try:\n    risky({i})\nexcept ValueError as e:\n    log(e)\n"),
    ("m{i} = match v {{ 0 => {{ \"zero\" }} (a, b) => {{ a }} _ => {{ \"many\" }} }}\n",
     "match v:\n    case 0:\n        m{i} = \"zero\"\n    case (a, b):\n        m{i} = a\n    case _:\n        m{i} = \"many\"\n"),
    ("d{i} = {{\"a\": 1, \"b\": [1, 2, {i}], **rest}}\n",
     "d{i} = {{\"a\": 1, \"b\": [1, 2, {i}], **rest}}\n"),
    ("while n > 0 and not done {{ n = n - 1 }}\n",
     "while n > 0 and not done:\n    n = n - 1\n"),
    ("s{i} = f\"value {{x!r:>10}} of {{y}} #{i}\"\n",
     "s{i} = f\"value {{x!r:>10}} of {{y}} #{i}\"\n"),
    ("ok{i} = a < b <= c or x is not None and y not in zs  # check\n",
     "ok{i} = a < b <= c or x is not None and y not in zs  # check\n"),
    ("@cached\ng{i} = (n) => {{ fib(n - 1) + fib(n - 2) }}\n",
     "@cached\ndef g{i}(n):\n    return fib(n - 1) + fib(n - 2)\n"),
]


def generate(min_bytes):
    ombrel, python, size, i = [], [], 0, 0
    while size < min_bytes:
        omb, py = SHAPES[i % len(SHAPES)]
        text = omb.format(i=i)
        ombrel.append(text)
        python.append(py.format(i=i))
        size += len(text)
        i += 1
    return "".join(ombrel), "".join(python), i


def native_results(binary, source_path):
    env = dict(os.environ, OMBREL_BENCH_SOURCE=source_path)
    out = subprocess.run([binary, "--benchmark_format=json"], env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    for bench in json.loads(out)["benchmarks"]:
        if bench.get("error_occurred"):
            raise SystemExit(f"{bench['name']}: {bench.get('error_message')}")
        yield bench["name"].split("/")[0], bench["bytes_per_second"] / 1e6


def python_mb_per_s(source, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        ast.parse(source)
        best = min(best, time.perf_counter() - start)
    return len(source.encode()) / best / 1e6


def python_compile_mb_per_s(source, rounds=5):
    """compile() to a code object: CPython's parse, analysis and code generation."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        compile(source, "<bench>", "exec")
        best = min(best, time.perf_counter() - start)
    return len(source.encode()) / best / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=2 * 1024 * 1024)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    args = ap.parse_args()
    binary = os.path.join(args.build_dir, "bench", "parse_bench")
    if not os.path.exists(binary):
        raise SystemExit(f"{binary} not built (./dev build)")

    ombrel_src, python_src, count = generate(args.size)
    ast.parse(python_src)  # the Python twin must be valid too
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.omb")
        with open(path, "w") as f:
            f.write(ombrel_src)
        native = list(native_results(binary, path))

    print(f"parse throughput, {count} statements of {len(SHAPES)} shapes: "
          f"Ombrel {len(ombrel_src) / 1e6:.2f} MB, Python {len(python_src) / 1e6:.2f} MB")
    rates = dict(native)
    for name, rate in native:
        print(f"  ombrel {name:<24} {rate:8.1f} MB/s")
    version = sys.version.split()[0]
    print(f"  cpython {version} ast.parse       {python_mb_per_s(python_src):8.1f} MB/s")
    print(f"  cpython {version} compile()       {python_compile_mb_per_s(python_src):8.1f} MB/s")
    if "BM_Analyze" in rates and "BM_ParseAndLower" in rates:
        # Times are inverse rates over the same source.
        share = rates["BM_ParseAndLower"] / rates["BM_Analyze"]
        print(f"  analyze time / parse+lower time: {share:.3f} (goal: at most 0.25)")


if __name__ == "__main__":
    main()
