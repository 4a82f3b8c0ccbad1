"""Differential testing of the trace JIT: small random programs, seeded, each
run with the JIT off, on at threshold 1, and once more in a fresh process that
reads the trace and machine-code cache files the second run wrote; then on at
the default threshold with a cache of its own, and again from the files that
run wrote. Output, error text and the error's type must be the same in all.

    python tests/jit_diff.py --seconds S [--jobs N] [--start SEED]
    python tests/jit_diff.py --seeds A B C   (these seeds only; prints each program that differs)
    python tests/jit_diff.py --show SEED     (the program of one seed)

Programs run inside a worker process (many per process, so that a program
costs milliseconds, not a start-up); a worker that dies or hangs names the
program it was running, which is then reported as a divergence of its own.
"""
import argparse
import contextlib
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

# Around the edges that compiled code handles on its own: the small-integer
# range (47-bit payload), the 64-bit range, and floats it must not round.
SMALL = 1 << 46
INT_EDGES = [0, 1, -1, 2, 3, 7, -7, 100, SMALL - 1, SMALL, -SMALL, -SMALL + 1, -SMALL - 1, SMALL + 1,
             (1 << 63) - 1, 1 << 63, -(1 << 63), -(1 << 63) - 1, 1 << 64, 10 ** 20, -(10 ** 20),
             SMALL // 2, -(SMALL // 2), 299 - SMALL]
FLOAT_EDGES = ["0.0", "-0.0", "0.5", "-1.5", "1e308", "-1e308", "5e-324", "2.2250738585072014e-308",
               'float("nan")', 'float("inf")', '-float("inf")', "0.1", "3.0", "70368744177664.0",
               "9.223372036854776e18", "1e16"]
SMALL_INTS = [0, 1, 2, 3, 5, 7, -1, -2, -3]


def int_lit(v):
    return f"({v})" if v < 0 else str(v)


class Gen:
    """One program from one seed. Every loop ends: range loops have literal
    bounds, a while loop counts its own variable, which nothing else writes;
    products and shifts have a small side, so big integers stay small."""

    def __init__(self, seed):
        self.r = random.Random(seed)
        self.lines = []
        self.helpers = []

    def pick(self, xs):
        return self.r.choice(xs)

    def const(self):
        r = self.r.random()
        if r < 0.45:
            return int_lit(self.pick(INT_EDGES))
        if r < 0.7:
            return int_lit(self.pick(SMALL_INTS))
        return self.pick(FLOAT_EDGES)

    def leaf(self, names):
        if names and self.r.random() < 0.7:
            return self.pick(names)
        return self.const()

    # Mostly integers: a float under a shift or a bit operation only ends
    # the loop at its first lap.
    def int_leaf(self, names):
        counters = [n for n in names if n in ("i", "j", "k")]
        r = self.r.random()
        if counters and r < 0.4:
            return self.pick(counters)
        if r < 0.8:
            return int_lit(self.pick(INT_EDGES + SMALL_INTS))
        return self.leaf(names)

    def nonzero(self, names):
        counters = [n for n in names if n in ("i", "j", "k")]
        if counters and self.r.random() < 0.5:
            return f"({self.pick(counters)} + {self.pick(['1', '2', '0.5'])})"
        return int_lit(self.pick([v for v in INT_EDGES + SMALL_INTS if v])) if self.r.random() < 0.7 else \
            self.pick(["0.5", "-1.5", "1e308", "5e-324", 'float("inf")', 'float("nan")', "-0.0"])

    def expr(self, names, depth=0):
        r = self.r.random()
        if depth >= 3 or r < 0.25:
            return self.leaf(names)
        a = lambda: self.expr(names, depth + 1)
        small = lambda: self.pick([int_lit(self.pick(SMALL_INTS))] + [n for n in names if n in ("i", "j", "k")])
        r = self.r.random()
        if r < 0.25:
            return f"({a()} {self.pick(['+', '-'])} {a()})"
        if r < 0.35:
            # Mostly a divisor that is not zero, so that the loop goes on.
            d = a() if self.r.random() < 0.3 else self.nonzero(names)
            return f"({a()} {self.pick(['/', '//', '%'])} {d})"
        if r < 0.45:
            return f"({a()} * {small()})"
        if r < 0.5:
            return f"({self.int_leaf(names)} {self.pick(['<<', '>>'])} {self.pick(['0', '1', '3', '17', '46', '47', '63', '64', '-1'])})"
        if r < 0.55:
            return f"({self.int_leaf(names)} {self.pick(['&', '|', '^'])} {self.int_leaf(names)})"
        if r < 0.62:
            return f"(-{a()})"
        if r < 0.72:
            return f"abs({a()})"
        if r < 0.8:
            return f"{self.pick(['min', 'max'])}({a()}, {a()})"
        if r < 0.86:
            return f"round({a()})"
        if r < 0.92:
            return f"int({a()})"
        if r < 0.96:
            return f"float({a()})"
        if self.helpers:
            h, n = self.pick(self.helpers)
            return f"{h}({', '.join(a() for _ in range(n))})"
        return self.leaf(names)

    def cond(self, names):
        r = self.r.random()
        if r < 0.4 and "i" in names:
            return f"i {self.pick(['==', '>', '<', '>='])} {self.r.randrange(0, 40)}"
        if r < 0.55 and "i" in names:
            return f"i % {self.r.randrange(2, 6)} == {self.r.randrange(0, 2)}"
        return f"{self.expr(names, 2)} {self.pick(['<', '<=', '>', '>=', '==', '!='])} {self.expr(names, 2)}"

    def stmts(self, names, locals_, depth, loop, ind):
        out = []
        for _ in range(self.r.randrange(1, 4)):
            out += self.stmt(names, locals_, depth, loop, ind)
        return out

    def stmt(self, names, locals_, depth, loop, ind):
        p = "  " * ind
        r = self.r.random()
        target = self.pick(locals_)
        if r < 0.4 or depth >= 2:
            return [f"{p}{target} = {self.expr(names)}"]
        if r < 0.5:
            # A type change after some laps: int to float, to a big integer.
            k = self.r.randrange(0, 30)
            return [f"{p}if i == {k} {{ {target} = {target} + {self.pick(['0.5', '-0.0', str(1 << 70), 'True'])} }}"] \
                if "i" in names else [f"{p}{target} = {self.expr(names)}"]
        if r < 0.62 and loop:
            return [f"{p}if {self.cond(names)} {{ {self.pick(['break', 'continue'])} }}"]
        if r < 0.75:
            out = [f"{p}if {self.cond(names)} {{"] + self.stmts(names, locals_, depth + 1, loop, ind + 1)
            if self.r.random() < 0.5:
                out += [f"{p}}} else {{"] + self.stmts(names, locals_, depth + 1, loop, ind + 1)
            return out + [f"{p}}}"]
        if r < 0.83:
            return [f"{p}try {{ {target} = {self.expr(names)} }} except {{ e: ZeroDivisionError => {{ {target} = -1 }} }}"]
        if r < 0.93:
            v = self.pick(["j", "k"])
            if v in names:
                return [f"{p}{target} = {self.expr(names)}"]
            return [f"{p}for {v} in range({self.r.randrange(0, 12)}) {{"] + \
                self.stmts(names + [v], locals_, depth + 1, True, ind + 1) + [f"{p}}}"]
        w = f"w{depth}"
        if w in names:
            return [f"{p}{target} = {self.expr(names)}"]
        body = [f"{p}  {w} = {w} + 1"] + self.stmts(names, locals_, depth + 1, True, ind + 1)
        return [f"{p}{w} = 0", f"{p}while {w} < {self.r.randrange(0, 15)} {{"] + body + [f"{p}}}"]

    def helper(self, n):
        name = f"h{len(self.helpers)}"
        params = ["p", "q"][: 1 + self.r.randrange(2)]
        body = self.expr(params, 1)
        self.lines.append(f"{name} = ({', '.join(params)}) => {{ {body} }}")
        self.helpers.append((name, len(params)))

    def recursive(self, n):
        name = f"rec{n}"
        kind = self.r.randrange(3)
        if kind == 0:
            self.lines.append(f"{name} = (n, acc) => {{ if n <= 0 {{ acc }} else {{ {name}(n - 1, acc + {self.expr(['n'], 2)}) }} }}")
            return name, lambda: f"{name}({self.r.randrange(0, 120)}, {self.const()})"
        if kind == 1:
            self.lines.append(f"{name} = (n) => {{ if n < 2 {{ n }} else {{ {name}(n - 1) + {name}(n - 2) }} }}")
            return name, lambda: f"{name}({self.r.randrange(0, 14)})"
        self.lines.append(f"{name} = (n) => {{ if n <= 0 {{ {self.const()} }} else {{ {self.expr(['n'], 2)} - {name}(n - 1) }} }}")
        return name, lambda: f"{name}({self.r.randrange(0, 60)})"

    def function(self, n):
        name = f"f{n}"
        params = ["a", "b"][: 1 + self.r.randrange(2)]
        locals_ = [f"x{m}" for m in range(1 + self.r.randrange(3))]
        self.lines.append(f"{name} = ({', '.join(params)}) => {{")
        for x in locals_:
            self.lines.append(f"  {x} = {self.leaf(params)}")
        names = params + locals_ + ["i"]
        if self.r.random() < 0.8:
            self.lines.append(f"  for i in range({self.r.randrange(0, 60)}) {{")
        else:
            self.lines.append(f"  i = 0")
            self.lines.append(f"  while i < {self.r.randrange(0, 60)} {{")
            self.lines.append(f"    i = i + 1")
        self.lines += self.stmts(names, locals_, 0, True, 2)
        self.lines.append("  }")
        self.lines.append(f"  [{', '.join(locals_)}]")
        self.lines.append("}")
        return name, len(params)

    def guarded(self, call):
        if self.r.random() < 0.9:
            return f"try {{ print({call}) }} except {{ e: Exception => {{ print(\"error\", e) }} }}"
        return f"print({call})"

    def program(self):
        r = self.r
        for h in range(r.randrange(3)):
            self.helper(h)
        calls = []
        for n in range(1 + r.randrange(3)):
            name, nargs = self.function(n)
            calls.append((name, nargs))
        recs = [self.recursive(n) for n in range(r.randrange(2))]
        # Module globals, changed by a loop at the top level.
        gl = [f"g{m}" for m in range(r.randrange(3))]
        for g in gl:
            self.lines.append(f"{g} = {self.const()}")
        if gl:
            self.lines.append("try {")
            self.lines.append(f"for k in range({r.randrange(1, 50)}) {{")
            self.lines += self.stmts(gl + ["k"], gl, 1, True, 1)
            self.lines.append("}")
            self.lines.append(f"}} except {{ e: Exception => {{ print(\"error\", e) }} }}")
            self.lines.append(f"print({', '.join(gl)})")
        tail = []
        for name, nargs in calls:
            reps = r.randrange(1, 6)
            args = lambda: ", ".join(self.pick([self.const(), f"({self.const()} + k)", "k"]) for _ in range(nargs))
            # Called from a loop, so that the function itself gets hot too.
            self.lines.append(f"for k in range({reps}) {{")
            self.lines.append(f"  {self.guarded(f'{name}({args()})')}")
            self.lines.append("}")
            tail.append(f"{name}({', '.join(self.const() for _ in range(nargs))})")
        for name, call in recs:
            self.lines.append(self.guarded(call()))
        # Now and then an error nobody catches ends the program.
        self.lines.append(f"print({self.pick(tail)})")
        return "\n".join(self.lines) + "\n"


class Nest:
    """Loops inside loops, the inner one's test an `and`/`or` chain as an
    escape-time loop has, its body with branches both ways, a `break`, a
    count kept under an `if`, a kind that changes after some laps. Drawn
    from a stream of its own, so that the rest of a seed's program stays what
    it was."""

    def __init__(self, seed):
        self.r = random.Random(seed * 7919 + 17)
        # Half the nests run at module level, where their variables are the
        # module's and each loop body's first names leave it at the body's end.
        placing = random.Random(seed * 104729 + 3)
        self.module_level = placing.random() < 0.5
        # Some of them call a function that rebinds one of their variables
        # between two inner loops.
        self.rebind = placing.randrange(0, 12) if placing.random() < 0.5 else None

    def pick(self, xs):
        return self.r.choice(xs)

    def num(self):
        return self.pick(["0.0", "0.5", "-1.5", "2.0", "4.0", "1", "2", "3", "-1", "0", 'float("nan")', "-0.0",
                          str(SMALL - 1), "1e308"])

    def term(self, names):
        return self.pick(names) if self.r.random() < 0.7 else self.num()

    def arith(self, names):
        a, b, c = self.term(names), self.term(names), self.term(names)
        return self.pick([f"{a} * {b} - {c}", f"{a} + {b}", f"2.0 * {a} * {b} + {c}", f"{a} - {b} * {c}",
                          f"{a} / {self.pick(['2.0', '3', '0.5'])}", f"{a} % {self.pick(['7', '2.5'])}"])

    def test(self, names):
        a = f"{self.pick(names)} * {self.pick(names)} + {self.pick(names)} <= {self.pick(['4.0', '10', '0.0'])}"
        b = f"it < {self.r.randrange(0, 30)}"
        c = f"{self.pick(names)} {self.pick(['<', '>', '!=', '=='])} {self.term(names)}"
        shape = self.r.randrange(5)
        if shape == 0:
            return f"{b} and {a}"
        if shape == 1:
            return f"{a} and {b}"
        if shape == 2:
            return f"{b} and ({c} or {a})"
        if shape == 3:
            return f"{b} and not ({c})"
        return b

    def function(self, name):
        names = ["zr", "zi", "cr", "ci", "t"]
        body = self.r.randrange(4)
        lines = [f"{name} = (n) => {{",
                 "  count = 0", "  acc = 0", "  last = 0", "  y = 0",
                 "  while y < n {",
                 f"    ci = {self.pick(['2.0 * y / n - 1.0', 'y', 'y * 0.5', 'y - 3'])}",
                 "    x = 0",
                 "    while x < n {",
                 f"      cr = {self.pick(['2.0 * x / n - 1.5', 'x', 'x - y', 'x * 0.25'])}",
                 f"      zr = {self.pick(['0.0', '0', 'cr'])}",
                 f"      zi = {self.pick(['0.0', '0', 'ci'])}",
                 "      t = 0.0",
                 "      it = 0",
                 f"      while {self.test(names)} {{",
                 f"        t = {self.arith(names)}",
                 f"        zi = {self.arith(names)}",
                 "        zr = t",
                 "        it = it + 1"]
        if body == 1:
            lines.append(f"        if it == {self.r.randrange(1, 12)} {{ break }}")
        elif body == 2:
            lines += [f"        if {self.pick(names)} < {self.term(names)} {{ acc = acc + 1 }} else {{ acc = acc - 2 }}"]
        elif body == 3:
            lines.append(f"        if it == {self.r.randrange(1, 12)} {{ zr = zr + {self.pick(['0.5', '1', str(1 << 70)])} }}")
        lines += ["      }",
                  f"      if it == {self.r.randrange(0, 30)} {{ count = count + 1 }}",
                  f"      {self.pick(['acc = acc + it', 'acc = acc + 1', 'acc = acc - it % 3'])}",
                  f"      {self.pick(['last = zr', 'last = zi + t', 'last = it'])}",
                  "      x = x + 1",
                  "    }",
                  "    y = y + 1",
                  "  }",
                  "  [count, acc, last]",
                  "}"]
        return lines

    def program(self):
        if self.r.random() < 0.4:
            return ""
        lines = self.function("nest")
        if self.module_level:
            # The function's body as the body of a loop of passes: its first
            # names are bound and unbound again by every pass.
            passes = self.r.randrange(1, 4)
            body = ["  " + line for line in lines[1:-2]]
            head = []
            if self.rebind is not None:
                head = ["bump = () => { acc = acc + 1000\n  zr = 0.25 }"]
                at = body.index("        x = x + 1")
                body.insert(at, f"        if x == {self.rebind} {{ bump() }}")
            return "\n".join(head + [f"for kk in range({passes}) {{", f"  n = {self.r.randrange(2, 9)} + kk", "  try {"] + body +
                             ["    print([count, acc, last])",
                              "  } except { e: Exception => { print(\"error\", e) } }", "}"]) + "\n"
        lines.append(f"for k in range({self.r.randrange(1, 4)}) {{")
        lines.append(f"  try {{ print(nest({self.r.randrange(2, 9)} + k)) }} except {{ e: Exception => {{ print(\"error\", e) }} }}")
        lines.append("}")
        return "\n".join(lines) + "\n"


class RangeNest:
    """Range loops around range and `while` loops, as float programs have
    them: the outer loops are recorded around compiled inner ones, whose
    later laps take paths the first ones did not (a `break`, a count under
    an `if`, a kind that changes, a side that leaves compiled code so often
    that the loop is given up). Drawn from a stream of its own."""

    def __init__(self, seed):
        self.r = random.Random(seed * 15485863 + 29)

    def pick(self, xs):
        return self.r.choice(xs)

    def program(self):
        if self.r.random() < 0.5:
            return ""
        r = self.r
        outer = self.pick(["for y in range(n) {", "for y in range(n - 1, -1, -1) {", "for y in range(1, n, 2) {"])
        middle = self.pick(["for x in range(n) {", "for x in range(y + 1) {", "for x in range(n, 0, -1) {",
                            "for x in range(2, n + 3) {"])
        k = r.randrange(1, 12)
        if r.random() < 0.5:
            inner = [f"      while it < {r.randrange(5, 40)} and zr * zr + zi * zi <= {self.pick(['4.0', '16', '0.5'])} {{",
                     f"        t = zr * zr - zi * zi + {self.pick(['cr', 'x', '0.25'])}",
                     f"        zi = {self.pick(['2.0 * zr * zi + ci', 'zr * zi - y', 'zi + 1'])}",
                     "        zr = t",
                     "        it = it + 1"]
        else:
            inner = [f"      for it in range({r.randrange(1, 30)}) {{",
                     f"        zr = {self.pick(['zr * 0.5 + cr', 'zr + it', 'zr - ci * it'])}",
                     f"        zi = {self.pick(['zi + zr', 'zi * 2 - x', 'zi + 0.5'])}"]
        extra = self.pick([f"        if it == {k} {{ break }}", f"        if x == {k} and it == 2 {{ continue }}",
                           f"        if it == {k} {{ zr = zr + {self.pick(['0.5', str(1 << 70), '1'])} }}",
                           f"        if zr > {self.pick(['2.0', '100', '1e300'])} {{ acc = acc + 1 }}",
                           # A side compiled code never takes: every other lap
                           # leaves it, until the loop is given up.
                           "        if it % 2 == 1 { acc = acc + len([it]) }", ""])
        body = [f"    ci = {self.pick(['2.0 * y / n - 1.0', 'y', 'y * 0.5'])}",
                "    " + middle,
                f"      cr = {self.pick(['2.0 * x / n - 1.5', 'x', 'x - y'])}",
                f"      zr = {self.pick(['0.0', '0', 'cr'])}",
                f"      zi = {self.pick(['0.0', '0', 'ci'])}",
                "      t = 0.0",
                "      it = 0"] + inner + ([extra] if extra else []) + [
                "      }",
                f"      if it == {r.randrange(0, 30)} {{ count = count + 1 }}",
                f"      {self.pick(['acc = acc + it', 'acc = acc + zr', 'acc = acc - it % 3'])}",
                "    }",
                "  }"]
        size = r.randrange(3, 30)
        if r.random() < 0.5:
            lines = ["rnest = (n) => {", "  count = 0", "  acc = 0", "  " + outer] + body + ["  [count, acc]", "}",
                     f"try {{ print(rnest({size})) }} except {{ e: Exception => {{ print(\"error\", e) }} }}"]
        else:
            lines = ["try {", f"  n = {size}", "  count = 0", "  acc = 0", "  " + outer] + body + \
                    ["  print([count, acc])", "} except { e: Exception => { print(\"error\", e) } }"]
        return "\n".join(lines) + "\n"


def generate(seed):
    # Before the last line, which may end the program with an error.
    head, last = Gen(seed).program().rstrip("\n").rsplit("\n", 1)
    return head + "\n" + Nest(seed).program() + RangeNest(seed).program() + last + "\n"


# ---------------------------------------------------------------------------
# Running: a worker runs programs in its own process through the pipeline.

def _run_one(engine, src, path, jit, threshold, tco=False):
    out = io.StringIO()
    err = None
    p = engine.Pipeline()
    p.set_tco_enabled(tco)
    p.set_jit_threshold(threshold)
    p.set_jit_enabled(jit)
    p.set_source_path(path)
    with contextlib.redirect_stdout(out):
        try:
            p.execute(src)
        except BaseException as ex:  # noqa: BLE001 - the error is the result
            err = f"{type(ex).__name__}: {ex}"
    return {"out": out.getvalue(), "err": err}


# What each worker pass runs, by name: (run, JIT on, threshold). "warm"
# finds the cache files "cold" wrote; "user" runs at the default threshold
# with a cache of its own, as a user's first run does, and "user_warm" runs
# again from what that left (loops joined, extended and nested as a whole
# run leaves them).
PASSES = {"cold": [("off", False, 1), ("on", True, 1)], "warm": [("warm", True, 100)],
          "user": [("user", True, 100)], "user_warm": [("user_warm", True, 100)]}


def worker(mode):
    """Reads {"id", "src"} lines; answers one line each, with the runs of
    `mode` (PASSES)."""
    import ombrel._engine as engine
    tmp = tempfile.mkdtemp(prefix="jitdiff")
    for line in sys.stdin:
        job = json.loads(line)
        path = os.path.join(tmp, f"p{job['id']}.omb")
        with open(path, "w", encoding="utf-8") as f:
            f.write(job["src"])
        res = {"id": job["id"]}
        for name, jit, threshold in PASSES[mode]:
            sys.stderr.write(f"run {job['id']} {name}\n")
            sys.stderr.flush()
            # Tail calls as the runner makes them (its default) for even seeds.
            res[name] = _run_one(engine, job["src"], path, jit, threshold, tco=job["id"] % 2 == 0)
        sys.__stdout__.write(json.dumps(res) + "\n")
        sys.__stdout__.flush()
    shutil.rmtree(tmp, ignore_errors=True)


def _python():
    return sys.executable


def _worker_pass(mode, jobs, cache, timeout):
    """Runs `jobs` through one worker after another until all are answered;
    a job whose worker dies or hangs is answered with that."""
    results = {}
    todo = list(jobs)
    env = dict(os.environ, XDG_CACHE_HOME=cache, PYTHONDONTWRITEBYTECODE="1")
    while todo:
        proc = subprocess.Popen([_python(), os.path.abspath(__file__), "--worker", mode], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        data = "".join(json.dumps(j) + "\n" for j in todo)
        try:
            out, err = proc.communicate(data, timeout=timeout)
            hung = False
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            hung = True
        for line in out.splitlines():
            try:
                r = json.loads(line)
            except ValueError:
                continue
            results[r["id"]] = r
        todo = [j for j in todo if j["id"] not in results]
        if not todo:
            break
        running = [l for l in err.splitlines() if l.startswith("run ")]
        if not running:
            raise RuntimeError(f"worker failed before any program: {err[-2000:]}")
        _, jid, name = running[-1].split()
        jid = int(jid)
        what = "hung" if hung else f"died with status {proc.returncode}"
        tail = "\n".join(l for l in err.splitlines() if not l.startswith("run "))[-500:]
        results[jid] = {"id": jid, name: {"out": None, "err": f"worker {what} {tail}"}}
        todo = [j for j in todo if j["id"] not in results]
    return results


def check_batch(seeds, timeout=300):
    """The seeds whose program is not the same in all runs, with what each
    run gave: [(seed, src, {"off": .., "on": .., "warm": .., ...})]."""
    jobs = [{"id": s, "src": generate(s)} for s in seeds]
    cache = tempfile.mkdtemp(prefix="jitdiff_cache")
    user_cache = tempfile.mkdtemp(prefix="jitdiff_user")
    try:
        passes = [_worker_pass("cold", jobs, cache, timeout), _worker_pass("warm", jobs, cache, timeout),
                  _worker_pass("user", jobs, user_cache, timeout), _worker_pass("user_warm", jobs, user_cache, timeout)]
    finally:
        shutil.rmtree(cache, ignore_errors=True)
        shutil.rmtree(user_cache, ignore_errors=True)
    names = [name for mode in PASSES.values() for name, _, _ in mode]
    bad = []
    for j in jobs:
        runs = {}
        for p in passes:
            runs.update(p.get(j["id"], {}))
        runs.pop("id", None)
        got = {k: runs.get(k) for k in names}
        # A program the interpreter itself cannot finish in time (integers
        # squared lap after lap) says nothing of the JIT.
        if ((got["off"] or {}).get("err") or "").startswith("worker hung"):
            continue
        if any(got[k] != got["off"] for k in names):
            bad.append((j["id"], j["src"], got))
    return bad


def describe(seed, src, got):
    lines = [f"--- seed {seed} differs", src.rstrip()]
    for k, v in got.items():
        lines.append(f"  {k}: {json.dumps(v)[:600]}")
    return "\n".join(lines)


def open_ended(seconds, jobs, start, batch):
    from concurrent.futures import ThreadPoolExecutor, FIRST_COMPLETED, wait
    deadline = time.monotonic() + seconds
    next_seed = start
    ran = 0
    diverged = []
    pending = set()
    with ThreadPoolExecutor(jobs) as pool:
        while True:
            while len(pending) < jobs and time.monotonic() < deadline:
                seeds = list(range(next_seed, next_seed + batch))
                next_seed += batch
                f = pool.submit(check_batch, seeds)
                f.seeds = seeds
                pending.add(f)
            if not pending:
                break
            done, pending = wait(pending, return_when=FIRST_COMPLETED)
            for f in done:
                bad = f.result()
                ran += len(f.seeds)
                for b in bad:
                    diverged.append(b[0])
                    print(describe(*b), flush=True)
            print(f"[jit_diff] {ran} programs, {len(diverged)} divergences, next seed {next_seed}", flush=True)
    print(f"[jit_diff] done: {ran} programs from seed {start}, divergences: {diverged}", flush=True)
    return 1 if diverged else 0


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", choices=list(PASSES))
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--start", type=int, default=None)
    ap.add_argument("--batch", type=int, default=200)
    ap.add_argument("--seeds", type=int, nargs="*")
    ap.add_argument("--show", type=int)
    a = ap.parse_args(argv)
    if a.worker:
        worker(a.worker)
        return 0
    if a.show is not None:
        sys.stdout.write(generate(a.show))
        return 0
    if a.seeds:
        bad = check_batch(a.seeds)
        for b in bad:
            print(describe(*b))
        print(f"[jit_diff] {len(a.seeds)} programs, {len(bad)} divergences")
        return 1 if bad else 0
    start = a.start if a.start is not None else random.randrange(1 << 40)
    return open_ended(a.seconds, max(1, a.jobs), start, a.batch)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
