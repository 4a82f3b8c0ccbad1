"""Whole programs with the JIT off, on with an empty cache, and on again
with the cache the first JIT run left: the JIT may only make a run faster.

Every program of bench/programs/ (NAME.omb, with NAME.py beside it) runs as
its own process (`python -m ombrel FILE`); the modes are taken in turn each
round, so that a busy machine slows them alike, and each JIT run gets a
fresh cache directory, which its warm run then reuses. Figures are medians;
CPython's time is shown for scale.

    ./dev python bench/jit_programs.py [-nREPEAT] [NAME ...]
    ./dev python bench/jit_programs.py --callgrind [NAME ...]

--callgrind counts machine instructions of one run in each mode instead
(the JIT's recording and compiles included), at the sizes of
run_programs.py's callgrind table unless --full is given.

    ./dev python bench/jit_programs.py --luajit [-nREPEAT]

--luajit times the Mandelbrot programs of bench/jit/ (a 600 by 600 grid, in
a function and at module level) as whole processes, start-up included, in
each mode beside `luajit` running the same algorithm.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run_programs import COLLECTED, PROGRAMS, SIZES  # noqa: E402

MODES = ("off", "cold", "warm")
# The goals: on (cold or warm) / off at most this; warm / cold at most 1.
SLOWER = 1.03


def names(selected):
    found = sorted(f[:-4] for f in os.listdir(PROGRAMS) if f.endswith(".omb") and f[:-4] != "small")
    return [n for n in found if not selected or any(s in n for s in selected)]


def env(jit, cache):
    return dict(os.environ, OMBREL_OPTIMIZE="jit" if jit else "jit:off", XDG_CACHE_HOME=cache)


def run(argv, jit, cache, wrap=()):
    t = time.perf_counter()
    proc = subprocess.run(list(wrap) + argv, capture_output=True, text=True, env=env(jit, cache))
    took = time.perf_counter() - t
    if proc.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({proc.returncode}):\n{proc.stderr[-3000:]}")
    return proc.stdout.strip(), took, proc.stderr


def one_round(path, wrap=()):
    """(output, figure) of each mode; the figure is the wall time, or the
    instruction count under callgrind."""
    argv = [sys.executable, "-m", "ombrel", path]
    out = {}
    with tempfile.TemporaryDirectory() as cache:
        for mode in MODES:
            # The warm run reads what the cold one left.
            stdout, took, stderr = run(argv, mode != "off", cache, wrap)
            figure = took
            if wrap:
                figure = int(COLLECTED.search(stderr).group(1))
            out[mode] = (stdout, figure)
    return out


def report(name, figures, outputs, py=None, fmt="{:9.3f}"):
    if len(set(outputs)) != 1:
        sys.exit(f"{name}: the modes disagree: {outputs}")
    med = {m: statistics.median(figures[m]) for m in MODES}
    on = max(med["cold"], med["warm"])
    flag = "" if on <= SLOWER * med["off"] and med["warm"] <= med["cold"] * SLOWER else "  <-"
    line = f"{name:24}" + "".join(fmt.format(med[m]) for m in MODES)
    if py is not None:
        line += f"{py:9.3f}"
    line += f"{med['cold'] / med['off']:9.3f}{med['warm'] / med['off']:9.3f}{med['warm'] / med['cold']:9.3f}{flag}"
    print(line, flush=True)


def timings(selected, repeat):
    print(f"{'program':24}" + "".join(f"{m + ' s':>9}" for m in MODES) + f"{'cpython':>9}"
          + f"{'cold/off':>9}{'warm/off':>9}{'warm/cld':>9}")
    for name in names(selected):
        path = os.path.join(PROGRAMS, name + ".omb")
        figures = {m: [] for m in MODES}
        outputs, py = [], []
        for _ in range(repeat):
            for mode, (out, took) in one_round(path).items():
                figures[mode].append(took)
                outputs.append(out)
            pyfile = os.path.join(PROGRAMS, name + ".py")
            if os.path.exists(pyfile):
                t = time.perf_counter()
                subprocess.run([sys.executable, pyfile], capture_output=True, check=True)
                py.append(time.perf_counter() - t)
        report(name, figures, outputs, statistics.median(py) if py else None)


def callgrind(selected, full):
    if not shutil.which("valgrind"):
        sys.exit("valgrind not found")
    wrap = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
    print(f"{'program':24}" + "".join(f"{m + ' Mi':>9}" for m in MODES)
          + f"{'cold/off':>9}{'warm/off':>9}{'warm/cld':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        for name in names(selected):
            with open(os.path.join(PROGRAMS, name + ".omb"), encoding="utf-8") as f:
                text = f.read()
            if not full and name in SIZES:
                text = text.replace(SIZES[name][0], SIZES[name][1])
            path = os.path.join(tmp, name + ".omb")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            r = one_round(path, wrap)
            report(name, {m: [r[m][1] / 1e6] for m in MODES}, [r[m][0] for m in MODES], fmt="{:9.0f}")


def against_luajit(repeat, side=600):
    """Whole processes: each mode's median over `repeat` rounds and its
    ratio to LuaJIT's median in the same rounds."""
    if not shutil.which("luajit"):
        sys.exit("luajit not found: run ./dev setup")
    jit_dir = os.path.join(HERE, "jit")
    print(f"{'program':24}" + "".join(f"{m + ' s':>9}" for m in MODES) + f"{'luajit s':>9}"
          + "".join(f"{m + '/lj':>9}" for m in MODES))
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("mandelbrot", "mandelbrot_module"):
            with open(os.path.join(jit_dir, name + ".omb"), encoding="utf-8") as f:
                text = f.read().replace("N", str(side))
            # The function's result, or the module's last value, printed.
            lines = text.rstrip().split("\n")
            lines[-1] = f"print({lines[-1]})"
            omb = os.path.join(tmp, name + ".omb")
            with open(omb, "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
            lua = os.path.join(tmp, name + ".lua")
            with open(os.path.join(jit_dir, name + ".lua"), encoding="utf-8") as f:
                text = f"N = {side}\n" + f.read() + "\nprint(RESULT)\n"
            with open(lua, "w", encoding="utf-8") as f:
                f.write(text)
            figures = {m: [] for m in MODES + ("luajit",)}
            outputs = set()
            for _ in range(repeat):
                for mode, (out, took) in one_round(omb).items():
                    figures[mode].append(took)
                    outputs.add(out)
                t = time.perf_counter()
                proc = subprocess.run(["luajit", lua], capture_output=True, text=True, check=True)
                figures["luajit"].append(time.perf_counter() - t)
                outputs.add(proc.stdout.strip())
            if len(outputs) != 1:
                sys.exit(f"{name}: the runs disagree: {outputs}")
            med = {m: statistics.median(v) for m, v in figures.items()}
            print(f"{name:24}" + "".join(f"{med[m]:9.3f}" for m in MODES + ("luajit",))
                  + "".join(f"{med[m] / med['luajit']:9.2f}" for m in MODES), flush=True)
            # Each round's own ratio: the pair ran back to back, so a drift of
            # the machine's speed between rounds does not widen it.
            for m in ("cold", "warm"):
                pairs = sorted(a / b for a, b in zip(figures[m], figures["luajit"]))
                print(f"  {m}/luajit by round: median {statistics.median(pairs):.2f}, "
                      f"range {pairs[0]:.2f}-{pairs[-1]:.2f} over {len(pairs)}", flush=True)


def main(args):
    if args and args[0] == "--luajit":
        rest = args[1:]
        against_luajit(int(rest[0][2:]) if rest and rest[0].startswith("-n") else 5)
        return
    if args and args[0] == "--callgrind":
        full = "--full" in args
        callgrind([a for a in args[1:] if a != "--full"], full)
        return
    repeat = int(args.pop(0)[2:]) if args and args[0].startswith("-n") else 3
    timings(args, repeat)


if __name__ == "__main__":
    main(sys.argv[1:])
