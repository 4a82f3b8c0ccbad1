"""Function and Lambda over a small stand-in registry and context: binding,
tail calls, the collector and pickling."""
import gc
import os
import pickle
import subprocess
import sys
import unittest

from ombrel import _engine as e
from ombrel.nodes import ReturnValue, TailCall


class Scope:
    def __init__(self):
        self.frames = [{}]

    def _set_param(self, name, value):
        self.frames[-1][name] = value

    _set = _set_param

    def get(self, name):
        for f in reversed(self.frames):
            if name in f:
                return f[name]
        raise NameError(name)


class Context:
    def __init__(self):
        self.locals = Scope()
        self.jit_enabled = False
        self._pending_super = None
        self.pushes = 0

    def capture_scope(self):
        return dict(self.locals.frames[-1])

    def push_scope_with_capture(self, scope):
        if not isinstance(scope, dict):
            raise TypeError("bad scope")
        self.pushes += 1
        self.locals.frames.append(dict(scope))

    def pop_scope_with_sync(self, scope):
        self.locals.frames.pop()


class Registry:
    """Bodies and defaults are Python callables of the scope."""

    def __init__(self):
        self.ctx = Context()

    def exec_stmt(self, node):
        return node(self.ctx.locals)


def body(fn):
    return fn


class Binding(unittest.TestCase):
    def setUp(self):
        self.reg = Registry()

    def test_binding_table(self):
        evaluated = []

        def default_b(scope):
            evaluated.append(1)
            return 10

        f = e.Function("f", ["a", ("b", default_b)], lambda s: (s.get("a"), s.get("b")), self.reg)
        self.assertEqual(f(1), (1, 10))
        self.assertEqual(f(1, b=2), (1, 2))
        self.assertEqual(len(evaluated), 1)  # a default given by keyword is not evaluated
        g = e.Function("g", ("a", ("*", "rest")), lambda s: (s.get("a"), s.get("rest")), self.reg)
        self.assertEqual(g(1, 2, 3), (1, (2, 3)))
        self.assertEqual(g(1), (1, ()))
        # A (name, None) pair is the default None (what older IR wrote for every parameter); (name,) is required.
        h = e.Function("h", [("a",), ("b", None), ("c", default_b)], lambda s: s.get("b"), self.reg)
        self.assertIsNone(h(1))
        self.assertEqual(h(b=2, a=1), 2)
        t = e.Function("t", ["a", ("b",), ("c", None)], None, self.reg)
        lam = e.Lambda(lambda s: None, self.reg, [("a",)])
        named = e.Lambda(lambda s: None, self.reg, [("a",)])
        named.closure_scope["sq"] = named  # what binding a lambda to a name leaves
        for call, message in [
            (lambda: h(1, 2, 3, 4), "h() takes from 1 to 3 positional arguments but 4 were given"),
            (lambda: t(), "t() missing 2 required positional arguments: 'a' and 'b'"),
            (lambda: t(b=1), "t() missing 1 required positional argument: 'a'"),
            (lambda: h(b=2), "h() missing 1 required positional argument: 'a'"),
            (lambda: lam(1, 2), "<lambda>() takes 1 positional argument but 2 were given"),
            (lambda: named(1, 2), "sq() takes 1 positional argument but 2 were given"),
            (lambda: e.Function("k", [], None, self.reg)(1), "k() takes 0 positional arguments but 1 was given"),
            (lambda: h(1, 2, z=4), "h() got an unexpected keyword argument 'z'"),
            (lambda: h(1, 2, 3, 4, z=4), "h() got an unexpected keyword argument 'z'"),  # keywords come first
            (lambda: h(1, 2, a=4), "h() got multiple values for argument 'a'"),
            (lambda: g(1, rest=2), "g() got an unexpected keyword argument 'rest'"),
            (lambda: e.Function("k", [], lambda s: s.get("extra"), self.reg)(extra=4),
             "k() got an unexpected keyword argument 'extra'"),
        ]:
            with self.subTest(message), self.assertRaises(TypeError) as caught:
                call()
            self.assertEqual(str(caught.exception), message)

        def returns(scope):
            raise ReturnValue(5)
        self.assertEqual(e.Function("r", [], returns, self.reg)(), 5)

    def test_reprs_and_ids(self):
        params = [("x", 0), "y"]
        f = e.Function("add", params, None, self.reg)
        self.assertEqual(repr(f), "<Function add(x, y)>")
        self.assertIs(f.params, params)
        self.assertEqual(repr(e.Function("f", [], None, self.reg)), "<Function f()>")
        self.assertEqual(repr(e.Function("f", {}, None, self.reg)), "<Function f()>")
        self.assertEqual(repr(e.Lambda(None, self.reg)), "<Lambda>")
        self.assertEqual(repr(e.Lambda(None, self.reg, ("a",))), "<Lambda (a)>")
        self.assertRegex(f.jit_func_id, r"^func_add_[0-9a-f]+$")
        b = object()
        self.assertEqual(e.Lambda(b, self.reg).jit_func_id, e.Lambda(b, self.reg).jit_func_id)
        self.assertRegex(e.Lambda(b, self.reg).jit_func_id, r"^lambda_[0-9a-f]+$")
        with self.assertRaises(TypeError):
            e.Function(1, [], None, self.reg)

    def test_deep_tail_calls(self):
        reg = self.reg

        def step(scope):
            n = scope.get("n")
            if n == 0:
                return "done"
            return TailCall(countdown, (n - 1,), None)

        countdown = e.Function("countdown", ["n"], step, reg)
        limit = sys.getrecursionlimit()
        self.assertEqual(countdown(limit * 20), "done")
        self.assertEqual(reg.ctx.pushes, 1)
        self.assertEqual(len(reg.ctx.locals.frames), 1)
        # A tail call to a builtin returns its result.
        self.assertEqual(e.Function("b", [], lambda s: TailCall(len, ([1, 2],), None), reg)(), 2)

    def test_collector_clears_cycles(self):
        import weakref

        class Sentinel:
            pass

        f = e.Function("f", [], lambda s: 1, self.reg)
        token = Sentinel()
        f.closure_scope["me"] = f  # a function stored in the scope it captured
        f.closure_scope["token"] = token
        probe = weakref.ref(token)
        del f, token
        gc.collect()
        self.assertIsNone(probe())


class Pickling(unittest.TestCase):
    def test_registry_cell_and_round_trip(self):
        code = r"""
import pickle, sys
sys.path[:0] = %r
from ombrel import _engine as e
import test_function_objects as t
print(e.get_global_registry())
reg = t.Registry()
e.set_global_registry(reg)
e.set_global_registry(t.Registry())
assert e.get_global_registry() is reg
reg.ctx.locals.frames[-1].update(n=3, gen=(i for i in ()))
f = e.Function("f", ["a"], "BODY", reg)
lam = e.Lambda("LBODY", reg, ["x"])
lam.closure_scope["f"] = lam
lam.closure_scope["g"] = lam
f2 = pickle.loads(pickle.dumps(f))
assert (f2.name, f2.params, f2.body, f2.jit_func_id) == ("f", ["a"], "BODY", f.jit_func_id)
reg.ctx.locals.frames[-1].clear()
l2 = pickle.loads(pickle.dumps(lam))
assert l2.closure_scope["f"] is l2 and l2.closure_scope["g"] is l2
assert reg.ctx.locals.frames[-1] == {"n": 3}, reg.ctx.locals.frames
print("ok")
""" % (sys.path[:3],)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             cwd=os.path.dirname(__file__))
        self.assertEqual(out.stdout.split(), ["None", "ok"], out.stderr)

    def test_without_registry(self):
        code = ("import sys; sys.path[:0] = %r\nfrom ombrel import _engine as e\n"
                "try:\n    e._reconstruct_function('f', [], None, 'id')\n"
                "except RuntimeError as x:\n    print(x)\n" % (sys.path[:3],))
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        self.assertEqual(out.stdout.strip(),
                         "No registry for pickle reconstruction. Call set_global_registry() first.", out.stderr)


if __name__ == "__main__":
    unittest.main()
