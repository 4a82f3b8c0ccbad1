"""Broadcasting: dispatch, collection operations and the vector kernels,
the kernels checked against Python element by element."""
import math
import operator
import random
import sys
import unittest

from ombrel._engine import Op, Ref, Registry
from ombrel.nodes import Broadcast
from ombrel.semantic.opcode import OpCode as O

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from ombrel_driver import Context  # noqa: E402

SYMBOLS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv,
           "//": operator.floordiv, "%": operator.mod, "**": operator.pow, "<": operator.lt, "<=": operator.le,
           ">": operator.gt, ">=": operator.ge, "==": operator.eq, "!=": operator.ne}


def outcome(f):
    try:
        return ("ok", f())
    except Exception as e:  # the same exception type on both sides
        return ("err", type(e))


def same(a, b):
    """Equal with types, NaN and the sign of zero."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    return a == b


class Base(unittest.TestCase):
    def setUp(self):
        self.ctx = Context()
        self.r = Registry(self.ctx)

    def ap(self, target, op, operand=None, is_filter=False):
        return self.r._apply_broadcast(target, op, operand, is_filter)


class KernelDifferentialTest(Base):
    def values(self, rng):
        pool = [0, 1, -1, 2, -7, 7, 2 ** 62, -2 ** 63, 2 ** 63 - 1, 2 ** 63, 2 ** 53 + 1, 3, 10 ** 20,
                True, False, 0.0, -0.0, 1.5, -2.5, 0.1, float("nan"), float("inf"), -float("inf"), 5e-324,
                1e308, 7.0, -3.0]
        return [rng.choice(pool) for _ in range(rng.randrange(0, 34))]

    def test_list_tuple_and_python_agree(self):
        rng = random.Random(1234)
        for trial in range(600):
            mode = rng.random()
            xs = self.values(rng)
            if mode < 0.4:
                xs = [x for x in xs if type(x) is int] or [1]
            elif mode < 0.8:
                xs = [x for x in xs if type(x) is float] or [1.0]
            sym = rng.choice(list(SYMBOLS))
            s = rng.choice([0, 1, -1, 2, -2, 3, 62, 63, 2 ** 60, 2 ** 53 + 1, 0.0, -0.0, 0.5, 2.0, -1.5,
                            float("nan"), float("inf"), True])
            if sym == "**":
                s = rng.choice([0, 1, 2, 3, 62, 63, -1, 0.5, 2.0, -1.5, float("nan")])
                xs = [x for x in xs if not (type(x) is int and abs(x) > 2 ** 64)]
            fn = SYMBOLS[sym]
            for is_filter in (False, True):
                if is_filter and sym not in ("<", "<=", ">", ">=", "==", "!="):
                    continue
                if is_filter:
                    expected = outcome(lambda: [x for x in xs if fn(x, s)])
                else:
                    expected = outcome(lambda: [fn(x, s) for x in xs])
                got = outcome(lambda: self.ap(list(xs), sym, s, is_filter))
                via_tuple = outcome(lambda: self.ap(tuple(xs), sym, s, is_filter))
                with self.subTest(trial=trial, xs=xs, sym=sym, s=s, is_filter=is_filter):
                    self.assertEqual(got[0], expected[0])
                    if got[0] == "ok":
                        self.assertTrue(same(got[1], expected[1]), (got, expected))
                        self.assertTrue(same(list(via_tuple[1]), expected[1]))
                    else:
                        self.assertEqual(got[1], expected[1])

    def test_named_cases(self):
        cases = [([7, -7], "//", -2, [-4, 3]), ([7, -7], "%", -2, [-1, -1]), ([7, -7], "%", 2, [1, 1]),
                 ([2], "**", 62, [2 ** 62]), ([2], "**", 63, [2 ** 63]), ([1.5, 2], "+", 1, [2.5, 3]),
                 ([1, 2.5], "+", 1, [2, 3.5]), ([1.0], "//", 0.1, [9.0]), ([-2 ** 63], "//", -1, [2 ** 63]),
                 ([-2 ** 63], "%", -1, [0])]
        for xs, sym, s, expected in cases:
            with self.subTest(xs=xs, sym=sym, s=s):
                got = self.ap(xs, sym, s)
                self.assertEqual(got, expected)
                self.assertEqual([type(x) for x in got], [type(x) for x in expected])
        with self.assertRaises(ZeroDivisionError):
            self.ap([1, 2], "/", 0)
        with self.assertRaises(ZeroDivisionError):
            self.ap([1.0], "/", 0)
        self.assertEqual(self.ap([5, 1, 7], ">", 4.5, True), [5, 7])

    def test_foreign_numbers_keep_their_operators(self):
        class MyInt(int):
            def __add__(self, other):
                return "mine"

        class Index:
            def __index__(self):
                return 3

            def __add__(self, other):
                return "index"
        self.assertEqual(self.ap([MyInt(1), 2], "+", 1), ["mine", 3])
        self.assertEqual(self.ap([1, MyInt(1)], "+", 1), [2, "mine"])
        self.assertEqual(self.ap([Index()], "+", 1), ["index"])
        self.assertEqual(self.ap([True, 2], "+", 1), [2, 3])
        self.assertEqual(self.ap([1, 2], "+", True), [2, 3])

    def test_filters_keep_elements(self):
        big = 2 ** 60 + 1
        xs = [big, 0.5]
        self.assertIs(self.ap(xs, ">", 1, True)[0], big)
        floats = [1.25, 3.5]
        self.assertIs(self.ap(floats, ">", 1.0, True)[1], floats[1])


class DispatchTest(Base):
    def test_symbols_callables_masks(self):
        self.assertEqual(self.ap([1, 2, 3], "+", 10), [11, 12, 13])
        with self.assertRaises(TypeError):
            self.ap([1, "a"], "+", 1)
        self.assertEqual(self.ap([1, -2], "-"), [-1, 2])
        with self.assertRaises(ValueError) as cm:
            self.ap([1, 2], "*")
        self.assertEqual(str(cm.exception), "Binary operator '*' requires an operand")
        self.assertEqual(self.ap([0, 1, 2], "not"), [True, False, False])
        self.assertEqual(self.ap([0, 1, 2], "not", None, True), [0])
        self.assertEqual(self.ap([3, -4], "abs", 99), [3, 4])
        self.assertEqual(self.ap([1, 2], lambda x: x * 10, 5), [10, 20])
        self.assertEqual(self.ap([1, 2, 3], [True, False, True]), [1, 3])
        for mask, name in (([1, 0], "list"), ((1, 0), "tuple")):
            with self.assertRaises(TypeError) as cm:
                self.ap([1, 2], mask)
            self.assertEqual(str(cm.exception),
                             f"Mask must be a list or tuple of booleans, got {name} with non-boolean elements")
        with self.assertRaises(TypeError) as cm:
            self.ap([1, 2], [True, False], 1)
        self.assertEqual(str(cm.exception), "Invalid broadcast operator: [True, False]")
        self.assertEqual(self.ap([0, 1], "or", 5), [5, 1])
        self.assertEqual(self.ap([0, 1], "or", 5, True), [0, 1])
        self.assertEqual(self.ap([1, 2, 3], ">", 1, True), [2, 3])
        self.assertEqual(self.ap((1, 2, 3), ">", 1, True), (2, 3))

    def test_errors_and_globals(self):
        messages = [(("~~",), ValueError, "ND operator '~~' requires an operand (lambda or function)"),
                    (("~~", 1, True), ValueError, "Unknown filter operator: ~~"),
                    (("what",), ValueError, "Unknown broadcast operator: what"),
                    (("*", None, True), ValueError, "Filter operator '*' requires an operand"),
                    (("and", None, True), ValueError, "Filter operator 'and' requires an operand"),
                    (("or",), ValueError, "Operator 'or' requires an operand")]
        for args, cls, text in messages:
            with self.assertRaises(cls) as cm:
                self.ap([1], *args)
            self.assertEqual(str(cm.exception), text)

        def double(x):
            return 2 * x
        double.is_pure = True
        self.ctx.globals["double"] = double
        self.assertEqual(self.ap([1, 2], "double"), [2, 4])
        self.assertIn("double", self.ctx.pure_functions)
        with self.assertRaises(ValueError):
            self.ap([1, 2], "double", None, True)

    def test_collections(self):
        double = lambda x: x * 2
        self.assertEqual(self.r._broadcast_map_helper([[1, 2], (3, 4), "ab"], double), [[2, 4], (6, 8), "abab"])
        self.assertEqual(sorted(self.r._broadcast_map_helper({1, 2}, double)), [2, 4])
        self.assertEqual(self.r._broadcast_map_helper(5, double), 10)
        self.assertEqual(self.ap("abc", lambda s: True, None, True), ["abc"])
        self.assertEqual(self.ap("abc", [True, False, True]), ["a", "c"])
        with self.assertRaises(ValueError) as cm:
            self.ap([1, 2], [True])
        self.assertEqual(str(cm.exception), "Mask size mismatch: target has 2 elements, mask has 1")
        self.assertEqual(self.ap([[1, 2], [3, 4]], "+", [10, 20]), [[11, 22], [13, 24]])
        with self.assertRaises(TypeError) as cm:
            self.ap([[1, 2], 3], "+", [1, 2])
        self.assertEqual(str(cm.exception), "Cannot broadcast int with list")
        with self.assertRaises(ValueError) as cm:
            self.ap([1, 2, 3], "+", [1, 2])
        self.assertEqual(str(cm.exception), "Broadcast size mismatch: 3 vs 2")
        self.assertEqual(self.ap([], "+", []), [])

    def test_self_containing_list(self):
        xs = [1]
        xs.append(xs)
        with self.assertRaises(RecursionError):
            self.r._broadcast_map_helper(xs, lambda x: x)
        rows = []
        rows.append(rows)
        with self.assertRaises(RecursionError):
            self.ap(rows, "+", [1])

    def test_nodes_and_nd(self):
        node = Broadcast(Ref("xs"), "*", Op(O.ADD, (1, 1)), False)
        self.ctx.locals.set("xs", [1, 2])
        self.assertEqual(self.r.exec_stmt(node), [2, 4])
        self.assertEqual(self.r._handle_broadcast(Broadcast([1, 2], ">", 1, True)), [2])
        inc = lambda x: "none" if x is None else x + 1
        # Elements are data, None included; the operand is never evaluated.
        nd_map = Broadcast([1, None], Op(O.ND_MAP, (inc, None)), Ref("never"), False)
        self.assertEqual(self.r.exec_stmt(nd_map), [2, "none"])
        self.assertEqual(self.ap((1, None), "~~", lambda v, recur: v), (1, None))
        fact = lambda n, recur: 1 if n <= 1 else n * recur(n - 1)
        self.assertEqual(self.ap([3, 5], "~~", fact), [6, 120])


if __name__ == "__main__":
    unittest.main()
