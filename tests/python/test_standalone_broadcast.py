"""The standalone host's broadcast: symbols, masks, callables, its errors as
VM errors, and the current globals put back on every way out."""
import unittest

from _ombrel_treewalk import standalone_broadcast


def sb(target, op, operand=None, is_filter=False, outer=False):
    return standalone_broadcast(target, op, operand, is_filter, outer)


class StandaloneBroadcastTest(unittest.TestCase):
    def test_results(self):
        cases = [(([1, 2, 3], "*", 2), [2, 4, 6]), (([1, -2], "-"), [-1, 2]),
                 (([1, 2], [True, False], None, True), [1]), (([1, 2], [True, False]), [1]),
                 (([1, 9], "<", [5, 5], True), [True, False]), (([1, 9, 3], "<", 5, True), [1, 3]),
                 (([-1], "abs", 7), [1]), (([0, 1], "or", 5), [5, 1]), (([1, 2], lambda x: -x, 9), [-1, -2]),
                 (([1.5, "a"], "*", 2), [3.0, "aa"])]
        for args, expected in cases:
            for outer in (False, True):
                with self.subTest(args=args, outer=outer):
                    self.assertEqual(sb(*args, outer=outer) if len(args) < 5 else None, expected)

    def test_errors(self):
        cases = [(([1, 2, 3], "*"), RuntimeError, "Unsupported broadcast operation in standalone mode: *"),
                 (([1], "~~", 1), RuntimeError, "Unsupported broadcast operation in standalone mode: ~~"),
                 (([1], 3), RuntimeError, "Unsupported broadcast operation in standalone mode: 3"),
                 (([1, 2], (1, 0)), TypeError, "Mask must be a list or tuple of booleans, got tuple with non-boolean elements"),
                 (([1, 2], "+", [1, 2, 3]), RuntimeError, "ValueError: Broadcast size mismatch: 2 vs 3")]
        for args, cls, text in cases:
            for outer in (False, True):
                with self.subTest(args=args, outer=outer):
                    with self.assertRaises(cls) as cm:
                        sb(*args, outer=outer)
                    self.assertIn(text, str(cm.exception))

    def test_interrupt_stays_an_interrupt(self):
        def stop(x):
            raise KeyboardInterrupt
        with self.assertRaises(KeyboardInterrupt):
            sb([1], stop, outer=True)


if __name__ == "__main__":
    unittest.main()
