"""What the ND operations hand to workers in process mode: a VM function taken apart into frozen pieces, and
the answers of a process pool's futures read back in item order."""
import concurrent.futures
import time
import unittest

import _ombrel_objmodel as om


class ExtractVmFunction(unittest.TestCase):
    def test_pieces_and_refusals(self):
        body = b"\x01ir-of-the-body"
        parts = om.extract_probe(body, 2, ["x", "y", "tmp"], {"k": 3, "name": "n", "xs": [1, (2, 3)], "none": None})
        self.assertEqual(parts, (body, [("k", 3), ("name", "n"), ("xs", [1, (2, 3)]), ("none", None)], ["x", "y"]))
        self.assertEqual(om.extract_probe(body, 5, ["x"], {})[2], ["x"])  # no more names than the code has
        # No serialized body, or a captured value a worker cannot rebuild: the Python pool runs it instead.
        self.assertIsNone(om.extract_probe(None, 1, ["x"], {}))
        self.assertIsNone(om.extract_probe(b"", 1, ["x"], {}))
        self.assertIsNone(om.extract_probe(body, 1, ["x"], {"k": 1, "obj": object()}))
        # A value the code never reads stays behind, even one a worker could not rebuild.
        self.assertEqual(om.extract_probe(body, 1, ["x"], {"k": 1, "obj": object(), "n": 2}, ["k"])[1], [("k", 1)])


class CollectFutureResults(unittest.TestCase):
    def test_item_order_and_failures(self):
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            def later(x):
                time.sleep(0.01 * (5 - x))  # finish in reverse order
                return x * 10
            self.assertEqual(om.collect_futures([1, 2, 3, 4], lambda x: pool.submit(later, x)), [10, 20, 30, 40])
            self.assertEqual(om.collect_futures([], lambda x: pool.submit(later, x)), [])

            def boom(x):
                if x == 2:
                    raise ValueError("boom %d" % x)
                return x
            with self.assertRaisesRegex(RuntimeError, r"^ValueError: boom 2$"):
                om.collect_futures([1, 2, 3], lambda x: pool.submit(boom, x))

            submitted = []

            def submit(x):
                if x == 2:
                    raise OSError("pool is gone")
                submitted.append(x)
                return pool.submit(later, x)
            with self.assertRaisesRegex(RuntimeError, r"^OSError: pool is gone$"):
                om.collect_futures([1, 2, 3], submit)
            self.assertEqual(submitted, [1])  # the submitting stops at the failure


if __name__ == "__main__":
    unittest.main()
