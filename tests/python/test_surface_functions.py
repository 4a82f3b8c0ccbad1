"""process_input and extract_name_from_error; the extension's exported symbols."""
import ctypes
import os
import unittest

from ombrel import _engine as e


class Front:
    def __init__(self):
        self.calls = []

    def parse(self, text):
        self.calls.append(("parse", text))
        return "parsed"

    def execute(self):
        self.calls.append(("execute",))
        return "ran"


class ProcessInputTests(unittest.TestCase):
    def test_levels(self):
        f = Front()
        self.assertEqual(e.process_input(f, "x = 1"), "ran")
        self.assertEqual(f.calls, [("parse", "x = 1"), ("execute",)])
        f = Front()
        self.assertEqual(e.process_input(f, "(", 2), "parsed")
        self.assertEqual(f.calls, [("parse", "(")])
        nodes = e.process_input(None, "a = 1\nb = 2\nc = 3", 1)
        self.assertEqual(len(nodes), 3)
        self.assertTrue(all(type(n) is e.IRNode for n in nodes))
        self.assertEqual(type(e.process_input(None, "1 + 2", 0)).__name__, "TreeNode")

    def test_errors(self):
        f = Front()
        with self.assertRaises(ValueError) as cm:
            e.process_input(f, "x", 4)
        self.assertEqual(str(cm.exception), "Invalid parsing level: 4. Must be 0-3")
        self.assertEqual(f.calls, [])
        with self.assertRaises(OverflowError) as cm:
            e.process_input(f, "x", -1)
        self.assertIn("while processing 'level'", cm.exception.__notes__)
        with self.assertRaises(TypeError):
            e.process_input(f, 3)
        with self.assertRaises(SyntaxError):
            e.process_input(f, "f(1", 0)

        class Failing(Front):
            def parse(self, text):
                raise KeyError("nope")
        g = Failing()
        with self.assertRaises(KeyError):
            e.process_input(g, "x")
        self.assertEqual(g.calls, [])
        with self.assertRaises(AttributeError):
            e.process_input(object(), "x")


class ExtractNameTests(unittest.TestCase):
    def test_table(self):
        cases = [
            ("name 'foo' is not defined", "foo"),
            ("NameError: name 'foo' is not defined", None),
            ("name 'a' is not defined' is not defined", "a"),
            ("name '' is not defined", ""),
            ("something else", None),
        ]
        for msg, name in cases:
            with self.subTest(msg=msg):
                self.assertEqual(e.extract_name_from_error(msg), name)
        with self.assertRaises(TypeError):
            e.extract_name_from_error(1)


if __name__ == "__main__":
    unittest.main()


class ExtensionSurfaceTests(unittest.TestCase):
    def test_exported_symbols(self):
        # The extension exports its entry and what generated machine code calls by name; the counters the tests
        # read stay inside it.
        lib = ctypes.CDLL(e.__file__, mode=os.RTLD_NOLOAD)
        for name in ("PyInit__engine", "ombrel_unbox_int", "ombrel_unbox_float", "ombrel_call_builtin",
                     "memo_lookup", "memo_store"):
            self.assertTrue(hasattr(lib, name), name)
        for name in ("ombrel_object_table_stats", "ombrel_struct_slot_stats"):
            self.assertFalse(hasattr(lib, name), name)

    def test_registry_functions_documented(self):
        for fn in (e.set_global_registry, e.get_global_registry):
            self.assertIn("registry", fn.__doc__)
