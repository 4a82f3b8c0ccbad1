"""OmbrelRuntime and pragma_directives."""
import types
import unittest

from ombrel import _engine as e


class RuntimeTests(unittest.TestCase):
    def test_defaults(self):
        r = e.OmbrelRuntime()
        self.assertEqual((r.version, r.tco, r.optimize, r.debug, r.jit, r.cache, r.modules, r.extensions),
                         ("0.1.1", True, 3, False, True, True, [], []))
        self.assertEqual(repr(r), "<OmbrelRuntime>")

    def test_pragma_context_is_read_live(self):
        pc = e.PragmaContext()
        r = e.OmbrelRuntime(pc)
        self.assertEqual((r.jit, r.optimize, r.tco), (False, pc.optimize_level, True))
        pc.tco_enabled = False
        self.assertFalse(r.tco)
        with self.assertRaises(TypeError):
            r._set_pragma_context(None)
        with self.assertRaises(TypeError):
            e.OmbrelRuntime(3)

    def test_modules_and_extensions(self):
        r = e.OmbrelRuntime()
        for name in ("math", "io", "math"):
            r._add_module(name)
        self.assertEqual(r.modules, ["math", "io"])
        ext = lambda n: types.SimpleNamespace(to_dict=lambda: {"name": n})
        ctx = e.ContextBase()
        ctx._extensions["a"] = ext("a")
        ctx._extensions["b"] = ext("b")
        r._set_context(ctx)
        self.assertEqual(r.extensions, [{"name": "a"}, {"name": "b"}])
        r._set_context(None)
        with self.assertRaises(AttributeError):
            r.extensions

    def test_pragma_directives(self):
        first = e.pragma_directives()
        self.assertEqual(first, ["optimize", "warning", "inline", "pure", "cache", "debug", "tco", "jit",
                                 "nd_mode", "nd_workers", "nd_memoize", "nd_batch_size"])
        first.clear()
        self.assertEqual(len(e.pragma_directives()), 12)


if __name__ == "__main__":
    unittest.main()
