"""ContextBase: fields, scope operations, mark_pure and _init_jit."""
import sys
import types
import unittest
from unittest import mock

from ombrel import _engine as e
from ombrel import exc


class ContextFieldTests(unittest.TestCase):
    def test_defaults(self):
        c = e.ContextBase(1, 2, x=3)
        self.assertEqual((c.nd_mode, c.nd_workers, c.tco_enabled, c.jit_enabled, c.jit_all),
                         ("sequential", 0, True, False, False))
        self.assertEqual((c.globals, c.pure_functions, c.call_stack, c._extensions), ({}, set(), [], {}))
        self.assertIsNone(c.result)
        self.assertIsNone(c.logger)
        self.assertEqual(c.locals.depth(), 1)
        c.call_stack.append("f")
        self.assertEqual(c.call_stack, ["f"])
        c.extra = 5  # subclasses and users keep their own attributes
        self.assertEqual(c.extra, 5)

    def test_assignments(self):
        c = e.ContextBase()
        c.result = 4
        c.result = None
        self.assertIsNone(c.result)
        c.logger = None
        cases = [
            ("nd_workers", 2 ** 31, OverflowError),
            ("pure_functions", frozenset(), TypeError),
            ("globals", None, TypeError),
            ("nd_mode", 1, TypeError),
            ("tco_enabled", 1, TypeError),
            ("call_stack", (), TypeError),
        ]
        for name, value, error in cases:
            with self.subTest(name=name):
                before = getattr(c, name)
                with self.assertRaises(error):
                    setattr(c, name, value)
                self.assertEqual(getattr(c, name), before)
        with self.assertRaises(AttributeError):
            c.locals = e.Scope()

    def test_subclass(self):
        class Context(e.ContextBase):
            def __init__(self, name):
                self.name = name
        c = Context("x")
        self.assertEqual((type(c), c.name, c.nd_mode), (Context, "x", "sequential"))


class ScopeOperationTests(unittest.TestCase):
    def test_push_and_pop(self):
        c = e.ContextBase()
        with self.assertRaises(exc.OmbrelWeirdError) as cm:
            c.pop_scope()
        self.assertEqual(str(cm.exception), "Cannot pop the global scope.")
        c.locals.set("a", 0)
        c.push_scope({"a": 1})
        self.assertEqual(c.locals.get("a"), 1)
        c.pop_scope()
        self.assertEqual(c.locals.get("a"), 0)
        other = e.Scope({"b": 2})
        c.push_scope(other)
        self.assertEqual(c.locals.get("b"), 2)
        c.pop_scope()
        with self.assertRaises(AttributeError):
            c.push_scope(5)
        self.assertEqual(c.locals.depth(), 2)
        with self.assertRaises(TypeError):
            c.push_scope({1: 2})
        self.assertEqual(c.locals.depth(), 3)

    def test_capture_and_sync(self):
        c = e.ContextBase()
        c.locals.set("g", 0)
        # Module-level names are read when a function runs, never captured.
        self.assertEqual(c.capture_scope(), {})
        c.push_scope()
        c.locals.set("x", 1)
        c.locals.set("y", [1])
        captured = c.capture_scope()
        self.assertEqual(captured, {"x": 1, "y": [1]})
        y_before = captured["y"]
        c.push_scope_with_capture(captured)
        c.locals._set("x", 2)
        c.pop_scope_with_sync(captured)
        self.assertEqual((captured["x"], c.locals.get("x")), (2, 2))
        self.assertIs(c.locals.get("y"), y_before)
        c.pop_scope()
        with self.assertRaises(exc.OmbrelWeirdError):
            c.pop_scope_with_sync({})
        with self.assertRaises(TypeError):
            c.sync_captures([])

    def test_pending_super_follows_the_type(self):
        # A call reads `_pending_super` from the instance while the type defines none; once the type does, the
        # attribute is read as Python reads it, on the very next call.
        sys.path.insert(0, __file__.rsplit("/", 1)[0])
        from ombrel_driver import Driver
        d = Driver()
        d.run("f = () => { super }")
        with self.assertRaises(Exception):
            d.run("f()")
        del d.ctx._pending_super
        e.ContextBase._pending_super = "from the type"
        try:
            self.assertEqual(d.run("f()"), "from the type")
            self.assertIsNone(d.ctx._pending_super)
        finally:
            del e.ContextBase._pending_super
        with self.assertRaises(Exception):
            d.run("f()")

    def test_pending_super_written_between_calls(self):
        # A call that found no pending `super` must still see one written afterwards, whether set on the
        # instance or through a replaced instance dict, and see it gone again once cleared.
        sys.path.insert(0, __file__.rsplit("/", 1)[0])
        from ombrel_driver import Driver
        d = Driver()
        d.run("f = () => { super }")
        for write in (lambda v: setattr(d.ctx, "_pending_super", v),
                      lambda v: d.ctx.__dict__.update(_pending_super=v),
                      lambda v: setattr(d.ctx, "__dict__", {**d.ctx.__dict__, "_pending_super": v})):
            with self.assertRaises(Exception):
                d.run("f()")
            write("pending")
            self.assertEqual(d.run("f()"), "pending")
            self.assertIsNone(d.ctx._pending_super)


class MarkPureAndJitTests(unittest.TestCase):
    def test_mark_pure(self):
        c = e.ContextBase()
        code = types.SimpleNamespace(is_pure=False)
        f = types.SimpleNamespace(__name__="f", vm_code=code)
        self.assertIs(c.mark_pure(f), f)
        self.assertEqual((c.pure_functions, code.is_pure), ({"f"}, True))
        bare = object()
        self.assertIs(c.mark_pure(bare), bare)

    def test_init_jit(self):
        c = e.ContextBase()
        c.jit_enabled = True
        with mock.patch.dict(sys.modules, {"ombrel.jit": None}):
            c._init_jit()
        self.assertIsNone(c.jit_detector)
        self.assertFalse(c.jit_enabled)
        made = []
        fake = types.SimpleNamespace(HotLoopDetector=lambda n: made.append(n) or ("detector", n))
        with mock.patch.dict(sys.modules, {"ombrel.jit": fake}):
            c._init_jit()
            c._init_jit()
        self.assertEqual((made, c.jit_detector), ([100], ("detector", 100)))


if __name__ == "__main__":
    unittest.main()
