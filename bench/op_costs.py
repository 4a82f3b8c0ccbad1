"""Instructions one everyday operation costs, measured under callgrind.

Each row is a loop of N laps run twice, once with the operation and once
with a baseline line that does the rest of the lap's work (the same loads
and the same store), so that the difference divided by N is what the
operation itself costs: the start-up, the setup and the loop's own cost
cancel. Both forms are run, at module level and inside a function, beside
CPython's twin inside a function.

    ./dev python bench/op_costs.py [NAME ...]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

LAPS = 100000

# name: (setup, the lap with the operation, the baseline lap); the same
# lines are Python where the two languages agree, else (omb, py) pairs.
SETUP_LIST = "xs = [1, 2, 3, 4, 5, 6, 7, 8]\nk = 3\nj = -2\nx = 0"
SETUP_DICT = ('d = {"alpha": 1, "beta": 2, "gamma": 3, "delta": 4}\nkey = "gamma"\nmiss = "omega"\nx = 0',) * 2
OPS = {
    "list_index": (SETUP_LIST, "x = xs[k]", "x = k"),
    "list_index_negative": (SETUP_LIST, "x = xs[j]", "x = j"),
    "list_store": (SETUP_LIST, "xs[k] = x", "k = x"),
    "tuple_index": (("ts = tuple(1, 2, 3, 4)\nk = 2\nx = 0", "ts = (1, 2, 3, 4)\nk = 2\nx = 0"), "x = ts[k]", "x = k"),
    "str_index": ('s = "abcdefgh"\nk = 3\nx = ""', "x = s[k]", "x = k"),
    "dict_index_str": (SETUP_DICT, "x = d[key]", "x = key"),
    "dict_index_int": (("d = {1: 10, 2: 20, 3: 30}\nkey = 2\nx = 0",) * 2, "x = d[key]", "x = key"),
    "dict_store_str": (SETUP_DICT, "d[key] = x", "key = key"),
    "dict_in": (SETUP_DICT, "x = key in d", "x = key"),
    "dict_not_in": (SETUP_DICT, "x = miss not in d", "x = miss"),
    "set_in": (("st = set(1, 2, 3, 4)\nkey = 3\nx = 0", "st = {1, 2, 3, 4}\nkey = 3\nx = 0"), "x = key in st", "x = key"),
    "list_in": (SETUP_LIST, "x = k in xs", "x = k"),
    "str_in": ('s = "abcdefgh"\nc = "e"\nx = 0', "x = c in s", "x = c"),
    "len_list": (SETUP_LIST, "x = len(xs)", "x = xs"),
    "str_eq": ('a = "q"\nb = "q"\nx = 0', "x = a == b", "x = a"),
    "str_lt": ('a = "pear"\nb = "plum"\nx = 0', "x = a < b", "x = a"),
    "str_add": ('a = "ab"\nb = "cd"\nx = ""', "x = a + b", "x = a"),
    "tuple_lt": (("a = tuple(1, 2)\nb = tuple(1, 3)\nx = 0", "a = (1, 2)\nb = (1, 3)\nx = 0"), "x = a < b", "x = a"),
    "list_append_pop": (SETUP_LIST, "xs.append(k)\nx = xs.pop()", "x = k"),
    "dict_get": (SETUP_DICT, "x = d.get(key, 0)", "x = key"),
    "str_startswith": ('s = "abcdefgh"\np = "abc"\nx = 0', "x = s.startswith(p)", "x = p"),
}

INDENT = "  "


def sources(setup, lap, base):
    """The Ombrel module and function forms and the Python twin, each as a
    function of the lap's text."""
    omb_setup, py_setup = setup if isinstance(setup, tuple) else (setup, setup)

    def omb_module(body):
        return f"{omb_setup}\nfor i in range({LAPS}) {{\n{body}\n}}\nprint(x)\n"

    def omb_function(body):
        inner = "\n".join(INDENT + line for line in f"{omb_setup}\nfor i in range({LAPS}) {{\n{body}\n}}\nprint(x)".split("\n"))
        return f"run = () => {{\n{inner}\n}}\nrun()\n"

    def py_function(body):
        lines = py_setup.split("\n") + [f"for i in range({LAPS}):"] + [INDENT + l for l in body.split("\n")] + ["print(x)"]
        return "def run():\n" + "\n".join(INDENT + l for l in lines) + "\nrun()\n"

    return {"module": omb_module, "function": omb_function, "cpython": py_function}


COLLECTED = re.compile(r"Collected : (\d+)")


def instructions(argv, path):
    with tempfile.TemporaryDirectory() as tmp:
        proc = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={os.path.join(tmp, 'out')}"]
                              + argv + [path], capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"{path} failed under callgrind:\n{proc.stderr[-2000:]}")
    return int(COLLECTED.search(proc.stderr).group(1)), proc.stdout


def main(selected):
    if not shutil.which("valgrind"):
        sys.exit("valgrind not found")
    argv = {"module": [sys.executable, "-m", "ombrel"], "function": [sys.executable, "-m", "ombrel"],
            "cpython": [sys.executable]}
    print(f"{'operation':22}{'module':>10}{'function':>10}{'cpython':>10}   instructions per operation")
    with tempfile.TemporaryDirectory() as tmp:
        for name in selected or OPS:
            setup, lap, base = OPS[name]
            per = {}
            for form, make in sources(setup, lap, base).items():
                counts, outs = [], []
                for i, body in enumerate((lap, base)):
                    path = os.path.join(tmp, f"{name}_{form}_{i}.{'py' if form == 'cpython' else 'omb'}")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(make(body))
                    n, out = instructions(argv[form], path)
                    counts.append(n)
                per[form] = (counts[0] - counts[1]) / LAPS
            print(f"{name:22}" + "".join(f"{per[form]:10.0f}" for form in ("module", "function", "cpython")), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
