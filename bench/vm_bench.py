"""The bytecode VM against CPython on the same algorithms and sizes.

Each program is written twice: as VM code (assembled from mnemonics, the
bytecode the compilers emit for it) and as Python. Prints the median of 3
runs of each and the ratio VM / CPython (goal: at most 0.67).

    ./dev python bench/vm_bench.py
"""
import dis
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from vm_asm import E, asm  # noqa: E402


def median_times(a, b, repeat=3):
    """Medians of `repeat` timings of each, the two taken in turn so that a
    busy machine slows both alike."""
    ta, tb = [], []
    for _ in range(repeat):
        for fn, out in ((a, ta), (b, tb)):
            t = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t)
    return statistics.median(ta), statistics.median(tb)


# --- recursive calls: fib(25) ------------------------------------------------------
FIB = E.CodeObject(asm("""
    LoadLocal 0
    LoadConst 0
    Lt
    JumpIfFalse @rec
    LoadLocal 0
    Return
  rec:
    LoadScope 0
    LoadLocal 0
    LoadConst 1
    Sub
    Call 1
    LoadScope 0
    LoadLocal 0
    LoadConst 0
    Sub
    Call 1
    Add
    Return
""").bytecode, (2, 1), ("fib",), 1, ("n",), {"n": 0}, 1, (), "fib", (), -1)
FIB_MAIN = asm("LoadConst 0\nMakeFunction 1\nLoadConst 1\nCall 1\nReturn", consts=(FIB, 25), names=("fib",))


def py_fib(n):
    return n if n < 2 else py_fib(n - 1) + py_fib(n - 2)


# --- integer loop: sum of i * i % 7 over range(2_000_000) ----------------------------
INT_LOOP = asm("""
    LoadConst 0
    StoreLocal 0        # i
    LoadConst 1
    StoreLocal 1        # stop
    LoadConst 0
    StoreLocal 2        # total
    PushBlock 3
  head:
    ForRangeInt 0x0001000c
    LoadLocal 2
    LoadLocal 0
    LoadLocal 0
    Mul
    LoadConst 2
    Mod
    Add
    StoreLocal 2
    ForRangeStep 0x00010007
    Nop
    Nop
    Nop
    PopBlock 0
    LoadLocal 2
    Return
""", consts=(0, 2_000_000, 7), varnames=("i", "stop", "total"))


def py_int_loop():
    total = 0
    for i in range(2_000_000):
        total = total + i * i % 7
    return total


# --- float arithmetic: a damped oscillator, 1_000_000 steps --------------------------
FLOAT_LOOP = asm("""
    LoadConst 0
    StoreLocal 0        # i
    LoadConst 1
    StoreLocal 1        # stop
    LoadConst 2
    StoreLocal 2        # x
    LoadConst 3
    StoreLocal 3        # v
    PushBlock 4
  head:
    ForRangeInt 0x00010012
    LoadLocal 3
    LoadLocal 2
    LoadConst 4
    Mul
    Sub
    LoadLocal 3
    LoadConst 5
    Mul
    Sub
    StoreLocal 3
    LoadLocal 2
    LoadLocal 3
    LoadConst 4
    Mul
    Add
    StoreLocal 2
    ForRangeStep 0x00010009
    Nop
    PopBlock 0
    LoadLocal 2
    Return
""", consts=(0, 1_000_000, 1.0, 0.0, 0.001, 0.0001), varnames=("i", "stop", "x", "v"))


def py_float_loop():
    x, v = 1.0, 0.0
    for _ in range(1_000_000):
        v = v - x * 0.001 - v * 0.0001
        x = x + v * 0.001
    return x


# --- string building and dicts: 200_000 f-string keys into a dict ------------------
STRINGS = asm("""
    BuildDict 0
    StoreLocal 3        # d
    LoadConst 0
    StoreLocal 0        # i
    LoadConst 1
    StoreLocal 1        # stop
    PushBlock 4
  head:
    ForRangeInt 0x0001000d
    LoadLocal 3
    LoadConst 2
    LoadLocal 0
    FormatValue 0
    BuildString 2
    LoadLocal 0
    SetItem
    ForRangeStep 0x00010007
    Nop
    Nop
    Nop
    Nop
    PopBlock 0
    LoadLocal 3
    Return
""", consts=(0, 200_000, "key"), varnames=("i", "stop", "x", "d"))


def py_strings():
    d = {}
    for i in range(200_000):
        d[f"key{i}"] = i
    return d


# --- match statements: classify 500_000 integers with literal and or-patterns --------
PATTERNS = [{"t": "l", "v": 0}, {"t": "o", "p": [{"t": "l", "v": 1}, {"t": "l", "v": 2}]}, {"t": "w"}]
MATCH = asm("""
    LoadConst 0
    StoreLocal 0        # i
    LoadConst 1
    StoreLocal 1        # stop
    LoadConst 0
    StoreLocal 2        # total
    PushBlock 3
  head:
    ForRangeInt 0x00010016
    LoadLocal 0
    LoadConst 2
    Mod
    DupTop
    MatchPatternVM 0
    JumpIfNone @one
    PopTop
    LoadConst 3
    Jump @add
  one:
    DupTop
    MatchPatternVM 1
    JumpIfNone @other
    PopTop
    LoadConst 4
    Jump @add
  other:
    PopTop
    LoadConst 5
  add:
    LoadLocal 2
    Add
    StoreLocal 2
    ForRangeStep 0x00010007
    PopBlock 0
    LoadLocal 2
    Return
""", consts=(0, 500_000, 4, 1, 10, 100), varnames=("i", "stop", "total"), patterns=PATTERNS)


def py_match():
    total = 0
    for i in range(500_000):
        match i % 4:
            case 0:
                total = 1 + total
            case 1 | 2:
                total = 10 + total
            case _:
                total = 100 + total
    return total


# --- ND recursion: fib(25) through `~~` with memoisation off, each recur call a VM frame ----
ND_PIPELINE = E.Pipeline()
ND_PIPELINE.set_nd_memoize(False)
ND_FIB = "fib = (n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n~~(25, fib)"


def py_nd_fib(n):
    def body(n, recur):
        return n if n < 2 else recur(n - 1) + recur(n - 2)

    def recur(value):
        return body(value, recur)
    return body(n, recur)


PROGRAMS = [
    ("recursive calls (fib 25)", lambda vm: vm.execute(FIB_MAIN), lambda: py_fib(25)),
    ("integer loop", lambda vm: vm.execute(INT_LOOP), py_int_loop),
    ("float arithmetic", lambda vm: vm.execute(FLOAT_LOOP), py_float_loop),
    ("string building and dicts", lambda vm: vm.execute(STRINGS), py_strings),
    ("match statements", lambda vm: vm.execute(MATCH), py_match),
    ("ND recursion (fib 25, no memo)", lambda vm: ND_PIPELINE.execute(ND_FIB), lambda: py_nd_fib(25)),
]


def per_bytecode_add():
    """benchmark_add beside the same loop as a Python while loop."""
    def f(n):
        i = 0
        total = 0
        while i < n:
            total = total + i
            i = i + 1
        return total
    names = [ins.opname for ins in dis.get_instructions(f)]
    head = names.index("COMPARE_OP") - 1
    per_iter = len(names[head:names.index("JUMP_BACKWARD")])  # the loop body once, its test once
    n = 10**7
    vm = E.VM()
    vm_t, py_t = median_times(lambda: vm.benchmark_add(n), lambda: f(n))
    return vm_t / (13 * n) * 1e9, py_t / (per_iter * n) * 1e9


def main():
    vm = E.VM()
    print(f"{'program':32} {'VM s':>8} {'CPython s':>10} {'ratio':>6}")
    for name, run_vm, run_py in PROGRAMS:
        assert run_vm(vm) == run_py(), name
        vt, pt = median_times(lambda: run_vm(vm), run_py)
        print(f"{name:32} {vt:8.4f} {pt:10.4f} {vt / pt:6.2f}")
    vm_ns, py_ns = per_bytecode_add()
    print(f"benchmark_add: {vm_ns:.2f} ns per VM instruction, CPython {py_ns:.2f} ns per bytecode, "
          f"ratio {vm_ns / py_ns:.2f}")


if __name__ == "__main__":
    main()
