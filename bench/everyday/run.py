"""Everyday programs, each written as users write it, beside CPython.

Each program NAME exists three times in this folder, all printing the same
text:
    NAME_module.omb    the work at the top level of the file,
    NAME_function.omb  the same lines inside a function (helpers stay at the
                       top level, where users keep them),
    NAME.py            the CPython twin, its work inside functions (CPython's
                       fastest form).
Every source starts with a line `SIZE = N` that sets its size; the harness
rewrites that line to run the smaller size under callgrind.

    ./dev python bench/everyday/run.py [-jJOBS] [--jit] [NAME ...]
    ./dev python bench/everyday/run.py --wall [-nREPEAT] [--jit] [NAME ...]
    ./dev python bench/everyday/run.py --check [NAME ...]

The default counts machine instructions with callgrind for the whole
process and subtracts the count of a program that prints one line (the
start-up of each runner, printed first), so that the ratios compare the
programs' own work; the whole-process ratios are summed up last. It prints
ours/CPython for the module and the function form, the module/function
ratio, and the geometric mean of each column. The counts do not move with
the machine's load, so runs go JOBS at a time (3 by default).

--wall times the full sizes instead, the three forms taken in turn in each
of REPEAT rounds (5 by default), and prints the medians' ratios.
--jit runs the Ombrel forms with the JIT on (OMBREL_OPTIMIZE=jit).
--check only runs every form at the callgrind size and checks that they
print the same text.
"""
import concurrent.futures
import math
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# name: size under callgrind (the size written in the sources is the wall
# clock's)
PROGRAMS = {
    "report": 4000,
    "parser": 600,
    "serializer": 300,
    "bfs": 1000,
    "levenshtein": 5,
    "strings": 4000,
    "closures": 80,
    "records": 8000,
    "heap": 1500,
    "sieve": 30000,
    "inventory": 20000,
    "events": 15000,
}

FORMS = (("module", "_module.omb"), ("function", "_function.omb"), ("cpython", ".py"))
SIZE_LINE = re.compile(r"^SIZE = \d+$", re.M)
COLLECTED = re.compile(r"Collected : (\d+)")


def argv_of(path, jit):
    """The command and environment that run one source file."""
    env = dict(os.environ)
    env.pop("OMBREL_OPTIMIZE", None)
    if path.endswith(".omb"):
        if jit:
            env["OMBREL_OPTIMIZE"] = "jit"
        return [sys.executable, "-m", "ombrel", path], env
    return [sys.executable, path], env


def source(name, suffix, size):
    with open(os.path.join(HERE, name + suffix), encoding="utf-8") as f:
        text = f.read()
    if not SIZE_LINE.search(text):
        sys.exit(f"{name}{suffix}: no `SIZE = N` line")
    return SIZE_LINE.sub(f"SIZE = {size}", text, count=1) if size else text


def written(tmp, name, size):
    """Paths of the three forms at `size` (None: as written)."""
    paths = {}
    for form, suffix in FORMS:
        path = os.path.join(tmp, name + suffix)
        with open(path, "w", encoding="utf-8") as f:
            f.write(source(name, suffix, size))
        paths[form] = path
    return paths


def run_once(path, jit):
    argv, env = argv_of(path, jit)
    t = time.perf_counter()
    proc = subprocess.run(argv, capture_output=True, text=True, env=env)
    took = time.perf_counter() - t
    if proc.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({proc.returncode}):\n{proc.stderr[-2000:]}")
    return proc.stdout, took


def counted(path, jit):
    """Instructions of the whole process, and what it printed."""
    argv, env = argv_of(path, jit)
    with tempfile.TemporaryDirectory() as tmp:
        proc = subprocess.run(["valgrind", "--tool=callgrind",
                               f"--callgrind-out-file={os.path.join(tmp, 'out')}"] + argv,
                              capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed under callgrind:\n{proc.stderr[-2000:]}")
    return int(COLLECTED.search(proc.stderr).group(1)), proc.stdout


def agree(name, outputs):
    if len(set(outputs.values())) != 1:
        shown = "\n".join(f"--- {form}:\n{out[:600]}" for form, out in outputs.items())
        sys.exit(f"{name}: the forms print different text\n{shown}")


def geomean(xs):
    return math.exp(sum(math.log(x) for x in xs) / len(xs))


def selected(names):
    picked = [n for n in PROGRAMS if not names or any(s in n for s in names)]
    if not picked:
        sys.exit(f"no program matches {names}")
    return picked


def header(unit):
    print(f"{'program':12}{'cpython ' + unit:>15}{'module ' + unit:>15}{'function ' + unit:>15}"
          f"{'module/py':>11}{'function/py':>13}{'mod/fn':>8}")


def row(name, fig, fmt):
    py, mod, fn = fig["cpython"], fig["module"], fig["function"]
    print(f"{name:12}{py:{fmt}}{mod:{fmt}}{fn:{fmt}}{mod / py:11.2f}{fn / py:13.2f}{mod / fn:8.2f}",
          flush=True)
    return mod / py, fn / py, mod / fn


def summary(ratios, label="geometric mean"):
    cols = list(zip(*ratios))
    print(f"{label:57}{geomean(cols[0]):11.2f}{geomean(cols[1]):13.2f}{geomean(cols[2]):8.2f}")
    print(f"{'worst':57}{max(cols[0]):11.2f}{max(cols[1]):13.2f}{max(cols[2]):8.2f}")


def callgrind(names, jobs, jit):
    with tempfile.TemporaryDirectory() as tmp, \
            concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        empty = {}
        for ext in ("omb", "py"):
            path = os.path.join(tmp, f"empty.{ext}")
            with open(path, "w", encoding="utf-8") as f:
                f.write("print(1)\n")
            empty[ext] = pool.submit(counted, path, jit)
        base = {ext: fut.result()[0] for ext, fut in empty.items()}
        print(f"start-up (a program printing one line): ombrel {base['omb']:,}  cpython {base['py']:,}")
        futures = {}
        for name in names:
            paths = written(tmp, name, PROGRAMS[name])
            futures[name] = {form: pool.submit(counted, path, jit) for form, path in paths.items()}
        header("ins")
        work, whole = [], []
        for name in names:
            results = {form: fut.result() for form, fut in futures[name].items()}
            agree(name, {form: out for form, (_, out) in results.items()})
            fig = {form: n - base["py" if form == "cpython" else "omb"] for form, (n, _) in results.items()}
            work.append(row(name, fig, "15,d"))
            total = {form: n for form, (n, _) in results.items()}
            whole.append((total["module"] / total["cpython"], total["function"] / total["cpython"],
                          total["module"] / total["function"]))
        summary(work)
        summary(whole, "whole process, geometric mean")


def wall(names, repeat, jit):
    with tempfile.TemporaryDirectory() as tmp:
        header("s")
        ratios = []
        for name in names:
            paths = written(tmp, name, None)
            times = {form: [] for form in paths}
            outputs = {}
            for _ in range(repeat):
                for form, path in paths.items():
                    outputs[form], took = run_once(path, jit)
                    times[form].append(took)
            agree(name, outputs)
            ratios.append(row(name, {form: statistics.median(ts) for form, ts in times.items()}, "15.3f"))
        summary(ratios)


def check(names, jit):
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            paths = written(tmp, name, PROGRAMS[name])
            agree(name, {form: run_once(path, jit)[0] for form, path in paths.items()})
            print(f"{name}: the three forms agree", flush=True)


def main(args):
    jit = "--jit" in args
    args = [a for a in args if a != "--jit"]
    mode = "callgrind"
    if args and args[0] in ("--wall", "--check"):
        mode = args.pop(0)[2:]
    count = None
    if args and re.fullmatch(r"-[nj]\d+", args[0]):
        count = int(args.pop(0)[2:])
    names = selected(args)
    if mode == "wall":
        wall(names, count or 5, jit)
    elif mode == "check":
        check(names, jit)
    else:
        callgrind(names, count or 3, jit)


if __name__ == "__main__":
    main(sys.argv[1:])
