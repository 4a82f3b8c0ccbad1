"""Hot function objects on the VM: counted, recorded over one outermost
call, compiled, and then called without a frame when the arguments fit the
trace; everything else interpreted. The "[JIT]" lines show each step under
the trace flag, and only then."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# Calls the function object `f` (a constant of the caller) `n` times with
# (i, k), and with (i, late) from i = 6 on, and sums the results; a while
# loop the JIT leaves interpreted (it loads a Python object).
SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {here!r})
    from vm_asm import E, asm
    body, nargs, k, late, n, trace = {body!r}, {nargs}, {k!r}, {late!r}, {n}, {trace}
    f = E.VMFunction(asm(body, consts=(1, 2, 0.5), names=("a",), varnames=("a", "b", "c"), nargs=nargs,
                         name="f"))
    main = asm('''
        LoadConst 1
        StoreLocal 0
        LoadConst 1
        StoreLocal 1
    top:
        LoadLocal 0
        LoadConst 2
        Lt
        JumpIfFalse @done
        LoadConst 0
        LoadLocal 0
        LoadLocal 0
        LoadConst 5
        Lt
        JumpIfFalse @late
        LoadConst 3
        Jump @call
    late:
        LoadConst 6
    call:
        Call 2
        LoadLocal 1
        Add
        StoreLocal 1
        LoadLocal 0
        LoadConst 4
        Add
        StoreLocal 0
        Jump @top
    done:
        LoadLocal 1
        Return
    ''', consts=(f, 0, n, k, 1, 6, late), varnames=("i", "s"))
    vm = E.VM()
    if {jit}:
        vm.enable_jit_with_threshold(3)
    vm.set_trace(trace)
    print(repr(vm.execute(main)))
""")


def run(body, k, n=10, jit=True, trace=True, nargs=2, late=None):
    late = k if late is None else late
    src = SCRIPT.format(here=HERE, body=body, nargs=nargs, k=k, late=late, n=n, jit=jit, trace=trace)
    with tempfile.TemporaryDirectory() as cache:
        proc = subprocess.run([sys.executable, "-c", src], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, XDG_CACHE_HOME=cache))
    jit_lines = [l for l in proc.stderr.splitlines() if l.startswith("[JIT]")]
    return proc.stdout.strip(), jit_lines, proc.stderr


ADD = "LoadLocal 0\nLoadLocal 1\nAdd\nReturn"


class FunctionTraceTest(unittest.TestCase):
    def test_hot_function_compiles_and_runs_without_a_frame(self):
        out, lines, err = run(ADD, 7)
        self.assertEqual(out, repr(sum(i + 7 for i in range(10))), err)
        self.assertIn("[JIT] Function 'f' became hot", "\n".join(lines))
        self.assertTrue(any(l.startswith("[JIT] Started tracing function 'f' (params: 2) [top-level]") for l in lines))
        self.assertTrue(any(l.startswith("[JIT] Function compiled successfully") for l in lines), lines)
        called = [l for l in lines if l.startswith("[JIT] Called compiled function")]
        self.assertEqual(len(called), 10 - 3)  # the third call is recorded, the rest run compiled
        self.assertIn("result_raw = 0x", called[0])

    def test_results_equal_the_interpreter(self):
        cases = {
            "float argument where an int was recorded": (ADD, 0.5),
            "true division": ("LoadLocal 0\nLoadLocal 1\nDiv\nReturn", 4),
            "comparison gives a boolean": ("LoadLocal 0\nLoadLocal 1\nLt\nReturn", 5),
            "overflow past small integers": ("LoadLocal 0\nLoadLocal 1\nMul\nReturn", 2**45),
            "zero divisor raises": ("LoadLocal 1\nLoadLocal 0\nFloorDiv\nReturn", 3),
            "branch on the argument": ("LoadLocal 0\nLoadConst 1\nLt\nJumpIfFalse 6\nLoadConst 2\nReturn\n"
                                       "LoadLocal 0\nLoadLocal 1\nSub\nReturn", 3),
        }
        for name, (body, k) in cases.items():
            with self.subTest(name):
                off = run(body, k, jit=False)[0]
                on, lines, err = run(body, k)
                self.assertEqual(on, off, err)

    def test_arguments_of_another_kind_are_interpreted(self):
        # Recorded with ints; from the sixth call on the second is a float,
        # a big integer or a string: the compiled code is not entered.
        for late in (1.5, 2**80, "x"):
            with self.subTest(late=late):
                body = ADD if late != "x" else "LoadLocal 0\nReturn"
                out, lines, err = run(body, 2, late=late)
                self.assertEqual(out, run(body, 2, late=late, jit=False)[0], err)
                called = [l for l in lines if "Called compiled function" in l]
                self.assertEqual(len(called), 3 if late != "x" else 7, lines)  # calls 4 to 6 only

    def test_traces_with_fallbacks_and_silence_without_the_flag(self):
        # A container; a store to the scope (it would be lost without a frame).
        for body in ("LoadLocal 0\nLoadLocal 1\nBuildList 2\nPopTop\nLoadLocal 0\nReturn",
                     "LoadLocal 0\nDupTop\nStoreScope 0\nReturn"):
            with self.subTest(body):
                out, lines, err = run(body, 1)
                self.assertIn("[JIT] Function trace not compilable", lines, err)
                self.assertFalse(any("Called compiled" in l for l in lines))
        out, lines, err = run(ADD, 7, trace=False)
        self.assertEqual(lines, [])
        self.assertEqual(out, repr(sum(i + 7 for i in range(10))), err)


if __name__ == "__main__":
    unittest.main()
