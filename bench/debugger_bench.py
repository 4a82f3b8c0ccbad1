"""What the debugger costs a running program, against CPython's price for the same.

A loop of 10^6 iterations of arithmetic and a function call, written in Ombrel
and in Python, timed at module level and inside a function:
  - through the package's VMExecutor, plain, under a started DebugSession with no
    breakpoint, and with one breakpoint on a line never reached (goal: at most 1.3x plain);
  - the Python program plain and under sys.settrace with a line tracer that looks each
    line up in a breakpoint table, as a pdb-style debugger does while a breakpoint is set;
  - step into, pause to pause, through DebugSession (event, command, resume), beside
    bdb.Bdb stepping the Python program.
Prints the median of 3 runs of each.

    ./dev python bench/debugger_bench.py
"""
import bdb
import statistics
import sys
import time

from ombrel import Ombrel
from ombrel._engine import DebugSession
from ombrel.vm.executor import VMExecutor

N = 1_000_000

OMBREL_MODULE = f"""f = (x) => {{
    x * 2 + 1
}}
g = (x) => {{
    x - 1
}}
total = 0
i = 0
while i < {N} {{
    total = total + f(i) % 7
    i = i + 1
}}
if total < 0 {{
    total = 0
}}
total
"""
NEVER_REACHED = 5  # the body of g, never called

OMBREL_FUNCTION = f"""f = (x) => {{
    x * 2 + 1
}}
g = (x) => {{
    x - 1
}}
main = () => {{
    total = 0
    i = 0
    while i < {N} {{
        total = total + f(i) % 7
        i = i + 1
    }}
    if total < 0 {{
        total = 0
    }}
    return total
}}
main()
"""
NEVER_REACHED_IN_FUNCTION = 5

PYTHON_MODULE = f"""def f(x):
    return x * 2 + 1
total = 0
i = 0
while i < {N}:
    total = total + f(i) % 7
    i = i + 1
if total < 0:
    total = 0
"""

PYTHON_FUNCTION = f"""def f(x):
    return x * 2 + 1
def main():
    total = 0
    i = 0
    while i < {N}:
        total = total + f(i) % 7
        i = i + 1
    if total < 0:
        total = 0
    return total
main()
"""


def median(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def plain(source):
    o = Ombrel()
    o.parse(source)
    return lambda: VMExecutor(o.registry, o.context).execute(o.code)


def under_session(source, lines=()):
    def run():
        s = DebugSession(source)
        for line in lines:
            s.add_breakpoint(line)
        s.start(Ombrel())
        event = s.wait_for_event(600)
        assert event and event[0] == "finished", event
    return run


def python_plain(source):
    code = compile(source, "<bench>", "exec")
    return lambda: exec(code, {})


def python_traced(source):
    code = compile(source, "<bench>", "exec")
    breakpoints = {("<bench>", 9)}  # a line never reached

    def tracer(frame, event, arg):
        if event == "line" and (frame.f_code.co_filename, frame.f_lineno) in breakpoints:
            pass
        return tracer

    def run():
        sys.settrace(tracer)
        try:
            exec(code, {})
        finally:
            sys.settrace(None)
    return run


STEPS = 2000


def ombrel_steps():
    s = DebugSession(OMBREL_MODULE)
    s.add_breakpoint(10)  # the loop body
    s.start(Ombrel())
    s.wait_for_event(60)
    t = time.perf_counter()
    for _ in range(STEPS):
        s.send_command("s")
        event = s.wait_for_event(60)
        assert event[0] == "paused"
    elapsed = time.perf_counter() - t
    del s  # the rest runs on without stops
    return STEPS / elapsed


class Stepper(bdb.Bdb):
    def __init__(self):
        super().__init__()
        self.count = 0

    def user_line(self, frame):
        self.count += 1
        if self.count >= STEPS:
            self.set_continue()
        else:
            self.set_step()


def python_steps():
    stepper = Stepper()
    code = compile(PYTHON_MODULE, "<bench>", "exec")
    t = time.perf_counter()
    stepper.run(code, {})
    return STEPS / (time.perf_counter() - t)  # includes the unstepped rest, so a lower bound


def main():
    for where, omb, py, never in (("module level", OMBREL_MODULE, PYTHON_MODULE, NEVER_REACHED),
                                  ("in a function", OMBREL_FUNCTION, PYTHON_FUNCTION, NEVER_REACHED_IN_FUNCTION)):
        base = median(plain(omb))
        session = median(under_session(omb))
        one_bp = median(under_session(omb, [never]))
        py_base = median(python_plain(py))
        py_traced = median(python_traced(py))
        print(f"{where}: Ombrel plain {base:.3f}s, DebugSession no breakpoint {session:.3f}s "
              f"({session / base:.2f}x), one breakpoint never reached {one_bp:.3f}s ({one_bp / base:.2f}x)")
        print(f"{where}: CPython plain {py_base:.3f}s, settrace with a breakpoint table {py_traced:.3f}s "
              f"({py_traced / py_base:.2f}x)")
    print(f"step into, pause to pause: DebugSession {ombrel_steps():.0f} steps/s; "
          f"bdb.Bdb at least {python_steps():.0f} steps/s")


if __name__ == "__main__":
    main()
