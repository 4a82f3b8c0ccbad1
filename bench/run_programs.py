"""Whole programs in Ombrel beside the same program in CPython and Lua.

Each program under bench/programs/ exists as NAME.omb, NAME.py and NAME.lua
with the same algorithm and sizes and prints one line that the three must
agree on. Every runner is started as its own process (`python -m ombrel
FILE`, `python3.13 FILE.py`, `lua5.4 FILE.lua`), the runners taken in turn
so that a busy machine slows them alike; the figures are medians of 3 and
the ratios are against CPython's time in the same run.

    ./dev python bench/run_programs.py [-nREPEAT] [NAME ...]
    ./dev python bench/run_programs.py --callgrind [NAME ...]
    ./dev python bench/run_programs.py --pipeline

--callgrind runs smaller sizes of each program under valgrind and prints
machine instructions per iteration (start-up subtracted), the figure that
does not move with the machine's load. --pipeline prints the warm pipeline,
prepared-run and process-start figures (bench/pipeline_bench.py).
LuaJIT and PyPy are shown when installed, for comparison only.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = os.path.join(HERE, "programs")

# name: (text in all three sources giving the timed size, the same text at
# the size run under callgrind, iterations at that size or None when the
# program prints its own iteration count)
SIZES = {
    "fib": ("fib(32)", "fib(20)", 2 * 10946 - 1),
    "int_loop_module": ("3000000", "200000", 200000),
    "int_loop_function": ("3000000", "200000", 200000),
    "float_loop_module": ("2000000", "200000", 200000),
    "float_loop_function": ("2000000", "200000", 200000),
    "nbody": ("0.01, 50000)", "0.01, 2000)", 2000),
    "methods": ("3000000", "200000", 200000),
    "strings": ("count_words(60000)", "count_words(4000)", 4000),
    "match": ("walk(1000000)", "walk(100000)", 100000),
    "match_module": ("1000000", "100000", 100000),
    "bintrees": ("max_depth = 14", "max_depth = 10", None),
    "spectral": ("(200)", "(50)", 10 * 4 * 50 * 50),
    "broadcasts": ("run(3000)", "run(100)", 100),
    "lambda_broadcast": ("run(8)", "run(1)", 100000),
    "nbody_math": ("50000", "2000", 2000),
    "string_build_function": ("800000", "100000", 100000),
    "deep_recursion_500": ("rounds = 640", "rounds = 64", 64 * 500),
    "deep_recursion_16000": ("rounds = 20", "rounds = 2", 2 * 16000),
    "builtin_calls_module": ("400000", "40000", 40000),
    "builtin_calls_function": ("400000", "40000", 40000),
    "caught_errors_module": ("300000", "20000", 22000),
    "caught_errors_function": ("count(300000)", "count(20000)", 22000),
    "int_errors_module": ("10000", "1000", 30000),
    "int_errors_function": ("parse_all(10000)", "parse_all(1000)", 30000),
}

EMPTY = {"omb": "print(1)\n", "py": "print(1)\n", "lua": "print(1)\n"}


def runners():
    """(label, extension, argv prefix) of every runner found."""
    found = [("ombrel", "omb", [sys.executable, "-m", "ombrel"]),
             ("cpython", "py", [sys.executable])]
    for label, ext, exe in (("lua5.4", "lua", "lua5.4"), ("luajit", "lua", "luajit"),
                            ("pypy3", "py", "pypy3")):
        path = shutil.which(exe)
        if path:
            found.append((label, ext, [path]))
        elif label == "lua5.4":
            print("lua5.4 not found: run ./dev setup", file=sys.stderr)
    return found


def names(selected):
    all_names = sorted(n for n in SIZES if os.path.exists(os.path.join(PROGRAMS, n + ".omb")))
    return [n for n in all_names if not selected or any(s in n for s in selected)]


REQUIRED = ("ombrel", "cpython", "lua5.4")


def run(label, argv):
    """Output and wall time of one process. A failure ends the benchmark,
    except for the runners shown for comparison only (LuaJIT reads Lua 5.1,
    without `//`), whose figure is then left out."""
    t = time.perf_counter()
    proc = subprocess.run(argv, capture_output=True, text=True)
    took = time.perf_counter() - t
    if proc.returncode != 0:
        if label not in REQUIRED:
            return None, None
        sys.exit(f"{' '.join(argv)} failed ({proc.returncode}):\n{proc.stderr}")
    return proc.stdout.strip(), took


def timings(selected, repeat):
    rs = runners()
    header = f"{'program':22}" + "".join(f"{label + ' s':>12}" for label, _, _ in rs)
    header += "".join(f"{label + '/py':>11}" for label, _, _ in rs if label != "cpython")
    print(header)
    for name in names(selected):
        times = {label: [] for label, _, _ in rs}
        outputs = {}
        for _ in range(repeat):
            for label, ext, argv in rs:
                out, took = run(label, argv + [os.path.join(PROGRAMS, f"{name}.{ext}")])
                if took is not None:
                    outputs[label] = out
                    times[label].append(took)
        if len(set(outputs.values())) != 1:
            sys.exit(f"{name}: the runners disagree: {outputs}")
        med = {label: statistics.median(ts) if ts else None for label, ts in times.items()}

        def cell(v, fmt, width):
            return f"{v:{width}{fmt}}" if v is not None else f"{'-':>{width}}"
        line = f"{name:22}" + "".join(cell(med[label], ".3f", 12) for label, _, _ in rs)
        line += "".join(cell(med[label] and med[label] / med["cpython"], ".2f", 11)
                        for label, _, _ in rs if label != "cpython")
        print(line, flush=True)


COLLECTED = re.compile(r"Collected : (\d+)")


def instructions(argv):
    with tempfile.TemporaryDirectory() as tmp:
        proc = subprocess.run(["valgrind", "--tool=callgrind",
                               f"--callgrind-out-file={os.path.join(tmp, 'out')}"] + argv,
                              capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed under callgrind:\n{proc.stderr[-2000:]}")
    return int(COLLECTED.search(proc.stderr).group(1)), proc.stdout.strip()


def callgrind(selected):
    if not shutil.which("valgrind"):
        sys.exit("valgrind not found")
    rs = [r for r in runners() if r[0] in REQUIRED]
    print(f"{'program':22} {'iterations':>10}" + "".join(f"{label + ' ins/it':>16}" for label, _, _ in rs)
          + f"{'ombrel/py':>10}")
    with tempfile.TemporaryDirectory() as tmp:
        base = {}
        for label, ext, argv in rs:
            path = os.path.join(tmp, f"empty.{ext}")
            with open(path, "w", encoding="utf-8") as f:
                f.write(EMPTY[ext])
            base[label] = instructions(argv + [path])[0]
        for name in names(selected):
            full, small, iterations = SIZES[name]
            counts = {}
            for label, ext, argv in rs:
                with open(os.path.join(PROGRAMS, f"{name}.{ext}"), encoding="utf-8") as f:
                    text = f.read()
                assert full in text, (name, ext, full)
                path = os.path.join(tmp, f"{name}.{ext}")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text.replace(full, small))
                counted, out = instructions(argv + [path])
                counts[label] = counted - base[label]
                if iterations is None:
                    iterations = int(out)
            per = {label: counts[label] / iterations for label in counts}
            print(f"{name:22} {iterations:10d}" + "".join(f"{per[label]:16.0f}" for label, _, _ in rs)
                  + f"{per['ombrel'] / per['cpython']:10.2f}", flush=True)


def main(args):
    if args and args[0] == "--pipeline":
        sys.path.insert(0, HERE)
        import pipeline_bench
        pipeline_bench.main()
        return
    if args and args[0] == "--callgrind":
        callgrind(args[1:])
        return
    repeat = int(args.pop(0)[2:]) if args and args[0].startswith("-n") else 3
    timings(args, repeat)


if __name__ == "__main__":
    main(sys.argv[1:])
