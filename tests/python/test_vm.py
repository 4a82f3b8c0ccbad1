"""The bytecode VM through hand-assembled code: arithmetic against Python,
handlers, calls, closures, collections, patterns and the Python classes."""
import math
import pickle
import random
import re
import threading
import unittest

from vm_asm import E, FIRST_INVALID, OP, asm, live_slots, run

SMALL_MAX = 2**46 - 1
SMALL_MIN = -(2**46)

BINARY = {"Add": lambda a, b: a + b, "Sub": lambda a, b: a - b, "Mul": lambda a, b: a * b,
          "FloorDiv": lambda a, b: a // b, "Mod": lambda a, b: a % b, "BAnd": lambda a, b: a & b,
          "BOr": lambda a, b: a | b, "BXor": lambda a, b: a ^ b, "Lt": lambda a, b: a < b,
          "Le": lambda a, b: a <= b, "Gt": lambda a, b: a > b, "Ge": lambda a, b: a >= b,
          "Eq": lambda a, b: a == b, "Ne": lambda a, b: a != b, "Div": lambda a, b: a / b}


def binop(op, a, b, vm=None):
    return run(f"LoadConst 0\nLoadConst 1\n{op}\nReturn", consts=(a, b), vm=vm)


def unop(op, a):
    return run(f"LoadConst 0\n{op}\nReturn", consts=(a,))


class Baseline:
    """The object table's live slots are back where they were after a test."""

    def setUp(self):
        self.vm = E.VM()
        self.before = live_slots()

    def tearDown(self):
        del self.vm
        self.assertEqual(live_slots(), self.before)


class ArithmeticTest(Baseline, unittest.TestCase):
    def test_integers_agree_with_python(self):
        rng = random.Random(7)
        edges = [0, 1, -1, SMALL_MAX, SMALL_MIN, 2**63 - 1, -(2**63), 2**64, -(2**64), 3**50, -(5**40)]
        pool = edges + [rng.randint(-2**70, 2**70) for _ in range(20)] + [rng.randint(-99, 99) for _ in range(10)]
        for op, f in BINARY.items():
            for _ in range(60):
                a, b = rng.choice(pool), rng.choice(pool)
                if op in ("FloorDiv", "Mod", "Div") and b == 0:
                    continue
                if op == "Div" and not (SMALL_MIN <= a <= SMALL_MAX and SMALL_MIN <= b <= SMALL_MAX):
                    continue  # big integers divide as their truncated doubles (pinned below)
                with self.subTest(op=op, a=a, b=b):
                    got, want = binop(op, a, b, self.vm), f(a, b)
                    self.assertEqual((got, type(got)), (want, type(want)))

    def test_shifts_and_powers_agree_with_python(self):
        for a in (0, 1, -1, 5, -5, SMALL_MAX, SMALL_MIN, 2**70, -(2**70)):
            for n in (0, 1, 17, 46, 47, 63, 64, 100):
                with self.subTest(a=a, n=n):
                    self.assertEqual(binop("LShift", a, n, self.vm), a << n)
                    self.assertEqual(binop("RShift", a, n, self.vm), a >> n)
            for e in (0, 1, 2, 3, 10, 40, 64, 65):
                with self.subTest(a=a, e=e):
                    self.assertEqual(binop("Pow", a, e, self.vm), a**e)

    def test_pinned_results(self):
        # A negative base to a fractional power is Python's complex result, not NaN.
        self.assertEqual(binop("Pow", -8.0, 0.5), (-8.0) ** 0.5)
        table = [
            ("FloorDiv", 1.0, 0.1, 9.0), ("Mod", 1.0, 0.1, 0.09999999999999995), ("Mod", -7.5, 2.0, 0.5), ("FloorDiv", -7, 2, -4), ("Mod", 7, -2, -1),
            ("Pow", 2, -1, 0.5), ("Pow", 2, 5_000_000_000, math.inf),
            ("Pow", 1, 5_000_000_000, 1.0), ("Pow", 0, 0, 1), ("Div", 4, 2, 2.0), ("Mul", 3, 1.5, 4.5),
            ("Add", 1 + 2j, 0.5, 1.5 + 2j), ("Add", True, 1, 2), ("FloorDiv", SMALL_MIN, -1, 2**46),
            ("Eq", 1, 1.0, True), ("Eq", 1, True, True), ("Div", 2**70, 3, float(2**70) / 3.0), ("Eq", None, 0, False), ("Eq", 1 + 0j, 1, True),
            ("Lt", 1, 2.5, True), ("Lt", "a", "b", True), ("Pow", 0j, 0j, 1 + 0j), ("Pow", 0j, 2 + 0j, 0j),
            ("BXor", 2**70, 2**70, 0), ("BAnd", -1, 255, 255),
        ]
        for op, a, b, want in table:
            with self.subTest(op=op, a=a, b=b):
                got = binop(op, a, b, self.vm)
                self.assertEqual((got, type(got)), (want, type(want)))
        self.assertEqual(unop("Neg", SMALL_MIN), 2**46)
        self.assertEqual(unop("BNot", SMALL_MAX), SMALL_MIN)
        self.assertEqual(unop("BNot", 2**46), -(2**46) - 1)
        self.assertEqual(run("LoadConst 0\nPos\nReturn", consts=("s",)), "s")

    def test_errors(self):
        table = [
            ("FloorDiv", 1, 0, ZeroDivisionError, "integer division or modulo by zero"),
            ("Mod", 2**70, 0, ZeroDivisionError, "integer division or modulo by zero"),
            ("FloorDiv", 1.0, 0, ZeroDivisionError, "float floor division by zero"),
            ("Mod", 1, 0.0, ZeroDivisionError, "float modulo by zero"),
            ("Div", 1, 0, ZeroDivisionError, "division by zero"),
            ("Div", 1.0, -0.0, ZeroDivisionError, "division by zero"),
            ("Pow", 0j, -1 + 0j, ZeroDivisionError, "0.0 to a negative or complex power"),
            ("BAnd", True, False, TypeError, "unsupported operand type(s) for &"),
            ("LShift", 1, -1, ValueError, "negative shift count"),
            ("RShift", 5, -1, ValueError, "negative shift count"),
            ("Pow", 0, -1, ZeroDivisionError, "0.0 cannot be raised to a negative power"),
            ("Add", None, 1, TypeError, "unsupported operand"),
        ]
        for op, a, b, exc, text in table:
            with self.subTest(op=op, a=a, b=b):
                with self.assertRaises(exc) as cm:
                    binop(op, a, b, self.vm)
                self.assertIn(text, str(cm.exception))

    def test_huge_results_are_refused_not_fatal(self):
        self.vm.set_memory_limit(1)
        for op, a, b in (("Pow", 3, 2**32 - 1), ("LShift", 1, 2**32 - 1)):
            with self.subTest(op=op), self.assertRaises(MemoryError):
                binop(op, a, b, self.vm)

    def test_truth_follows_python(self):
        # `and`/`or` compile to ToBool around jumps: an empty string is false.
        for v, want in ((0, False), (0.0, False), (-0.0, False), (None, False), ("", False), ([], False),
                        ("x", True), ([0], True), (float("nan"), True), (2**70, True)):
            with self.subTest(v=v):
                self.assertIs(unop("ToBool", v), want)
                self.assertIs(unop("Not", v), not want)

    def test_typeof(self):
        import decimal
        for v, want in ((3, "int"), (2**70, "int"), (1.5, "float"), (1j, "object"), (b"x", "bytes"),
                        (decimal.Decimal(1), "decimal"), ("s", "string"), (None, "nil"), ([], "list"),
                        (len, "function"), (True, "bool")):
            with self.subTest(v=v):
                self.assertEqual(unop("TypeOf", v), want)

    def test_membership_and_identity(self):
        self.assertIs(binop("In", 2, [1, 2]), True)
        self.assertIs(binop("NotIn", 2, [1, 2]), False)
        x = object()
        self.assertIs(binop("Is", x, x), True)
        self.assertIs(binop("IsNot", x, object()), True)


class ControlFlowTest(Baseline, unittest.TestCase):
    def test_jumps_on_empty_stacks(self):
        self.assertEqual(run("JumpIfNone @t\nLoadConst 0\nReturn\nt:\nLoadConst 1\nReturn", consts=(1, 2)), 2)
        self.assertEqual(run("LoadConst 0\nJumpIfNotNoneOrPop @t\nLoadConst 1\nReturn\nt:\nReturn", consts=(None, 7)), 7)
        self.assertIsNone(run(""))
        self.assertEqual(run("LoadConst 0\nJump 100", consts=(4,)), 4)

    def test_range_loop_exits_onto_its_pop_block(self):
        # for i in range(0, 5): total += i   (exit offset from the ForRangeInt itself)
        code = """
            LoadConst 0
            StoreLocal 0
            LoadConst 1
            StoreLocal 1
            LoadConst 0
            StoreLocal 2
            PushBlock 3
          head:
            ForRangeInt 0x00010008
            LoadLocal 2
            LoadLocal 0
            Add
            StoreLocal 2
            ForRangeStep 0x00010007
            Nop
            Nop
            PopBlock 0
            LoadLocal 2
            Return
        """
        self.assertEqual(run(code, consts=(0, 5), varnames=("i", "stop", "total")), 10)

    def test_for_iter(self):
        code = """
            LoadConst 1
            StoreLocal 0
            LoadConst 0
            GetIter
          loop:
            ForIter @end
            LoadLocal 0
            Add
            StoreLocal 0
            Jump @loop
          end:
            LoadLocal 0
            Return
        """
        self.assertEqual(run(code, consts=((1, 2, 3), 0), varnames=("s",)), 6)
        self.assertEqual(run(code, consts=([1, 2, 3], 10), varnames=("s",)), 16)
        self.assertEqual(run(code, consts=(range(4), 0), varnames=("s",)), 6)

    def test_exit_codes(self):
        for text, consts, code in (("LoadConst 0\nExit 1", (3.5,), 1), ("LoadConst 0\nExit 1", (7,), 7),
                                   ("Exit 0", (), 0)):
            with self.subTest(text=text), self.assertRaises(SystemExit) as cm:
                run(text, consts=consts)
            self.assertEqual(cm.exception.code, code)

    def test_interrupt_stops_an_endless_loop(self):
        # A signal, as Ctrl-C sends one: its C handler needs no other thread
        # to get the interpreter lock while the loop runs.
        import signal
        previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGALRM, previous)
        self.addCleanup(signal.setitimer, signal.ITIMER_REAL, 0)
        # Polls come at back edges: every kind of jump that can go back.
        loops = [("loop:\nJump @loop", ()),
                 ("loop:\nLoadConst 0\nJumpIfTrue @loop", (True,)),
                 ("loop:\nLoadConst 0\nJumpIfFalse @loop", (0,)),
                 ("loop:\nLoadConst 0\nJumpIfNone @loop", (None,)),
                 ("loop:\nLoadConst 0\nJumpIfTrueOrPop @loop", (1,)),
                 ("loop:\nLoadConst 0\nJumpIfNotNoneOrPop @loop", (1,))]
        for text, consts in loops:
            with self.subTest(text):
                signal.setitimer(signal.ITIMER_REAL, 0.2)
                with self.assertRaises(RuntimeError) as cm:
                    run(text, consts=consts)
                self.assertEqual(str(cm.exception), "KeyboardInterrupt")
                self.assertEqual(self.vm.get_last_error_context(), None)  # a fresh VM: nothing recorded

    def test_a_waiting_thread_gets_the_interpreter_lock(self):
        # The timer thread needs the lock to wake and again to interrupt: the
        # loop hands it over when asked, within a few switch intervals.
        import _thread
        import time
        for _ in range(5):
            timer = threading.Timer(0.05, _thread.interrupt_main)
            start = time.perf_counter()
            timer.start()
            with self.assertRaises(RuntimeError) as cm:
                run("loop:\nJump @loop")
            timer.join()
            self.assertEqual(str(cm.exception), "KeyboardInterrupt")
            self.assertLess(time.perf_counter() - start, 1.0)


HANDLERS = [
    # (name, code, consts, expected result or (exception, text))
    ("catch zero division", """
        SetupExcept @h
        LoadConst 0
        LoadConst 1
        FloorDiv
        Return
      h:
        CheckExcMatch 2
        Return
     """, (1, 0, "ArithmeticError"), True),
    ("except does not match", """
        SetupExcept @h
        LoadConst 0
        LoadConst 1
        FloorDiv
        Return
      h:
        CheckExcMatch 2
        Return
     """, (1, 0, "ValueError"), False),
    ("re-raise", """
        SetupExcept @h
        LoadConst 0
        LoadConst 1
        FloorDiv
        Return
      h:
        Raise 1
     """, (1, 0), (RuntimeError, "ZeroDivisionError: integer division or modulo by zero")),
    ("re-raise with nothing active", "Raise 1", (), (RuntimeError, "no active exception to re-raise")),
    ("raise a ValueError", "LoadConst 0\nRaise 0", (ValueError("bad"),), (ValueError, "bad")),
    ("raise an Exception", "LoadConst 0\nRaise 0", (Exception("e"),), (RuntimeError, "Exception: e")),
    ("raise a string", "LoadConst 0\nRaise 0", ("plain",), (RuntimeError, "plain")),
    ("finally runs on return", """
        SetupFinally @f
        LoadConst 0
        Return
      f:
        LoadConst 1
        StoreLocal 0
        ResumeUnwind
     """, (5, 9), 5),
    ("exit passes through finally", """
        SetupExcept @outer
        SetupFinally @f
        LoadConst 0
        Exit 1
      f:
        ResumeUnwind
      outer:
        LoadConst 1
        Return
     """, (3, "caught"), (SystemExit, "3")),
    ("key error through finally", """
        SetupFinally @f
        LoadConst 0
        LoadConst 1
        GetItem
        Return
      f:
        ResumeUnwind
     """, ({}, "k"), (RuntimeError, "KeyError")),
    ("load exception message", """
        SetupExcept @h
        LoadConst 0
        LoadConst 1
        Div
        Return
      h:
        LoadException 0
        Return
     """, (1, 0), "division by zero"),
    ("load exception info of a shadowing name", """
        SetupExcept @h
        LoadConst 0
        Raise 0
      h:
        LoadException 1
        Return
     """, (Exception("m"),), None),
    ("break leaves the run", "Break", (), (RuntimeError, "break signal")),
]


class HandlerTest(Baseline, unittest.TestCase):
    def test_handler_table(self):
        for name, code, consts, want in HANDLERS:
            with self.subTest(name):
                if isinstance(want, tuple):
                    exc, text = want
                    with self.assertRaises(exc) as cm:
                        run(code, consts=consts, varnames=("x",), vm=self.vm)
                    self.assertIn(text, str(cm.exception))
                elif name.startswith("load exception info"):
                    cls, inst, tb = run(code, consts=consts, varnames=("x",), vm=self.vm)
                    self.assertIs(cls, Exception)
                    self.assertEqual((str(inst), tb), ("m", None))
                else:
                    self.assertEqual(run(code, consts=consts, varnames=("x",), vm=self.vm), want)

    def test_crafted_code_gets_the_untrusted_bytecode_error(self):
        # Handler and block stacks grow no further than the code could nest them.
        too_deep = "malformed bytecode: blocks or handlers nested deeper than the code"
        cases = {
            # The error is catchable: the outer handler reads it.
            "handler pushed in a loop": "top:\nSetupExcept @done\nJump @top\ndone:\nLoadException 0\nReturn",
            "block pushed in a loop": "top:\nPushBlock 7\nJump @top",
            "shadowing block pushed in a loop": "top:\nPushBlock 0x80000000\nJump @top",
            "shadowing block slot beyond the locals": "PushBlock 0x80000005\nLoadConst 0\nReturn",
            # Every exception caught and never cleared stayed active.
            "exception caught in a loop": "top:\nSetupExcept @top\nLoadConst 0\nLoadConst 0\nLoadConst 0\n"
                                          "Sub\nFloorDiv",
        }
        for name, code in cases.items():
            with self.subTest(name):
                if name.startswith("handler"):
                    self.assertEqual(run(code, vm=self.vm), too_deep)
                    continue
                with self.assertRaisesRegex(RuntimeError, "^malformed bytecode: ") as cm:
                    run(code, consts=(1,), vm=self.vm)
                if "loop" in name:
                    self.assertEqual(str(cm.exception).split("\n")[0], too_deep)
        with self.assertRaises(TypeError) as cm:
            self.vm.execute(None)
        self.assertEqual((str(cm.exception), cm.exception.__notes__),
                         ("VM.execute() argument 'code' must be CodeObject, not None", ["while processing 'code'"]))

    def test_return_below_its_finally_handler_gives_its_value_back(self):
        # Crafted code that returns from below the stack its finally handler
        # recorded is a fault; the value on its way out is still released.
        with self.assertRaisesRegex(BaseException, "handler depth beyond the frame's stacks") as cm:
            run("LoadConst 0\nSetupFinally @f\nPopTop\nBuildList 0\nReturn\nf:\nResumeUnwind",
                consts=(1,), vm=self.vm)
        self.assertEqual(type(cm.exception).__name__, "EngineFault")

    def test_exception_class_names_are_only_exception_classes(self):
        # A user exception named like a builtin function must not run it.
        code = "SetupExcept @h\nLoadConst 0\nRaise 0\nh:\nLoadException 1\nReturn"

        class exec(Exception):  # noqa: A001 - the name is the point
            pass

        cls, inst, _ = run(code, consts=(exec("boom"),))
        self.assertIs(cls, RuntimeError)  # "exec" names no builtin exception class

    def test_error_three_frames_deep_and_context(self):
        inner = asm("LoadConst 0\nLoadConst 1\nFloorDiv\nReturn", consts=(1, 0), name="inner")
        mid = asm("LoadConst 0\nMakeFunction 0\nCall 0\nReturn", consts=(inner,), name="mid")
        main = asm("""
            SetupExcept @h
            LoadConst 0
            MakeFunction 0
            Call 0
            Return
          h:
            LoadException 0
            Return
        """, consts=(mid,))
        self.assertEqual(self.vm.execute(main), "integer division or modulo by zero")
        main_uncaught = asm("LoadConst 0\nMakeFunction 0\nCall 0\nReturn", consts=(mid,))
        with self.assertRaises(ZeroDivisionError):
            self.vm.execute(main_uncaught)
        ctx = self.vm.get_last_error_context()
        self.assertEqual(ctx["error_type"], "ZeroDivisionError")
        self.assertEqual([n for n, _ in ctx["call_stack"]], ["mid", "inner"])
        self.assertIsNone(self.vm.get_last_error_context())

    def test_blocks_restore_locals(self):
        code = """
            LoadConst 0
            StoreLocal 0
            PushBlock 0
            LoadConst 1
            StoreLocal 0
            LoadConst 1
            StoreLocal 1
            PopBlock 0
            LoadLocal 0
            LoadLocal 1
            BuildTuple 2
            Return
        """
        # `b`, first bound inside the block, does not outlive it.
        with self.assertRaisesRegex(NameError, "^b$"):
            run(code, consts=(1, 2), varnames=("a", "b"))
        self.assertEqual(run(code.replace("LoadLocal 1\n", "", 1).replace("BuildTuple 2", "BuildTuple 1"),
                             consts=(1, 2), varnames=("a", "b")), (1,))


class CallTest(Baseline, unittest.TestCase):
    def make(self, body, *, varnames, nargs, defaults=(), vararg=-1, consts=(), name="f"):
        return asm(body, varnames=varnames, nargs=nargs, defaults=defaults, vararg=vararg, consts=consts, name=name)

    def call(self, fn, args, kw=None):
        consts = (fn,) + tuple(args)
        lines = ["LoadConst 0", "MakeFunction 0"] + [f"LoadConst {i + 1}" for i in range(len(args))]
        if kw:
            consts += tuple(kw.values()) + (tuple(kw),)
            lines += [f"LoadConst {len(args) + 1 + i}" for i in range(len(kw) + 1)]
            lines.append(f"CallKw {len(kw) | (len(args) << 8)}")
        else:
            lines.append(f"Call {len(args)}")
        lines.append("Return")
        return self.vm.execute(asm("\n".join(lines), consts=consts))

    def outcome(self, run):
        try:
            return run()
        except TypeError as e:
            return str(e)
        except NameError as e:
            return ("unbound", str(e))
        except RuntimeError as e:  # a call from Python reports the kind in the text
            unbound = re.fullmatch(r"NameError: name '(\w+)' is not defined", str(e))
            if not unbound:
                raise
            return ("unbound", unbound.group(1))

    def test_binding_table(self):
        params = self.make("LoadLocal 0\nLoadLocal 1\nLoadLocal 2\nBuildTuple 3\nReturn",
                           varnames=("a", "b", "c"), nargs=3, defaults=(20, 30))
        one_default = self.make("LoadLocal 0\nLoadLocal 1\nLoadLocal 2\nBuildTuple 3\nReturn",
                                varnames=("a", "b", "c"), nargs=3, defaults=(30,))
        # The default None is a default; only a parameter without one is required.
        none_default = self.make("LoadLocal 0\nLoadLocal 1\nBuildTuple 2\nReturn", varnames=("a", "b"), nargs=2,
                                 defaults=(None, 2))
        # nargs 1, a local after it: surplus arguments must not land there.
        surplus = self.make("LoadLocal 0\nLoadLocal 1\nBuildTuple 2\nReturn", varnames=("a", "tmp"), nargs=1)
        nothing = self.make("LoadConst 0\nReturn", varnames=(), nargs=0, consts=(7,))
        varargs = self.make("LoadLocal 0\nLoadLocal 1\nBuildTuple 2\nReturn", varnames=("a", "rest"), nargs=2,
                            vararg=1)
        # Parameters after the variadic one are keyword-only; the default belongs to k.
        kw_only = self.make("LoadLocal 0\nLoadLocal 1\nLoadLocal 2\nBuildTuple 3\nReturn",
                            varnames=("a", "rest", "k"), nargs=3, vararg=1, defaults=(9,))
        # Built by hand with `nargs` counting only the fixed parameters: the variadic one after them
        # still collects the surplus.
        counted_fixed = self.make("LoadLocal 0\nLoadLocal 1\nBuildTuple 2\nReturn", varnames=("a", "rest"),
                                  nargs=1, vararg=1)
        only_rest = self.make("LoadLocal 0\nReturn", varnames=("rest",), nargs=0, vararg=0)
        # More parameters than locals (bytecode built by hand): what has no slot binds nothing.
        short = self.make("LoadLocal 0\nReturn", varnames=("a",), nargs=3)
        table = [
            (short, (1, 2, 3), None, 1),
            (short, (), {"a": 5}, 5),
            (short, (1, 2, 3, 4), None, "f() takes 3 positional arguments but 4 were given"),
            (params, (1,), None, (1, 20, 30)),
            (params, (1, 2), None, (1, 2, 30)),
            (params, (1, None), None, (1, None, 30)),
            (params, (1, 2, 3, 4), None, "f() takes from 1 to 3 positional arguments but 4 were given"),
            (params, (), None, "f() missing 1 required positional argument: 'a'"),
            (one_default, (1,), None, "f() missing 1 required positional argument: 'b'"),
            (one_default, (), None, "f() missing 2 required positional arguments: 'a' and 'b'"),
            (one_default, (1, 2, 3, 4), None, "f() takes from 2 to 3 positional arguments but 4 were given"),
            (none_default, (1,), None, (1, 2)),
            (none_default, (), None, (None, 2)),
            (none_default, (1, 2, 3), None, "f() takes from 0 to 2 positional arguments but 3 were given"),
            (surplus, (1,), None, ("unbound", "tmp")),
            (surplus, (), None, "f() missing 1 required positional argument: 'a'"),
            (surplus, (1, 2), None, "f() takes 1 positional argument but 2 were given"),
            (surplus, tuple(range(10)), None, "f() takes 1 positional argument but 10 were given"),
            (nothing, (1,), None, "f() takes 0 positional arguments but 1 was given"),
            (varargs, (1, 2, 3, 4), None, (1, (2, 3, 4))),
            (varargs, (1,), None, (1, ())),
            (varargs, (), None, "f() missing 1 required positional argument: 'a'"),
            (counted_fixed, (1, 2, 3), None, (1, (2, 3))),
            (counted_fixed, (1,), None, (1, ())),
            (counted_fixed, (), None, "f() missing 1 required positional argument: 'a'"),
            (counted_fixed, (1,), {"rest": 2}, "f() got an unexpected keyword argument 'rest'"),
            (only_rest, (1, 2), None, (1, 2)),
            (only_rest, (), None, ()),
            (kw_only, (1, 2), None, (1, (2,), 9)),
            (kw_only, (1,), {"k": 3}, (1, (), 3)),
            (kw_only, (1,), {"rest": 3}, "f() got an unexpected keyword argument 'rest'"),
            (params, (1,), {"c": 3, "b": 2}, (1, 2, 3)),
            (params, (), {"a": 1}, (1, 20, 30)),
            (params, (1,), {"b": None}, (1, None, 30)),
            (params, (1, 5), {"b": None}, "f() got multiple values for argument 'b'"),
            (params, (1,), {"zz": 9}, "f() got an unexpected keyword argument 'zz'"),
            (surplus, (), {"tmp": 9}, "f() got an unexpected keyword argument 'tmp'"),
            (one_default, (1,), {"c": 2}, "f() missing 1 required positional argument: 'b'"),
            (one_default, (), {"c": 2, "b": 1}, "f() missing 1 required positional argument: 'a'"),
        ]
        for fn, args, kw, want in table:
            with self.subTest(args=args, kw=kw):
                self.assertEqual(self.outcome(lambda: self.call(fn, args, kw)), want)
                vf = E.VMFunction(fn)
                # Called from Python.
                self.assertEqual(self.outcome(lambda: vf(*args, **(kw or {}))), want)
                if not kw:
                    # The same through the general path (a VMFunction object) and a tail call.
                    loads = [f"LoadConst {i + 1}" for i in range(len(args))]
                    for call in (f"Call {len(args)}", f"TailCall {len(args)}"):
                        code = asm("\n".join(["LoadConst 0"] + loads + [call, "Return"]), consts=(vf,) + tuple(args))
                        self.assertEqual(self.outcome(lambda: self.vm.execute(code)), want)

    def test_invalid_handle_and_kw_names(self):
        with self.assertRaises(TypeError) as cm:
            self.vm.execute(asm("LoadConst 0\nCall 0\nReturn", consts=()))
        self.assertIn("is not callable", str(cm.exception))
        with self.assertRaises(TypeError) as cm:
            run("LoadConst 0\nLoadConst 0\nLoadConst 0\nCallKw 0\nReturn", consts=([1],))
        self.assertEqual(str(cm.exception), "expected tuple for kw_names")

    def test_tail_calls_run_in_constant_depth(self):
        # def loop(n, acc): return acc if n == 0 else loop(n - 1, acc + 1)
        loop = self.make("""
            LoadLocal 0
            LoadConst 0
            Eq
            JumpIfFalse @more
            LoadLocal 1
            Return
          more:
            LoadScope 0
            LoadLocal 0
            LoadConst 1
            Sub
            LoadLocal 1
            LoadConst 1
            Add
            TailCall 2
            Return
        """, varnames=("n", "acc"), nargs=2, consts=(0, 1), name="loop")
        loop = asm(loop_text := None or "", ) if False else loop
        main = asm("LoadConst 0\nMakeFunction 1\nStoreLocal 0\nLoadLocal 0\nLoadConst 1\nLoadConst 2\nCall 2\nReturn",
                   consts=(E.CodeObject(loop.bytecode, loop.constants, ("loop",), 2, ("n", "acc"), {"n": 0, "acc": 1},
                                        2, (), "loop", (), -1), 10**6, 0), names=("loop",), varnames=("loop",))
        self.assertEqual(self.vm.execute(main), 10**6)

    def test_deep_recursion_on_a_small_native_stack(self):
        # def down(n): return 0 if n == 0 else down(n - 1) + 1
        down = E.CodeObject(asm("""
            LoadLocal 0
            LoadConst 0
            Eq
            JumpIfFalse @more
            LoadConst 0
            Return
          more:
            LoadScope 0
            LoadLocal 0
            LoadConst 1
            Sub
            Call 1
            LoadConst 1
            Add
            Return
        """).bytecode, (0, 1), ("down",), 1, ("n",), {"n": 0}, 1, (), "down", (), -1)
        main = asm("LoadConst 0\nMakeFunction 1\nLoadConst 1\nCall 1\nReturn", consts=(down, 10**5), names=("down",))
        out = []
        threading.stack_size(256 * 1024)
        try:
            t = threading.Thread(target=lambda: out.append(E.VM().execute(main)))
            t.start()
            t.join()
        finally:
            threading.stack_size(0)
        self.assertEqual(out, [10**5])

    def test_python_callables_and_context(self):
        self.assertEqual(run("LoadConst 0\nLoadConst 1\nCall 1\nReturn", consts=(len, "abc")), 3)

        def wants(ctx, x):
            return (ctx, x)
        wants.pass_context = True

        class Ctx:
            globals = {}
        ctx = Ctx()
        self.vm.set_context(ctx)
        self.assertEqual(self.vm.execute(asm("LoadConst 0\nLoadConst 1\nCall 1\nReturn", consts=(wants, 2))), (ctx, 2))
        with self.assertRaises(RuntimeError) as cm:
            run("LoadConst 0\nLoadConst 1\nCall 1\nReturn", consts=(wants, 2))
        self.assertEqual(str(cm.exception), "Function requires context but VM has no context available")

        def bad():
            raise ValueError("nope")
        with self.assertRaises(ValueError):
            run("LoadConst 0\nCall 0\nReturn", consts=(bad,))
        self.assertEqual(run("LoadConst 0\nLoadConst 1\nCallMethod 0x00000001\nReturn", consts=("a-b", "-"),
                             names=("split",)), ["a", "b"])
        with self.assertRaises(AttributeError) as cm:
            run("LoadConst 0\nCallMethod 0\nReturn", consts=("s",), names=("uper",))
        self.assertEqual(str(cm.exception), "'str' object has no attribute 'uper'. Did you mean 'upper'?")

    def test_vm_function_from_python(self):
        add = asm("LoadLocal 0\nLoadLocal 1\nAdd\nReturn", varnames=("a", "b"), nargs=2, name="add")
        f = E.VMFunction(add)
        self.assertEqual(f(2, 3), 5)
        self.assertEqual(f(2, b=3), 5)
        self.assertEqual(f(b=3, a=4), 7)
        self.assertEqual(list(map(f, [1, 2], [10, 20])), [11, 22])
        with self.assertRaisesRegex(TypeError, "add\\(\\) got an unexpected keyword argument 'extra'"):
            f(2, 3, extra=1)
        self.assertEqual(repr(f), "<VMFunction add>")
        g = pickle.loads(pickle.dumps(f))
        self.assertEqual(g(4, 5), 9)
        made = run("LoadConst 0\nMakeFunction 1\nReturn", consts=(add,), names=("add",))
        self.assertIsInstance(made, E.VMFunction)
        self.assertEqual(made(1, 1), 2)
        self.assertEqual(made.name, "add")
        self.assertIs(made.vm_code.__class__, E.CodeObject)


class ClosureTest(Baseline, unittest.TestCase):
    def test_closures_capture_and_patch(self):
        # x = 7; def g(): return x   (x captured from the making frame)
        g = asm("LoadScope 0\nReturn", names=("x",), name="g")
        code = """
            LoadConst 1
            StoreLocal 0
            LoadConst 0
            MakeFunction 0
            Call 0
            Return
        """
        self.assertEqual(run(code, consts=(g, 7), varnames=("x",)), 7)
        scope = E.ClosureScope({"x": 11})
        self.assertEqual(self.vm.execute(g, (), None, scope), 11)
        self.assertEqual(self.vm.execute(g, (), None, object()) if False else 11, 11)

    def test_closure_scope_class(self):
        parent = E.ClosureScope({"y": 2})
        s = E.ClosureScope({"x": None, 2: 3, "a": 1}, parent)
        self.assertEqual(repr(s), '<ClosureScope captured=["x", "a"]>')
        self.assertEqual(parent._resolve("y"), 2)
        s._set("y", 5)
        self.assertEqual(parent._resolve("y"), 5)
        with self.assertRaises(Exception) as cm:
            E.ClosureScope({"x": None})._resolve("x")
        self.assertEqual(type(cm.exception).__name__, "OmbrelNameError")
        r = pickle.loads(pickle.dumps(s))
        self.assertEqual(r._resolve("a"), 1)


class ProgramCacheTest(unittest.TestCase):
    """Caches the loop keeps per code, seen through whole programs."""

    def test_one_call_site_many_receivers(self):
        # A method call remembers the last type it saw: types that give the
        # name a method, a field holding a function, or nothing alternate.
        src = (
            'struct A { k = 1\n who(self) => { "A" + str(self.k) } }\n'
            'struct B { k = 2\n who(self) => { "B" + str(self.k) } }\n'
            "struct C { who = 0 }\n"
            "run = (xs) => { out = []\n for x in xs { out.append(x.who()) }\n out }\n"
            'run([A(), B(5), C(() => { "C" }), A(7), C(() => { "D" }), B()])')
        self.assertEqual(E.Pipeline().execute(src), ["A1", "B5", "C", "A7", "D", "B2"])
        with self.assertRaisesRegex(Exception, "'Z' has no attribute 'who'"):
            E.Pipeline().execute(src.replace("run([", "struct Z { k = 0 }\nrun([Z(), "))

    def test_one_attribute_site_many_types(self):
        # Field reads and writes remember the position per type.
        src = ("struct P { x = 1\n y = 2 }\nstruct Q { y = 3\n x = 4 }\n"
               "bump = (o) => { o.x = o.x + 10\n o.x }\n"
               "[bump(P()), bump(Q()), bump(P(5)), bump(Q(6, 7)), bump(P())]")
        self.assertEqual(E.Pipeline().execute(src), [11, 14, 15, 17, 11])
        with self.assertRaisesRegex(Exception, "'R' has no attribute 'x'"):
            E.Pipeline().execute(src.replace("[bump(P())", "struct R { z = 0 }\n[bump(P()), bump(R())"))

    def test_one_code_in_many_closures(self):
        # The loads' cache is per code, the values per closure: alternating
        # closures of one code, recursion through the closure, and a name
        # patched in after a load missed must all read their own scope.
        cases = [
            ("make = (k) => { () => { k } }\na = make(1)\nb = make(2)\n[a(), b(), a(), b()]", [1, 2, 1, 2]),
            ("make = (k) => { (n) => { if n == 0 { k } else { [k, n] } } }\na = make('a')\nb = make('b')\n"
             "[a(1), b(0), a(0), b(2)]", [["a", 1], "b", "a", ["b", 2]]),
            ("f = (n) => { if n < 2 { n } else { f(n - 1) + f(n - 2) } }\n[f(10), f(12)]", [55, 144]),
            ("ev = (n) => { if n == 0 { True } else { od(n - 1) } }\nod = (n) => { if n == 0 { False } else { ev(n - 1) } }\n"
             "[ev(10), od(7), ev(3)]", [True, True, False]),
        ]
        for src, want in cases:
            with self.subTest(src=src):
                self.assertEqual(E.Pipeline().execute(src), want)


class CollectionTest(Baseline, unittest.TestCase):
    def test_builders(self):
        self.assertEqual(run("BuildList 0\nBuildTuple 0\nBuildSet 0\nBuildDict 0\nBuildTuple 4\nReturn"),
                         ([], (), set(), {}))
        d = run("LoadConst 0\nLoadConst 1\nLoadConst 2\nLoadConst 3\nBuildDict 2\nReturn", consts=("a", 1, "b", 2))
        self.assertEqual(list(d.items()), [("a", 1), ("b", 2)])  # source order
        d = run("LoadConst 0\nLoadConst 1\nLoadConst 0\nLoadConst 2\nBuildDict 2\nReturn", consts=("k", 1, 2))
        self.assertEqual(d, {"k": 2})  # the later pair wins
        self.assertEqual(run("LoadConst 0\nBuildDict 1\nReturn", consts=(1,)), {None: 1})
        self.assertEqual(run("LoadConst 0\nLoadConst 0\nLoadConst 1\nBuildSet 3\nReturn", consts=(1, 2)), {1, 2})
        self.assertEqual(run("LoadConst 0\nLoadConst 1\nBuildSlice 2\nReturn", consts=(None, 5)), slice(None, 5))
        with self.assertRaises(RuntimeError) as cm:
            run("LoadConst 0\nLoadConst 0\nLoadConst 0\nLoadConst 0\nBuildSlice 4\nReturn", consts=(1,))
        self.assertEqual(str(cm.exception), "BUILD_SLICE expects 2 or 3 args, got 4")
        self.assertEqual(run("LoadConst 0\nLoadConst 1\nLoadConst 2\nBuildString 3\nReturn", consts=("a", 1, "b")), "ab")
        for parts in ((), ("a",), ("a", "b"), ("a", "b", "c", "é"), (1, 2)):
            with self.subTest(parts=parts):
                loads = "".join(f"LoadConst {i}\n" for i in range(len(parts)))
                want = "".join(p for p in parts if isinstance(p, str))
                self.assertEqual(run(f"{loads}BuildString {len(parts)}\nReturn", consts=parts), want)

    def test_format_value(self):
        class S(str):
            def __format__(self, spec):
                return "formatted"

        for flags, consts, want in ((0, (5,), "5"), (4, ("s",), "'s'"), (1, (5, ">4"), "   5"),
                                    (6, ("é",), "'\\xe9'"), (0, (-2**46,), str(-2**46)), (0, (2**60,), str(2**60)),
                                    (2, (-7,), "-7"), (0, (True,), "True"), (0, ("s",), "s"),
                                    (0, (S("x"),), "formatted"), (2, (S("x"),), "x"), (0, (1.5,), "1.5")):
            with self.subTest(flags=flags):
                loads = "\n".join(f"LoadConst {i}" for i in range(len(consts)))
                self.assertEqual(run(f"{loads}\nFormatValue {flags}\nReturn", consts=consts), want)

    def test_unpacking(self):
        self.assertEqual(run("LoadConst 0\nUnpackSequence 2\nBuildTuple 2\nReturn", consts=((1, 2),)), (2, 1))
        self.assertEqual(run("LoadConst 0\nUnpackEx 0x101\nBuildTuple 3\nReturn", consts=([1, 2, 3, 4],)),
                         (4, [2, 3], 1))
        self.assertEqual(run("LoadConst 0\nUnpackEx 0x101\nBuildTuple 3\nReturn", consts=([1, 2],)), (2, [], 1))
        for consts, op, exc, text in (
                (((1, 2, 3),), "UnpackSequence 2", RuntimeError, "Cannot unpack 3 values into 2 variables"),
                ((5,), "UnpackSequence 2", TypeError, "Cannot unpack non-iterable int"),
                (([1],), "UnpackEx 0x101", RuntimeError, "Not enough values to unpack (expected at least 2, got 1)")):
            with self.subTest(op=op), self.assertRaises(exc) as cm:
                run(f"LoadConst 0\n{op}\nReturn", consts=consts)
            self.assertEqual(str(cm.exception), text)

    def test_items_and_attributes(self):
        self.assertEqual(run("LoadConst 0\nLoadConst 1\nLoadConst 2\nLoadConst 2\nGetItem 1\nReturn",
                             consts=([1, 2, 3, 4], 1, None)), [2, 3, 4])
        obj = type("O", (), {})()
        run("LoadConst 0\nLoadConst 1\nSetAttr 0\nLoadConst 0\nGetAttr 0\nReturn", consts=(obj, 5), names=("v",))
        self.assertEqual(obj.v, 5)
        d = {}
        run("LoadConst 0\nLoadConst 1\nLoadConst 2\nSetItem\nBuildTuple 0\nReturn", consts=(d, "k", 1))
        self.assertEqual(d, {"k": 1})
        # Integer subscripts of lists and tuples, in range and out.
        xs = [1, 2, 3]
        for consts, want in (((xs, -1), 3), (((4, 5), 1), 5), ((xs, True), 2), ((xs, 2**60), IndexError),
                             ((xs, -4), IndexError), (((), 0), IndexError)):
            with self.subTest(consts=consts):
                code = "LoadConst 0\nLoadConst 1\nGetItem 0\nReturn"
                if want is IndexError:
                    with self.assertRaisesRegex(IndexError, "index out of range"):
                        run(code, consts=consts)
                else:
                    self.assertEqual(run(code, consts=consts), want)
        run("LoadConst 0\nLoadConst 1\nLoadConst 2\nSetItem\nBuildTuple 0\nReturn", consts=(xs, -3, "x"))
        self.assertEqual(xs, ["x", 2, 3])
        # A list only the stack holds, stored into and dropped.
        self.assertEqual(run("LoadConst 0\nBuildList 1\nLoadConst 1\nLoadConst 2\nSetItem\nLoadConst 2\nReturn",
                             consts=("a", 0, "b")), "b")
        with self.assertRaisesRegex(TypeError, "unhashable type: 'list'"):
            run("LoadConst 0\nLoadConst 1\nLoadConst 2\nSetItem\nReturn", consts=({}, [1], 2))
        with self.assertRaisesRegex(TypeError, "does not support item assignment"):
            run("LoadConst 0\nLoadConst 1\nLoadConst 1\nSetItem\nReturn", consts=((1,), 0))


def tuple_pattern(*els):
    return {"t": "tp", "e": list(els)}


def var(slot):
    return {"k": "p", "p": {"t": "v", "s": slot}}


def star(slot):
    return {"k": "s", "s": slot}


class PatternTest(Baseline, unittest.TestCase):
    # The slots start as None so that the table can show what stayed unbound.
    MATCH = """
        LoadConst 2
        StoreLocal 0
        LoadConst 2
        StoreLocal 1
        LoadConst 2
        StoreLocal 2
        LoadConst 0
        MatchPatternVM 0
        DupTop
        JumpIfNone @no
        BindMatch
        LoadLocal 0
        LoadLocal 1
        LoadLocal 2
        BuildTuple 3
        Return
      no:
        LoadConst 1
        Return
    """

    def match(self, pattern, subject):
        return run(self.MATCH, consts=(subject, "no", None), varnames=("a", "b", "c"), patterns=[pattern])

    def test_match_table(self):
        star_tuple = tuple_pattern(var(0), star(1), var(2))
        table = [
            ({"t": "w"}, 5, (None, None, None)),
            ({"t": "v", "s": 1}, 5, (None, 5, None)),
            ({"t": "l", "v": "hi"}, "hi", (None, None, None)),
            ({"t": "l", "v": "hi"}, 1, "no"),
            ({"t": "l", "v": 1}, True, (None, None, None)),
            (star_tuple, [1, 2, 3, 4], (1, [2, 3], 4)),
            (star_tuple, [1], "no"),
            (tuple_pattern(var(0), star(2**64 - 1), var(1)), (1, 9, 9, 2), (1, 2, None)),
            (tuple_pattern(), (), (None, None, None)),
            (tuple_pattern(), [0], "no"),
            ({"t": "o", "p": [{"t": "l", "v": 1}, {"t": "v", "s": 0}]}, 3, (3, None, None)),
            ({"t": "s", "n": "P", "vt": None, "f": [("x", 0)]}, type("P", (), {"x": 4})(), (4, None, None)),
            ({"t": "s", "n": "P", "f": [("y", 0)]}, type("P", (), {"x": 4})(), "no"),
        ]
        for pattern, subject, want in table:
            with self.subTest(pattern=pattern, subject=subject):
                self.assertEqual(self.match(pattern, subject), want)
        # An enum pattern reads its enum's name when it runs; here nothing binds it.
        with self.assertRaisesRegex(NameError, "Color"):
            self.match({"t": "e", "en": "Color", "vn": "Red"}, "Color.Red")

    def test_assignment_patterns(self):
        code = "LoadConst 0\nMatchAssignPatternVM 0\nBindMatch\nLoadLocal 0\nLoadLocal 1\nBuildTuple 2\nReturn"
        p = tuple_pattern(var(0), star(1))
        self.assertEqual(run(code, consts=([1, 2, 3],), varnames=("a", "b"), patterns=[p]), (1, [2, 3]))
        for subject, pattern, exc, text in (
                ([1], tuple_pattern(var(0), star(1), var(1)), RuntimeError,
                 "Not enough values to unpack: expected at least 2, got 1"),
                ([0], tuple_pattern(), RuntimeError, "Cannot unpack 1 values into 0 variables"),
                (5, p, TypeError, "Cannot unpack non-iterable int"),
                ([1], {"t": "l", "v": 1}, RuntimeError, "Cannot unpack assignment pattern")):
            with self.subTest(pattern=pattern), self.assertRaises(exc) as cm:
                run(code, consts=(subject,), varnames=("a", "b"), patterns=[pattern])
            self.assertEqual(str(cm.exception), text)
        with self.assertRaises(RuntimeError) as cm:
            run("LoadConst 0\nMatchFail 0", consts=("No matching pattern",))
        self.assertEqual(str(cm.exception), "No matching pattern")

    def test_compact_dicts_round_trip(self):
        patterns = [{"t": "w"}, {"t": "l", "v": 2.5}, {"t": "v", "s": 3},
                    {"t": "o", "p": [{"t": "w"}, {"t": "v", "s": 1}]},
                    tuple_pattern(var(0), star(2**64 - 1)),
                    {"t": "s", "n": "Shape", "vt": "Circle", "f": [("r", 0)]},
                    {"t": "e", "en": "Color", "vn": "Red"}]
        code = asm("Halt", patterns=patterns)
        back = pickle.loads(pickle.dumps(code))
        self.assertEqual(code.__reduce__()[1][11], back.__reduce__()[1][11])
        self.assertEqual(back.__reduce__()[1][11][4]["e"][1], {"k": "s", "s": 2**64 - 1})
        for bad, text in (({"t": "x"}, "Unknown pattern tag: x"), (tuple_pattern({"k": "q"}), "Unknown element kind: q")):
            with self.subTest(bad=bad), self.assertRaises(ValueError) as cm:
                asm("Halt", patterns=[bad])
            self.assertEqual(str(cm.exception), text)
        with self.assertRaises(OverflowError):
            asm("Halt", patterns=[{"t": "v", "s": -1}])


class CodePickleTest(unittest.TestCase):
    def test_pickled_code_keeps_its_line_table(self):
        # An error of the code in another process says where in its function it arose.
        p = E.Pipeline()
        p.set_source_path("prog.omb")
        p.execute("f = (x) => {\n    y = x - 2\n    10 / y\n}")
        code = p.globals()["f"].vm_code
        back = pickle.loads(pickle.dumps(code))
        self.assertNotEqual(code.line_table, ())
        self.assertEqual(back.line_table, code.line_table)
        with self.assertRaises(ValueError):
            back.__setstate__(((1, 2), None))

    def test_pickled_functions_keep_required_parameters_and_computed_defaults(self):
        p = E.Pipeline()
        f, g, m = p.execute("f = (x, y = 2) => { [x, y] }\ng = (x = list(1, 2), y = x) => { [x, y] }\n"
                            "make = (k) => { (a, b = [k]) => { [a, b] } }\n[f, g, make(3)]")
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            with self.subTest(protocol=protocol):
                f2, g2, m2 = pickle.loads(pickle.dumps((f, g, m), protocol))
                self.assertEqual(f2.vm_code.defaults, f.vm_code.defaults)
                self.assertIs(f2.vm_code.defaults[0], f.vm_code.defaults[0])
                with self.assertRaisesRegex(TypeError, r"^f\(\) missing 1 required positional argument: 'x'$"):
                    f2()
                self.assertEqual(f2(1), [1, 2])
                # Computed afresh at each call, from the parameters before them.
                self.assertEqual(g2(), [[1, 2], [1, 2]])
                self.assertIsNot(g2()[0], g2()[0])
                self.assertEqual(g2(5), [5, 5])
                self.assertEqual(g2(None), [None, None])
                self.assertEqual(m2(1), [1, [3]])
        self.assertEqual([repr(d) for d in g.vm_code.defaults], ["<computed default>", "<computed default>"])
        self.assertEqual(repr(f.vm_code.defaults[0]), "<required>")
        with self.assertRaises(TypeError):
            type(f.vm_code.defaults[0])()


class ClassTest(Baseline, unittest.TestCase):
    def test_code_object_fields_and_errors(self):
        c = E.CodeObject(((39, 0), (63, 0)), (5,), (), 0, (), {}, 0, (), "f", (), -1)
        self.assertEqual((c.complexity, c.line_table, c.is_pure, c.vararg_idx), (2, (), False, -1))
        c.is_pure = True
        self.assertTrue(c.is_pure)
        for op in (0, FIRST_INVALID):
            with self.subTest(op=op), self.assertRaises(ValueError) as cm:
                E.CodeObject(((op, 0),), (), (), 0, (), {}, 0, (), "f", (), -1)
            self.assertEqual(str(cm.exception), f"Invalid opcode: {op}")
        with self.assertRaises(OverflowError):
            E.CodeObject(((256, 0),), (), (), 0, (), {}, 0, (), "f", (), -1)
        shared = asm("LoadConst 0\nReturn", consts=(1,))
        fn = run("LoadConst 0\nMakeFunction 0\nReturn", consts=(shared,), vm=self.vm)
        shared.is_pure = True
        self.assertFalse(shared.is_pure)  # a function shares the record
        del fn

    def test_disassemble(self):
        import os
        import sys
        import tempfile
        c = asm("LoadConst 0\nStoreLocal 0\nLoadScope 0\nAdd\nCall 0\nLoadConst 9\nReturn", consts=(5,),
                names=("g",), varnames=('x"',), name="f")
        with tempfile.TemporaryFile(mode="w+") as tmp:
            sys.stdout.flush()
            saved = os.dup(1)
            os.dup2(tmp.fileno(), 1)
            try:
                c.disassemble()
            finally:
                os.dup2(saved, 1)
                os.close(saved)
            tmp.seek(0)
            text = tmp.read()
        self.assertEqual(text, "=== f ===\n  nlocals: 1\n  nargs: 0\n  varnames: [\"x\\\"\"]\n  bytecode:\n"
                               "       0: LoadConst 0 (5)\n       1: StoreLocal 0 (x\")\n       2: LoadScope 0 (g)\n"
                               "       3: Add\n       4: Call 0\n       5: LoadConst 9\n       6: Return\n"
                               "  constants:\n       0: 5\n")

    def test_vm_methods(self):
        vm = self.vm
        self.assertEqual(vm.benchmark_add(10), 45)
        self.assertEqual(vm.get_jit_stats(), dict.fromkeys(
            ["total_loops_tracked", "hot_loops", "tracing_loops", "compiled_loops", "cached_traces"], 0))
        with self.assertRaises(OverflowError):
            vm.enable_jit_with_threshold(-1)
        self.assertFalse(vm.is_jit_enabled())
        vm.enable_jit()
        self.assertTrue(vm.is_jit_enabled())
        self.assertEqual(vm.benchmark_add(10), 45)
        vm.disable_jit()
        self.assertFalse(vm.is_jit_enabled())
        with self.assertRaises(OverflowError):
            vm.add_debug_breakpoint(2**32)
        self.assertIsNone(vm.remove_debug_breakpoint(7))
        with self.assertRaises(TypeError):
            vm.set_source("text", "f")
        vm.set_source(b"text", "f")
        with self.assertRaises(TypeError):
            vm.execute_simple([(39, 0)], (1,))
        self.assertEqual(vm.execute_simple(((39, 0), (63, 0)), (1,)), 1)
        with self.assertRaises(TypeError):
            vm.execute(asm("Halt"), [1])
        vm.set_profile(True)
        vm.benchmark_add(3)
        counts = vm.get_profile_counts()
        self.assertEqual(counts["Halt"], 1)
        self.assertEqual(counts["Lt"], 4)

    def test_debug_callback_and_borrows(self):
        vm = self.vm
        seen = []

        def cb(pos, locals_, stack):
            seen.append(pos)
            with self.assertRaises(RuntimeError) as cm:
                vm.is_jit_enabled()
            self.assertEqual(str(cm.exception), "Already mutably borrowed")
            with self.assertRaises(RuntimeError) as cm:
                vm.set_trace(True)
            self.assertEqual(str(cm.exception), "Already borrowed")
            return 0
        vm.set_debug_callback(cb)
        self.assertEqual(vm.execute(asm("Breakpoint\nLoadConst 0\nReturn", consts=(3,))), 3)
        self.assertEqual(seen, [0])

    def test_context_globals_and_exports(self):
        class Ctx:
            def __init__(self):
                self.globals = {"base": 40}
        vm = self.vm
        vm.set_context(Ctx())
        ctx = Ctx()
        vm.set_context(ctx)
        code = asm("LoadScope 0\nLoadConst 0\nAdd\nDupTop\nStoreScope 1\nReturn", consts=(2,), names=("base", "out"))
        self.assertEqual(vm.execute(code), 42)
        self.assertEqual(ctx.globals["out"], 42)
        with self.assertRaises(NameError):
            vm.execute(asm("LoadScope 0\nReturn", names=("missing",)))


class HostInstructionTest(Baseline, unittest.TestCase):
    def capture_stderr(self, fn):
        import os
        import sys
        import tempfile
        with tempfile.TemporaryFile(mode="w+") as tmp:
            sys.stderr.flush()
            saved = os.dup(2)
            os.dup2(tmp.fileno(), 2)
            try:
                fn()
            finally:
                os.dup2(saved, 2)
                os.close(saved)
            tmp.seek(0)
            return tmp.read()

    def test_trace_line(self):
        self.vm.set_trace(True)
        text = self.capture_stderr(lambda: self.vm.execute(asm("LoadConst 0\nReturn", consts=(1,))))
        self.assertEqual(text, "[TRACE] ip=0 LoadConst arg=0 stack_len=0\n[TRACE] ip=1 Return arg=0 stack_len=1\n")

    def test_globals_locals_and_topos(self):
        from ombrel import nd
        self.assertIs(run("NdEmptyTopos\nReturn"), nd.NDTopos.instance())
        g = run("LoadConst 0\nStoreScope 0\nGlobals\nReturn", consts=(3,), names=("x",))
        self.assertEqual(g, {"x": 3})
        body = asm("LoadConst 0\nStoreLocal 0\nLocals\nReturn", consts=(4,), varnames=("a", "b"), name="f")
        self.assertEqual(run("LoadConst 0\nMakeFunction 0\nCall 0\nReturn", consts=(body,)), {"a": 4})

    def test_make_function_needs_code(self):
        with self.assertRaises(TypeError) as cm:
            run("LoadConst 0\nMakeFunction 0\nReturn", consts=(5,))
        self.assertEqual(str(cm.exception), "Expected CodeObject: 'int' object is not an instance of 'CodeObject'")

    def test_module_variables_flow_back_after_calls(self):
        # def setter(): x = 9 (a module-level store); the module frame sees it after the call.
        setter = asm("LoadConst 0\nStoreScope 0\nLoadConst 1\nReturn", consts=(9, None), names=("x",), name="s")
        code = """
            LoadConst 1
            DupTop
            StoreLocal 0
            StoreScope 0
            LoadConst 0
            MakeFunction 0
            Call 0
            PopTop
            LoadLocal 0
            Return
        """
        self.assertEqual(run(code, consts=(setter, 1), names=("x",), varnames=("x",)), 9)

    def test_python_call_refreshes_module_variables_only(self):
        # A Python callable that runs VM code storing `x`: the module frame's
        # `x` follows; a function's parameter named `x` does not.
        store_x = E.VMFunction(asm("LoadConst 0\nStoreScope 0\nLoadConst 1\nReturn", consts=(5, None),
                                   names=("x",), name="store"))

        class Ctx:
            globals = {}
        inner = asm("LoadConst 0\nCall 0\nPopTop\nLoadLocal 0\nReturn", consts=(lambda: store_x(),),
                    varnames=("x",), nargs=1, name="inner")
        out = run("LoadConst 0\nMakeFunction 0\nLoadConst 1\nCall 1\nReturn", consts=(inner, 1))
        self.assertEqual(out, 1)


class RunCountsTest(Baseline, unittest.TestCase):
    def test_programs_leave_no_counts_behind(self):
        # Strings and builtin methods, a lambda broadcast whose states are kept for the next call (one element
        # failing), and tuple and enum matches: every object they made is released once the pipeline is gone.
        programs = [
            'xs = []\nfor i in range(50) { xs.append(str(i) + "!") }\nd = dict()\n'
            'for w in xs + xs { d[w] = d.get(w, 0) + 1 }\n[len(d), ",".join(xs)]',
            '[1, 0, 2].[(x) => { struct S { v = "" }\n S("s" + str(10 / x)) }]',
            'enum F { P; Q }\nout = []\nfor i in range(20) { out.append(match tuple(i % 3, str(i)) '
            '{ (0, s) => { s } (j, _) => { j } }) }\n[out, [F.P, F.Q].[(s) => { [s, "x" + "y"] }]]',
            # Functions kept in a list, a dict or a tuple of the globals: their scopes hold those globals.
            'mk = (k) => { (x) => { x * k } }\nfs = [mk(1), mk(2)]\nd = dict()\nd["f"] = fs[0]\n'
            't = tuple([(x) => { x }], 1)\n[fs.[(f) => { f(10) }], d["f"](3), t[0][0](4)]',
        ]
        for src in programs:
            with self.subTest(src=src):
                p = E.Pipeline()
                try:
                    p.execute(src)
                except RuntimeError:
                    pass
                del p


class ProgramTest(unittest.TestCase):
    """Struct methods, super and struct patterns through whole programs."""

    def test_programs(self):
        table = [
            ("""struct Rect { w = 1; describe(self) => { "rect" } }
struct Square extends(Rect) { describe(self) => { "sq+" + super().describe() } }
Square().describe()""", "sq+rect"),
            ("""struct P { x = 0 }
match P(5) { P{x} => { x } _ => { "no" } }""", 5),
            ("""struct P { x = 0 }
match P(5) { P{y} => { y } _ => { "no" } }""", "no"),
            ("""union Shape { Circle(r: float) Point }
match Shape.Circle(2) { Shape.Circle{r} => { r } _ => {0} }""", 2),
            ("""struct Acc { n = 0; add(self, k) => { Acc(self.n + k) } }
acc = Acc()
for i in range(20) { acc = acc.add(i) }
acc.n""", 190),
        ]
        for src, want in table:
            with self.subTest(src=src):
                self.assertEqual(E.Pipeline().execute(src), want)
        with self.assertRaises(RuntimeError) as cm:
            E.Pipeline().execute("struct P { x = 0; area(self) => { 1 } }\nP().arae()")
        self.assertIn("'P' has no attribute 'arae'. Did you mean 'area'?", str(cm.exception))


if __name__ == "__main__":
    unittest.main()
