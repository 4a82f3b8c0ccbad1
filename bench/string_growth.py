"""String building by `s = s + str(i % 10)`: wall-clock time against the
number of characters, for Ombrel at module level, inside a function and in a
closure that writes its maker's variable, and for CPython inside a function
(CPython's module level copies the string at every step). Each run is its own process, the runners taken in turn; the
figures are medians of 3 with the start-up of an empty program subtracted,
and the last column is the time per character against the smallest size's.

    ./dev python bench/string_growth.py [MAX_CHARS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAMS = {
    "omb module": ("omb", 's = ""\nfor i in range(N) { s = s + str(i % 10) }\nprint(len(s))\n'),
    "omb function": ("omb", 'f = (n) => {\n s = ""\n for i in range(n) { s = s + str(i % 10) }\n s }\n'
                            'print(len(f(N)))\n'),
    "omb closure": ("omb", 'f = (n) => {\n s = ""\n add = (x) => { s = s + x }\n'
                           ' for i in range(n) { add(str(i % 10)) }\n s }\nprint(len(f(N)))\n'),
    "py function": ("py", 'def f(n):\n    s = ""\n    for i in range(n):\n        s = s + str(i % 10)\n'
                          '    return s\n\n\nprint(len(f(N)))\n'),
}


def wall(argv, path):
    t = time.perf_counter()
    proc = subprocess.run(argv + [path], capture_output=True, text=True)
    took = time.perf_counter() - t
    if proc.returncode != 0:
        sys.exit(f"{path} failed:\n{proc.stderr}")
    return took, proc.stdout.strip()


def main(args):
    top = int(args[0]) if args else 800_000
    sizes = []
    n = 12_500
    while n <= top:
        sizes.append(n)
        n *= 2
    argvs = {"omb": [sys.executable, "-m", "ombrel"], "py": [sys.executable]}
    with tempfile.TemporaryDirectory() as tmp:
        empty = {}
        for ext, argv in argvs.items():
            path = os.path.join(tmp, f"empty.{ext}")
            with open(path, "w", encoding="utf-8") as f:
                f.write("print(1)\n")
            empty[ext] = statistics.median(wall(argv, path)[0] for _ in range(3))
        print(f"{'runner':14}{'chars':>9}{'s':>9}{'us/char':>9}{'vs first':>9}")
        for label, (ext, text) in PROGRAMS.items():
            first = None
            for n in sizes:
                path = os.path.join(tmp, f"prog.{ext}")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text.replace("N", str(n)))
                runs = []
                for _ in range(3):
                    took, out = wall(argvs[ext], path)
                    if out != str(n):
                        sys.exit(f"{label}: printed {out!r} for {n}")
                    runs.append(max(took - empty[ext], 1e-3))
                per = statistics.median(runs) / n * 1e6
                first = first or per
                print(f"{label:14}{n:9d}{statistics.median(runs):9.3f}{per:9.3f}{per / first:9.2f}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
