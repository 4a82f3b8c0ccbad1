"""Instructions one everyday operation costs, counted with callgrind.

Each operation runs as `t = OPERATION` in the body of a range loop of N laps,
in a function and at module level; the same loop storing a local (`t = a`)
is counted beside it, and the difference over N is the figure printed, with
the goal it must stay under where the issue sets one.

    ./dev python bench/everyday/ops.py [-jJOBS] [NAME ...]
"""
import concurrent.futures
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402

LAPS = 100000
SETUP = """a = 5
b = 9
c = 2
x = 1.5
y = -2.5
z = 0.25
s = "17"
xs = [3, 1, 4, 1, 5, 9, 2, 6]
d = {"k": 1, "j": 2}
xs2 = ["p", "q"]
e = {5: "five", 2: "two"}
p = tuple("op", "+")
ident = (v) => { v }
three = (u, v, w) => { v }
pair = (v, q) => { tuple(v, q + 1) }
t = 0
"""
# name: (statement, goal in instructions or None)
OPS = {
    "min3": ("t = min(a, b, c)", 150),
    "max3": ("t = max(a, b, c)", 150),
    "min3_float": ("t = min(x, y, z)", 150),
    "isinstance_int": ("t = isinstance(a, int)", 60),
    "isinstance_str": ("t = isinstance(s, str)", 60),
    "abs": ("t = abs(y)", None),
    "len": ("t = len(xs)", None),
    "sum_list": ("t = sum(xs)", None),
    "min_list": ("t = min(xs)", None),
    "int_str": ("t = int(s)", None),
    "str_int": ("t = str(a)", None),
    "list_index": ("t = xs[c]", 80),
    "dict_index": ('t = d["k"]', 80),
    "dict_in": ('t = "k" in d', 100),
    "list_append": ("xs.append(a); t = xs.pop()", None),
    "str_startswith": ('t = s.startswith("1")', None),
    "str_strip": ("t = s.strip()", None),
    "str_split": ('t = s.split("7")', None),
    "str_join": ('t = ",".join(xs2)', None),
    "str_replace": ('t = s.replace("1", "2")', None),
    "dict_items": ("for k, v in d.items() { t = v }", None),
    "enumerate": ("for j, v in enumerate(xs2) { t = v }", None),
    "dict_index_int": ("t = e[c]", 80),
    "dict_not_in": ('t = "z" not in d', 100),
    "dict_get": ('t = d.get("k")', None),
    "dict_get_default": ('t = d.get("z", 0)', None),
    "dict_set": ('d["j"] = c', None),
    "str_index": ("t = s[1]", None),
    "str_eq": ('t = s == "17"', None),
    "str_in": ('t = s in "0123456789"', None),
    "str_isdigit": ("t = s.isdigit()", None),
    "str_slice": ("t = s[0:1]", None),
    "str_add": ("t = s + s", None),
    "tuple_build": ("t = tuple(s, a)", None),
    "unpack2": ("k, t = p", None),
    "fstring_int": ('t = f"<{a}>"', None),
    "call1": ("t = ident(a)", None),
    "call3": ("t = three(a, b, c)", None),
    "call_tuple": ("t = pair(s, a)", None),
    "call_tuple_unpacked": ("k, t = pair(s, a)", None),
}


def program(statement, in_function):
    if in_function:
        body = "".join("  " + line + "\n" for line in SETUP.splitlines())
        return f"run = (n) => {{\n{body}  for i in range(n) {{ {statement} }}\n  print(t)\n}}\nrun({LAPS})\n"
    return f"{SETUP}for i in range({LAPS}) {{ {statement} }}\nprint(t)\n"


def main(args):
    jobs = 3
    if args and re.fullmatch(r"-j\d+", args[0]):
        jobs = int(args.pop(0)[2:])
    names = [n for n in OPS if not args or any(a in n for a in args)]
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {}
        for name, statement in [("base", "t = a")] + [(n, OPS[n][0]) for n in names]:
            for form, in_function in (("function", True), ("module", False)):
                path = os.path.join(tmp, f"{name}_{form}.omb")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(program(statement, in_function))
                futures[name, form] = pool.submit(run.counted, path, False)
        base = {form: futures["base", form].result()[0] for form in ("function", "module")}
        print(f"{'operation':18}{'statement':26}{'function':>10}{'module':>10}{'goal':>8}")
        for name in names:
            statement, goal = OPS[name]
            per = {form: (futures[name, form].result()[0] - base[form]) / LAPS for form in ("function", "module")}
            print(f"{name:18}{statement:26}{per['function']:10.0f}{per['module']:10.0f}"
                  f"{goal if goal else '':>8}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
