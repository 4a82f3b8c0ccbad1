"""Value words against Python objects: conversions, counts, identity, truth,
frozen forms and the process-wide object table."""
import enum
import gc
import math
import struct
import sys
import threading
import unittest

import _ombrel_values as v

SMALL_MAX = 2**46 - 1
SMALL_MIN = -(2**46)
NIL = 0x7FF9000000000000
CANARY = 0x7FFBFFFFFFFFFFFF
CANONICAL_NAN = 0x7FF0000000000001


def bits_of(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def is_fault(exc):
    return type(exc).__name__ == "EngineFault" and not isinstance(exc, Exception)


class Color(enum.IntEnum):
    RED = 1


class Conversions(unittest.TestCase):
    def test_integers_across_every_boundary(self):
        cases = [0, 1, -1, SMALL_MAX, SMALL_MIN, SMALL_MAX + 1, SMALL_MIN - 1, 2**63 - 1, -(2**63), 2**63,
                 -(2**63) - 1, 2**64, 2**200, -(2**200), 10**300 + 7, -(10**300) - 7, Color.RED]
        for n in cases:
            with self.subTest(n=n):
                back = v.roundtrip(n)
                self.assertEqual(back, n)
                self.assertIs(type(back), int)
                bits, debug, counted = v.inspect(n)
                small = SMALL_MIN <= n <= SMALL_MAX
                self.assertEqual(counted, not small)
                self.assertEqual(bits >> 47 == 0xFFF0, small)  # tag 0 prefix
                self.assertEqual(debug, f"{int(n)}" if small else f"{int(n)}n")

    def test_small_integer_words(self):
        self.assertEqual(v.inspect(SMALL_MAX)[0], 0x7FF83FFFFFFFFFFF)
        self.assertEqual(v.inspect(SMALL_MIN)[0], 0x7FF8400000000000)

    def test_bool_none_and_floats(self):
        self.assertEqual(v.inspect(True)[:2], (0x7FF8800000000001, "true"))
        self.assertEqual(v.inspect(False)[:2], (0x7FF8800000000000, "false"))
        self.assertEqual(v.inspect(None)[:2], (NIL, "nil"))
        cases = [(1.0, "1"), (-0.0, "-0"), (0.1, "0.1"), (math.inf, "inf"), (-math.inf, "-inf"), (1e300, None)]
        for x, debug in cases:
            with self.subTest(x=x):
                bits, text, counted = v.inspect(x)
                self.assertEqual(bits, bits_of(x))
                self.assertFalse(counted)
                if debug:
                    self.assertEqual(text, debug)
                back = v.roundtrip(x)
                self.assertIs(type(back), float)
                self.assertEqual(bits_of(back), bits_of(x))

    def test_nan_is_canonical(self):
        for nan in (math.nan, -math.nan, struct.unpack("<d", struct.pack("<Q", 0x7FF8DEADBEEF0000))[0]):
            bits, text, _ = v.inspect(nan)
            self.assertEqual((bits, text), (CANONICAL_NAN, "NaN"))
            self.assertTrue(math.isnan(v.roundtrip(nan)))

    def test_float_and_complex_subclasses(self):
        class F(float):
            pass

        self.assertEqual(v.roundtrip(F(2.5)), 2.5)
        self.assertIs(type(v.roundtrip(F(2.5))), float)
        z = v.roundtrip(complex(1.5, -2))
        self.assertEqual((type(z), z), (complex, complex(1.5, -2)))
        self.assertTrue(v.inspect(3j)[2])
        self.assertTrue(v.complex_debug().startswith("???(0x7ffc"))

    def test_other_objects_live_in_the_table(self):
        for obj in ("text", b"bytes", [1, 2], {"a": 1}, object(), Color):
            with self.subTest(obj=type(obj)):
                bits, text, counted = v.inspect(obj)
                self.assertEqual(bits >> 47, 0xFFF4)
                self.assertTrue(text.startswith("pyobj#"))
                self.assertIs(v.roundtrip(obj), obj)

    def test_debug_of_plain_words(self):
        cases = [(CANARY, "INVALID(canary)"), (0x7FFB800000000005, "vmfunc#5"), (0x7FF9800000000002, "sym#2"),
                 (0x7FFA800000000009, "struct#9"), (0x7FFD000000000001, "???(0x7ffd000000000001)")]
        for bits, text in cases:
            self.assertEqual(v.debug_bits(bits), text)

    def test_words_without_a_running_vm(self):
        self.assertEqual(v.immediate_to_py(0x7FF9800000000004), 4)  # symbol: its id
        self.assertIsNone(v.immediate_to_py(0x7FFB800000000000))  # function
        self.assertIsNone(v.immediate_to_py(0x7FFA800000000000))  # struct

    def test_symbols_with_a_table(self):
        names = ["alpha", "Color.Red"]
        self.assertEqual(v.immediate_to_py(0x7FF9800000000000, names), "alpha")
        self.assertEqual(v.immediate_to_py(0x7FF9800000000007, names), 7)  # beyond the table
        self.assertIsNone(v.immediate_to_py(0x7FFB800000000000, names))  # index beyond the function table


class Counting(unittest.TestCase):
    def test_counted_words_release_exactly_once(self):
        # ASan catches a double release or a use after release here.
        for obj in (2**100, -(2**63), 1 + 2j, "s", [1]):
            with self.subTest(obj=obj):
                before = sys.getrefcount(obj)
                self.assertEqual(v.count_cycle(obj, 50), obj)
                self.assertEqual(sys.getrefcount(obj), before)

    def test_struct_handles(self):
        count, freed, dead = v.struct_counts()
        self.assertEqual(count, 2)
        self.assertTrue(freed)
        self.assertEqual(dead, "StructRegistry: dead handle on incref")


class IdentityAndTruth(unittest.TestCase):
    def test_identical(self):
        obj = object()
        cases = [(obj, obj, True), (obj, object(), False), (5, 5, True), (2**80, 2**80, False),
                 (0.0, -0.0, False), (math.nan, math.nan, True), (None, None, True), (1, True, False)]
        for a, b, same in cases:
            with self.subTest(a=a, b=b):
                self.assertEqual(v.identical(a, b), same)

    def test_truth(self):
        class Falsy:
            def __bool__(self):
                return False

        cases = [(0, False), (7, True), (2**70, True), (-(2**70), True), (True, True), (False, False),
                 (None, False), (0.0, False), (-0.0, False), (math.nan, True), (0j, False), (1j, True),
                 ("", False), ("x", True), ([], False), (Falsy(), False)]
        for obj, truth in cases:
            with self.subTest(obj=obj):
                self.assertIs(v.truthy(obj), truth)

    def test_failing_truth_test_is_an_error(self):
        class Raises:
            def __bool__(self):
                raise ValueError("no truth")

        with self.assertRaisesRegex(ValueError, "no truth"):
            v.truthy(Raises())


class Frozen(unittest.TestCase):
    def test_to_frozen(self):
        cases = [(3, "Int(3)"), (True, "Bool(true)"), (None, "None"), (2.0, "Float(2.0)"),
                 ("a", 'String("a")'), ([1, (2,)], "List([Int(1), Tuple([Int(2)])])"),
                 (2**80, None), (1j, None), (object(), None)]
        for obj, text in cases:
            with self.subTest(obj=obj):
                self.assertEqual(v.to_frozen(obj), text)

    def test_through_frozen(self):
        self.assertEqual(v.through_frozen(2**50), (2**50, f"{2**50}n"))
        self.assertEqual(v.through_frozen(-7), (-7, "-7"))
        back, text = v.through_frozen([1, "a", {"k": {2}}])
        self.assertEqual(back, [1, "a", {"k": {2}}])
        self.assertTrue(text.startswith("pyobj#"))

    def test_unthawable_frozen_value_is_an_error(self):
        with self.assertRaisesRegex(TypeError, "unhashable"):
            v.from_unthawable_frozen()


class ObjectTableTests(unittest.TestCase):
    def test_most_recently_freed_slot_first(self):
        a = v.table_insert("A")
        b = v.table_insert("B")
        v.table_decref(a)
        c = v.table_insert("C")
        self.assertEqual(c, a)
        v.table_decref(b)
        v.table_decref(c)
        self.assertEqual(v.table_insert("D"), c)
        self.assertEqual(v.table_insert("E"), b)

    def test_counts_and_dead_handles(self):
        obj = ["payload"]
        before = sys.getrefcount(obj)
        h = v.table_insert(obj)
        v.table_incref(h)
        v.table_decref(h)
        self.assertIs(v.table_get(h), obj)
        v.table_decref(h)
        self.assertEqual(sys.getrefcount(obj), before)
        for op in (v.table_decref, v.table_incref, v.table_get):
            with self.subTest(op=op.__name__):
                with self.assertRaises(BaseException) as caught:
                    op(h)
                self.assertTrue(is_fault(caught.exception))
                self.assertEqual(str(caught.exception), "ObjectTable: dead handle")
        with self.assertRaises(BaseException) as caught:
            v.table_get(10**9)
        self.assertIn("out of range", str(caught.exception))
        # A dead handle leaves the table usable.
        self.assertEqual(v.roundtrip(obj), obj)

    def test_destructor_that_converts_values(self):
        seen = []

        class Reenters:
            def __del__(self):
                seen.append(v.roundtrip(object()) is not None)

        h = v.table_insert(Reenters())
        v.table_decref(h)  # would deadlock if the object were released under the table lock
        gc.collect()
        self.assertEqual(seen, [True])

    def test_threads_at_once(self):
        objects = [object() for _ in range(16)] + ["s" * i for i in range(1, 17)]
        before = [sys.getrefcount(o) for o in objects]
        slots_before, live_before, _ = v.table_stats()
        v.stress_table(objects, 8, 300)

        def convert_in_python_threads():
            for _ in range(200):
                for o in objects:
                    v.roundtrip(o)

        workers = [threading.Thread(target=convert_in_python_threads) for _ in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertEqual([sys.getrefcount(o) for o in objects], before)
        _, live, pending = v.table_stats()
        self.assertEqual((live, pending), (live_before, 0))


class ErrorTexts(unittest.TestCase):
    def test_vm_error_diagnostics(self):
        self.assertEqual(v.vm_error_texts(), [
            "StackUnderflow", "FrameOverflow", 'NameError("x")', 'TypeError("say \\"hi\\"\\n")',
            'MemoryLimitExceeded("10 MB")',
            'UserException(ExceptionInfo { type_name: "MyError", message: "boom", mro: ["MyError", "Exception"] })',
            "Interrupted", "Exit(2)", "Return(1.5)", "Break", "Continue",
        ])

    def test_pure_errors_become_vm_errors_of_the_same_kind(self):
        self.assertEqual(v.pure_errors_as_vm(), [
            ("StackUnderflow", "WeirdError: VM stack underflow"),
            ("FrameOverflow", "WeirdError: VM frame stack overflow"),
            ('NameError("x")', "NameError: name 'x' is not defined"),
            ('AttributeError("a")', "AttributeError: a"), ('TypeError("t")', "TypeError: t"),
            ('RuntimeError("r")', "r"), ('ValueError("v")', "ValueError: v"), ('IndexError("i")', "IndexError: i"),
            ('KeyError("k")', "KeyError: k"),
            ('UserException(ExceptionInfo { type_name: "KeyError", message: "u", '
             'mro: ["KeyError", "LookupError", "Exception"] })', "KeyError: u"),
            ("Interrupted", "KeyboardInterrupt"), ("Exit(3)", "exit(3)"), ("Return(nil)", "return signal"),
            ("Break", "break signal"), ("Continue", "continue signal"),
            ('RuntimeError("HOF builtin signal")', "HOF builtin signal"),
        ])


if __name__ == "__main__":
    unittest.main()
