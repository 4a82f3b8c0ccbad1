"""HotLoopDetector, the engine's hot-loop detector as Python sees it."""
import unittest

import ombrel._engine as e
import ombrel.jit


class HotLoopDetectorTest(unittest.TestCase):
    def test_a_key_becomes_hot_once(self):
        d = e.HotLoopDetector(3)
        self.assertEqual([d.record_call("f") for _ in range(5)], [False, False, True, False, False])
        self.assertTrue(d.is_hot("f"))
        d.mark_compiled("f")
        self.assertEqual((d.is_hot("f"), d.is_compiled("f"), d.record_call("f")), (False, True, False))
        d.mark_compiled("never")
        self.assertEqual(list(d.get_stats().items()),
                         [("total_functions_tracked", 1), ("hot_functions", 0), ("compiled_functions", 2)])
        self.assertIsNone(d.reset())
        self.assertEqual(list(d.get_stats().values()), [0, 0, 0])
        self.assertFalse(d.record_call("f"))
        self.assertTrue(e.HotLoopDetector(0).record_call("x"))
        self.assertTrue(e.HotLoopDetector(threshold=1).record_call("x"))
        default = e.HotLoopDetector()
        self.assertFalse(any(default.record_call("g") for _ in range(99)))
        self.assertTrue(default.record_call("g"))

    def test_arguments(self):
        for bad, exc in ((-1, OverflowError), (2**32, OverflowError), ("3", TypeError), (1.5, TypeError)):
            with self.assertRaises(exc):
                e.HotLoopDetector(bad)
        d = e.HotLoopDetector()
        for method in (d.record_call, d.mark_compiled, d.is_hot, d.is_compiled):
            with self.assertRaises(TypeError):
                method(1)
        self.assertEqual(e.HotLoopDetector.__text_signature__, "(threshold=...)")
        self.assertIn("became hot", d.record_call.__doc__)

    def test_the_package_module_offers_it(self):
        self.assertIs(ombrel.jit.HotLoopDetector, e.HotLoopDetector)
        c = e.ContextBase()
        c.jit_enabled = True
        c._init_jit()
        self.assertIsInstance(c.jit_detector, e.HotLoopDetector)


if __name__ == "__main__":
    unittest.main()
