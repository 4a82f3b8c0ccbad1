"""The two hosts' operations, the standalone globals and GlobalsProxy."""
import threading
import unittest

import _ombrel_objmodel as om
from ombrel import _engine as e

NONE = (None, None)


class HostOperations(unittest.TestCase):
    def test_shared_operations(self):
        class Near:
            colour = 1

        class BadContains:
            def __contains__(self, x):
                raise ValueError("nope")

        for python_host in (False, True):
            with self.subTest(python_host=python_host):
                op = lambda name, *a: om.host_op(python_host, name, NONE + a)
                self.assertEqual(op("call_operator", 3, 1, 0), "ZeroDivisionError: division by zero")
                self.assertTrue(op("call_operator", 0, 1, "a").startswith("TypeError: unsupported operand"))
                self.assertEqual(op("call_operator", 7, 1, 2), True)
                self.assertIs(op("contains", 2, [1, 2]), True)
                self.assertEqual(op("contains", 2, BadContains()), "ValueError: nope")
                self.assertEqual(op("get_attr", Near(), "color"),
                                 "AttributeError: 'Near' object has no attribute 'color'. Did you mean 'colour'?")
                self.assertEqual(op("get_attr", Near(), "zzzzzz"),
                                 "AttributeError: 'Near' object has no attribute 'zzzzzz'")

    def test_standalone_specifics(self):
        op = lambda name, *a: om.host_op(False, name, NONE + a)
        self.assertEqual(op("registry"), "Registry not available in standalone mode")
        self.assertEqual(op("globals_roundtrip", "x", 5), (True, 5, None))
        d = {"a": 1}
        self.assertIsNone(op("merge", d))
        self.assertEqual(d, {"a": 1})
        two = lambda a, b: a
        self.assertEqual(op("nd_map", [1], e.Function("f", ["a", "b"], None, _Reg())),
                         "TypeError: ~> expects a function with 1 parameters, got 2")
        self.assertEqual(op("nd_recursion", 1, e.Function("f", ["a"], None, _Reg())),
                         "TypeError: ~~ expects a function with 2 parameters (value, recur), got 1")
        self.assertEqual(op("nd_map", [1, 2], lambda x: x * 10), [10, 20])
        self.assertEqual(op("nd_map", 3, lambda x: x * 10), 30)
        self.assertEqual(op("nd_map_each", ([1], (2, 3)), lambda x: x + 1), ([2], (3, 4)))
        fib = lambda n, recur: n if n < 2 else recur(n - 1) + recur(n - 2)
        self.assertEqual(op("nd_recursion", 10, fib), 55)
        deep = lambda n, recur: recur(n + 1)
        self.assertIn("maximum ND recursion depth exceeded", op("nd_recursion", 0, deep))

    def test_standalone_broadcast(self):
        b = lambda target, op, operand=None, filt=False: om.host_op(False, "broadcast", NONE + (target, op, operand, filt))
        self.assertEqual(b([1, 2], lambda x: x * 2), [2, 4])
        self.assertEqual(b([1, 2, 3], "+", 1), [2, 3, 4])
        self.assertEqual(b((1, 2, 3), "+", 1), (2, 3, 4))
        self.assertEqual(b([1], "add", 1), "Unsupported broadcast operation in standalone mode: add")
        self.assertEqual(b([1, 5, 3], ">", 2, True), [5, 3])
        self.assertEqual(b([0, 2], "and", 7), [0, 7])
        self.assertEqual(b([1, 2, 3], [True, False, True], None, True), [1, 3])
        self.assertEqual(b([1, 2], [1, 2], None, True),
                         "TypeError: Mask must be a list or tuple of booleans, got list with non-boolean elements")
        self.assertEqual(b([1], "@@", 1), "Unsupported broadcast operation in standalone mode: @@")

    def test_python_host_specifics(self):
        g = {"a": 1}
        op = lambda name, *a, ctx=None, glob=g: om.host_op(True, name, (glob, ctx) + a)
        self.assertEqual(op("registry"), "Context not available")
        self.assertEqual(op("globals_roundtrip", "x", 5), (True, 5, None))
        d = {"a": 0, "b": 2}
        self.assertIsNone(op("merge", d))
        self.assertEqual(d, {"a": 1, "b": 2})
        # Without a globals dict: nothing is bound and nothing fails.
        self.assertEqual(op("globals_roundtrip", "x", 5, glob=[]), (False, None, None))

        class Reg:
            def execute_nd_map_py(self, data, fn):
                return ("mapped", data)

        class Ctx:
            _registry = Reg()

        self.assertEqual(op("nd_map_each", (1, 2), None, ctx=Ctx()), (("mapped", 1), ("mapped", 2)))


class _Reg:
    class ctx:
        @staticmethod
        def capture_scope():
            return {}


class StandaloneGlobals(unittest.TestCase):
    def test_fresh_globals_in_order(self):
        g = om.standalone_proxy()
        names = g.keys()
        self.assertEqual(names[:3], ["abs", "min", "max"])
        self.assertEqual(names[-4:], ["META", "ND", "RUNTIME", "import"])
        i = names.index("True")
        self.assertEqual(names[i:i + 9], ["True", "False", "None", "jit", "pure", "cached", "freeze", "thaw", "fold"])
        self.assertIs(g["freeze"], e.freeze)
        self.assertEqual(names[i + 9:i + 14], ["reduce", "__ombrel_spread_list", "__ombrel_spread_tuple",
                                               "__ombrel_spread_set", "__ombrel_spread_dict"])
        self.assertIs(g["True"], True)
        self.assertIs(g["META"].main, True)
        self.assertEqual(g["RUNTIME"].smallint_max, 2**46 - 1)
        with self.assertRaisesRegex(ValueError, r"^reduce\(\) of empty sequence with no initial value$"):
            g["reduce"]([], max)
        self.assertEqual(g["fold"]([], 0, None), 0)
        self.assertEqual(g["__ombrel_spread_dict"]([(True, {"a": 1}), (False, "b", 2)]), {"a": 1, "b": 2})
        self.assertEqual(g["__ombrel_spread_tuple"]([(True, [1, 2]), (False, 3)]), (1, 2, 3))
        self.assertEqual(type(g["import"]).__name__, "ImportLoader")

    def test_loader_reads_the_interpreter_extension_suffix(self):
        import sysconfig
        self.assertEqual(om.loader_ext_suffix(), sysconfig.get_config_var("EXT_SUFFIX"))

    def test_proxy_mapping(self):
        g = om.standalone_proxy()
        before = g.keys()
        g["x"] = [1]
        self.assertEqual(g["x"], [1])
        self.assertIn("x", g)
        self.assertEqual(len(g), len(before) + 1)
        self.assertEqual(g.get("nope"), None)
        self.assertEqual(g.get("nope", 5), 5)
        with self.assertRaises(KeyError) as cm:
            g["nope"]
        self.assertEqual(cm.exception.args, ("nope",))
        with self.assertRaisesRegex(NotImplementedError, "can't delete item"):
            del g["x"]
        with self.assertRaises(TypeError):
            g[1] = 2
        with self.assertRaises(TypeError):
            1 in g
        g.update({"y": 1, 2: 3})
        self.assertEqual(g["y"], 1)
        self.assertIsNone(g.update([("z", 1)]))
        self.assertNotIn("z", g)
        self.assertEqual(list(g)[-2:], ["x", "y"])
        self.assertEqual(g.items()[-1], ("y", 1))
        self.assertNotIn("x", before)

    def test_proxy_from_another_thread_is_refused(self):
        g = om.standalone_proxy()
        errors = []

        def use():
            try:
                g.keys()
            except BaseException as exc:  # the binding layer's fault
                errors.append(str(exc))

        t = threading.Thread(target=use)
        t.start()
        t.join()
        self.assertEqual(len(errors), 1)
        self.assertIn("is unsendable, but sent to another thread", errors[0])

    def test_proxy_converts_through_its_owner(self):
        om.install_registry()
        om.define_struct("Point", ["x", "y"], {}, {})
        g = om.owned_globals()
        om.install_registry()  # another VM is active on the thread now
        self.assertEqual(repr(g["p"]), "Point(x=5, y=6)")
        om.end_owner()
        with self.assertRaisesRegex(RuntimeError, "the VM that owns these globals is gone"):
            g["p"]

    def test_py_vm_context(self):
        self.assertIsNone(e.PyVMContext(1, 2).set_registry(None))


if __name__ == "__main__":
    unittest.main()
