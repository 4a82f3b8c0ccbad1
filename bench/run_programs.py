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
    ./dev python bench/run_programs.py --goals [--callgrind] [-nREPEAT] [NAME ...]

--callgrind runs smaller sizes of each program under valgrind and prints
machine instructions per iteration (start-up subtracted), the figure that
does not move with the machine's load. --pipeline prints the warm pipeline,
prepared-run and process-start figures (bench/pipeline_bench.py).
LuaJIT and PyPy are shown when installed, for comparison only.

--goals times the programs under bench/goals/, each written as users write
it twice (NAME_module.omb at the top level, NAME_function.omb inside a
function) beside one CPython twin NAME.py that keeps its work in functions,
CPython's fastest form, and prints each form's ratio against that twin with
the ratio it must stay under (wall clock and peak memory, or with
--callgrind instructions at the smaller size).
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
    "module_attr_module": ("2000000", "200000", 200000),
    "module_attr_function": ("2000000", "200000", 200000),
}

# The modules a program imports (NAME.omb, NAME.py and NAME.lua beside it),
# copied beside it wherever it runs.
HELPERS = {
    "module_attr_module": ["module_attr_consts"],
    "module_attr_function": ["module_attr_consts"],
}

GOALS_DIR = os.path.join(HERE, "goals")
# name: (text in the three sources giving the timed size, the same text at
# the size run under callgrind, the ratio to stay under, the peak-memory
# ratio to stay under or None)
GOALS = {
    "match_shapes": ("1000000", "100000", 0.67, None),
    "exceptions": ("300000", "30000", 1.0, None),
    "sort_records": ("200000", "20000", 1.0, 1.3),
    "word_counts": ("500000", "50000", 0.8, None),
    "nbody": ("50000", "2000", 0.67, None),
    "methods": ("3000000", "200000", 0.67, None),
    "mandelbrot": ("500", "120", 0.67, None),
}
GOAL_FORMS = (("module", "omb", "_module"), ("function", "omb", "_function"), ("cpython", "py", ""))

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
                for helper in HELPERS.get(name, []):
                    shutil.copy(os.path.join(PROGRAMS, f"{helper}.{ext}"), tmp)
                counted, out = instructions(argv + [path])
                counts[label] = counted - base[label]
                if iterations is None:
                    iterations = int(out)
            per = {label: counts[label] / iterations for label in counts}
            print(f"{name:22} {iterations:10d}" + "".join(f"{per[label]:16.0f}" for label, _, _ in rs)
                  + f"{per['ombrel'] / per['cpython']:10.2f}", flush=True)


def measured(argv):
    """Output and wall seconds of one process."""
    t = time.perf_counter()
    proc = subprocess.run(argv, capture_output=True, text=True)
    took = time.perf_counter() - t
    if proc.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({proc.returncode}):\n{proc.stderr}")
    return proc.stdout.strip(), took


def goal_argv(form, ext, path):
    return ([sys.executable, "-m", "ombrel"] if ext == "omb" else [sys.executable]) + [path]


def goal_sources(name, full, small):
    """(form, ext, text) of the three sources, at the callgrind size when
    `small` is given."""
    found = []
    for form, ext, suffix in GOAL_FORMS:
        with open(os.path.join(GOALS_DIR, f"{name}{suffix}.{ext}"), encoding="utf-8") as f:
            text = f.read()
        assert full in text, (name, form, full)
        found.append((form, ext, text.replace(full, small) if small else text))
    return found


def goals(selected, repeat, counted):
    picked = [n for n in GOALS if not selected or any(s in n for s in selected)]
    if counted and not shutil.which("valgrind"):
        sys.exit("valgrind not found")
    unit = "ins" if counted else "s"
    print(f"{'goal':14}{'cpython ' + unit:>16}{'module ' + unit:>16}{'function ' + unit:>16}"
          f"{'module/py':>11}{'function/py':>13}{'goal':>7}" + ("" if counted else f"{'peak/py':>16}"))
    with tempfile.TemporaryDirectory() as tmp:
        base = {}
        if counted:
            for ext in ("omb", "py"):
                path = os.path.join(tmp, f"empty.{ext}")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(EMPTY[ext])
                base[ext] = instructions(goal_argv("", ext, path))[0]
        for name in picked:
            full, small, limit, memory = GOALS[name]
            figures, peaks, outputs = {}, {}, {}
            sources = goal_sources(name, full, small if counted else None)
            paths = {}
            for form, ext, text in sources:
                paths[form] = os.path.join(tmp, f"{name}_{form}.{ext}")
                with open(paths[form], "w", encoding="utf-8") as f:
                    f.write(text)
            if counted:
                for form, ext, _ in sources:
                    n, outputs[form] = instructions(goal_argv(form, ext, paths[form]))
                    figures[form] = n - base[ext]
            else:
                times = {form: [] for form, _, _ in sources}
                for _ in range(repeat):
                    for form, ext, _ in sources:
                        outputs[form], took = measured(goal_argv(form, ext, paths[form]))
                        times[form].append(took)
                figures = {form: statistics.median(ts) for form, ts in times.items()}
                # Peak memory, each in a process of its own.
                for form, ext, _ in sources:
                    probe = subprocess.run(["/usr/bin/time", "-f", "%M"] + goal_argv(form, ext, paths[form]),
                                           capture_output=True, text=True)
                    peaks[form] = int(probe.stderr.strip().splitlines()[-1])
            if len(set(outputs.values())) != 1:
                sys.exit(f"{name}: the forms disagree: {outputs}")
            py = figures["cpython"]
            fmt = "16.0f" if counted else "16.3f"
            line = (f"{name:14}{py:{fmt}}{figures['module']:{fmt}}{figures['function']:{fmt}}"
                    f"{figures['module'] / py:11.2f}{figures['function'] / py:13.2f}{limit:7.2f}")
            if not counted:
                worst = max(peaks["module"], peaks["function"]) / peaks["cpython"]
                line += f"{worst:9.2f}" + (f" <{memory:.1f}" if memory else "")
            print(line, flush=True)


def main(args):
    if args and args[0] == "--pipeline":
        sys.path.insert(0, HERE)
        import pipeline_bench
        pipeline_bench.main()
        return
    if args and args[0] == "--goals":
        args = args[1:]
        counted = "--callgrind" in args
        args = [a for a in args if a != "--callgrind"]
        repeat = int(args.pop(0)[2:]) if args and args[0].startswith("-n") else 3
        goals(args, repeat, counted)
        return
    if args and args[0] == "--callgrind":
        callgrind(args[1:])
        return
    repeat = int(args.pop(0)[2:]) if args and args[0].startswith("-n") else 3
    timings(args, repeat)


if __name__ == "__main__":
    main(sys.argv[1:])
