"""The VM's error displays and the standalone globals map."""
import unittest

import _ombrel_values as v


class ErrorDisplays(unittest.TestCase):
    def test_every_variant(self):
        self.assertEqual(v.vm_error_displays(), [
            "WeirdError: VM stack underflow", "WeirdError: VM frame stack overflow",
            "NameError: name 'x' is not defined", "NameError: name 'y' is odd",
            "NameError: name 'name ' is not defined", "AttributeError: a", "TypeError: t", "plain",
            "ValueError: v", "IndexError: i", "KeyError: k", "ZeroDivisionError: z",
            "MemoryLimitExceeded: m", "ValueError: ", "KeyboardInterrupt", "exit(-1)",
            "return signal", "break signal", "continue signal",
        ])

    def test_python_error_display(self):
        class Inner:
            class Oops(Exception):
                pass

        class BadStr(Exception):
            def __str__(self):
                raise RuntimeError

        def raiser(e):
            def f():
                raise e
            return f

        self.assertEqual(v.runtime_display_of(lambda: 1 / 0), "ZeroDivisionError: division by zero")
        self.assertEqual(v.runtime_display_of(raiser(Inner.Oops("x"))),
                         "ErrorDisplays.test_python_error_display.<locals>.Inner.Oops: x")
        self.assertEqual(v.runtime_display_of(raiser(BadStr())),
                         "ErrorDisplays.test_python_error_display.<locals>.BadStr: <exception str() failed>")


class GlobalsOrder(unittest.TestCase):
    def test_store_and_remove(self):
        sets = [("set", n, i) for i, n in enumerate("abc")]
        self.assertEqual(v.globals_steps(sets + [("set", "a", 9)]), [("a", 9), ("b", 1), ("c", 2)])
        # Removing moves the last entry into the removed one's place.
        self.assertEqual(v.globals_steps(sets + [("del", "a")]), [("c", 2), ("b", 1)])
        self.assertEqual(v.globals_steps(sets + [("del", "zz"), ("del", "c")]), [("a", 0), ("b", 1)])


if __name__ == "__main__":
    unittest.main()
