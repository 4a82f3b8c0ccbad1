"""The tree-walker's ND classes: the scheduler with its memo table, depth
limit and pools, the recur handle, the declaration, and the futures with
their states."""
import os
import sys
import unittest

from ombrel import _engine as engine
from ombrel._engine import NDFuture, NDRecur, NDScheduler, NDState

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from ombrel_driver import Context  # noqa: E402

FIB = lambda n, recur: n if n < 2 else recur(n - 1) + recur(n - 2)  # noqa: E731
CHAIN = lambda n, recur: 0 if n == 0 else 1 + recur(n - 1)  # noqa: E731


def picklable_fib(n, recur):
    return n if n < 2 else recur(n - 1) + recur(n - 2)


class SchedulerTest(unittest.TestCase):
    def test_construction_and_repr(self):
        s = NDScheduler()
        self.assertEqual((s.mode, s.memoize_enabled, s.n_workers), ("sequential", False, os.cpu_count() or 4))
        self.assertEqual(repr(s), f"NDScheduler(workers={s.n_workers}, mode='sequential')")
        self.assertEqual(repr(NDScheduler(3, "bogus")), "NDScheduler(workers=3, mode='bogus')")
        for bad in ({"n_workers": -1}, {"n_workers": None}, {"memoize_enabled": 1}, {"mode": 3}):
            with self.subTest(bad=bad), self.assertRaises((TypeError, OverflowError, ValueError)):
                NDScheduler(**bad)

    def test_modes_agree_and_depth_limit(self):
        for mode in ("sequential", "thread", "bogus"):
            with self.subTest(mode=mode):
                s = NDScheduler(2, mode, True)
                self.assertEqual((s.execute_thread if mode == "thread" else s.execute_sync)(25, FIB), 75025)
                s = NDScheduler(2, mode, False)
                run = s.execute_thread if mode == "thread" else s.execute_sync
                # 200 nested steps below the top-level call pass, the 201st fails.
                self.assertEqual(run(200, CHAIN), 200)
                with self.assertRaises(RecursionError) as cm:
                    run(201, CHAIN)
                self.assertEqual(str(cm.exception), "maximum ND recursion depth exceeded")
                self.assertEqual(run(5, CHAIN), 5)

    def test_memo_is_keyed_by_lambda_and_equal_seed(self):
        calls = []

        def tag(name):
            def f(n, recur):
                calls.append((name, n))
                return (name, n)
            return f

        s = NDScheduler(1, "sequential", True)
        a, b = tag("a"), tag("b")
        self.assertEqual(s.execute_sync(1, a), ("a", 1))
        self.assertEqual(s.execute_sync(1.0, a), ("a", 1))   # equal seeds share an entry
        self.assertEqual(s.execute_sync(True, a), ("a", 1))
        self.assertEqual(s.execute_sync(1, b), ("b", 1))     # another lambda does not
        self.assertEqual(s.execute_sync(-1, a), ("a", -1))   # hash(-1) == hash(-2)
        self.assertEqual(s.execute_sync(-2, a), ("a", -2))
        self.assertEqual(s.execute_sync([1, 2], a), ("a", [1, 2]))  # unhashable: not memoised
        self.assertEqual(s.execute_sync("[1, 2]", a), ("a", "[1, 2]"))
        self.assertEqual(s.execute_sync([1, 2], a), ("a", [1, 2]))
        self.assertEqual(len(calls), 7)
        # One entry per hash: -2 replaced -1.
        self.assertEqual(repr(s), "NDScheduler(workers=1, mode='sequential', cache=4)")
        s.clear_cache()
        s.execute_sync(1, a)
        self.assertEqual(len(calls), 8)
        # No memo without the flag, and nothing stored for a failing lambda.
        s2 = NDScheduler(1, "sequential", True)

        def boom(n, recur):
            raise ValueError(n)
        with self.assertRaises(ValueError):
            s2.execute_sync(3, boom)
        self.assertEqual(repr(s2), "NDScheduler(workers=1, mode='sequential', cache=0)")

    def test_depth_refusal_comes_before_the_memo(self):
        s = NDScheduler(1, "sequential", True)
        s.execute_sync(0, CHAIN)
        # The seed 0 is cached, yet the 201st nested step is still refused.
        with self.assertRaises(RecursionError):
            s.execute_sync(201, CHAIN)
        self.assertEqual(s.submit_recursive(0, CHAIN), 0)

    def test_set_mode(self):
        s = NDScheduler(2)
        with self.assertRaises(ValueError) as cm:
            s.set_mode("Thread")
        self.assertEqual(str(cm.exception), "Invalid mode: Thread. Use 'sequential', 'thread', or 'process'")
        self.assertEqual(s.mode, "sequential")
        self.assertIsNone(s.set_mode("thread"))
        self.assertEqual(s.mode, "thread")
        self.assertEqual(repr(NDRecur(s, FIB)), "NDRecur(mode='sequential')")

    def test_process_mode(self):
        s = NDScheduler(2, "process", True)
        self.assertEqual(s.execute_process(20, picklable_fib), 6765)
        self.assertEqual(repr(s), "NDScheduler(workers=2, mode='process', cache=0)")
        with self.assertRaises(Exception):  # a lambda does not pickle: its error comes back
            s.execute_process(3, FIB)
        del s  # shuts the pool down, waiting for it

    def test_unusable_process_pool_runs_here(self):
        import ombrel.nd as nd
        saved = nd._worker_init
        del nd._worker_init
        try:
            s = NDScheduler(2, "sequential")
            self.assertEqual(s.execute_process(15, FIB), 610)
            nd._worker_init = saved
            self.assertEqual(s.execute_process(15, FIB), 610)  # never tried again
        finally:
            nd._worker_init = saved

    def test_thread_bound(self):
        import threading
        s = NDScheduler(1)
        errors = []

        def use():
            try:
                s.execute_sync(1, CHAIN)
            except BaseException as e:  # the binding layer's error for another thread
                errors.append(e)
        t = threading.Thread(target=use)
        t.start()
        t.join()
        self.assertEqual(len(errors), 1)


class RecurAndDeclarationTest(unittest.TestCase):
    def test_recur_forwards_to_submit_recursive(self):
        seen = []

        class Sched:
            def submit_recursive(self, *args):
                seen.append(args)
                return "r"
        f, p = object(), object()
        self.assertEqual(NDRecur(Sched(), f, p)(7), "r")
        self.assertEqual(NDRecur(Sched(), f, mode="bogus")(value=8), "r")
        self.assertEqual(seen, [(7, f, p), (8, f, None)])
        self.assertEqual(repr(NDRecur(Sched(), f, mode="bogus")), "NDRecur(mode='bogus')")
        self.assertIn("'sequential', 'threads', or 'processes'", NDRecur.mode.__doc__)
        with self.assertRaises(TypeError):
            NDRecur(Sched(), f, None, 3)

    def test_declaration_uses_the_context_scheduler(self):
        from ombrel.semantic.opcode import OpCode as O
        for mode, method in (("thread", "execute_thread"), ("process", "execute_process"), ("bogus", "execute_sync")):
            with self.subTest(mode=mode):
                ctx = Context()
                ctx.nd_mode = mode
                reg = engine.Registry(ctx)
                decl = reg.exec_stmt(engine.Op(O.ND_RECURSION, (CHAIN, None)))
                called = []
                ctx.nd_scheduler = type("S", (), {
                    "mode": mode,
                    method: lambda self, seed, fn: called.append(method) or seed,
                })()
                self.assertEqual(decl(4), 4)
                self.assertEqual(called, [method])
        ctx = Context()
        del ctx.nd_mode
        decl = engine.Registry(ctx).exec_stmt(engine.Op(O.ND_RECURSION, (CHAIN, None)))
        self.assertEqual(decl(3), 3)
        self.assertIsInstance(ctx.nd_scheduler, NDScheduler)
        self.assertEqual((ctx.nd_scheduler.mode, ctx.nd_scheduler.memoize_enabled), ("sequential", False))
        first = ctx.nd_scheduler
        decl(2)
        self.assertIs(ctx.nd_scheduler, first)
        self.assertEqual(repr(decl), "NDDeclaration(~~)")


class FutureTest(unittest.TestCase):
    def test_fresh_future(self):
        f = NDFuture()
        self.assertIs(f.state, NDState.PENDING)
        self.assertIs(NDFuture().state, f.state)
        for name in ("value", "exception", "task", "py_future"):
            self.assertIsNone(getattr(f, name))
        self.assertEqual((f.dependencies, f.dependents), ([], []))
        self.assertIsNot(f.dependencies, f.dependents)
        self.assertEqual(repr(f), "NDFuture(PENDING)")
        with self.assertRaises(RuntimeError) as cm:
            f.result()
        self.assertEqual(str(cm.exception), "NDFuture not completed (state=PENDING)")
        with self.assertRaises(TypeError):
            NDFuture(dependencies=(1,))

    def test_state_table(self):
        f = NDFuture()
        f.set_result(None)
        self.assertEqual((f.result(), repr(f), f.is_done()), (None, "NDFuture(COMPLETED, value=None)", True))
        f.set_result(5)
        self.assertEqual(repr(f), "NDFuture(COMPLETED, value=5)")
        f.set_running()
        self.assertEqual((f.state, f.value, f.is_done()), (NDState.RUNNING, 5, False))
        with self.assertRaisesRegex(RuntimeError, r"^NDFuture not completed \(state=RUNNING\)$"):
            f.result()
        err = ValueError("x")
        f.set_exception(err)
        self.assertIsNone(f.value)
        with self.assertRaises(ValueError) as cm:
            f.result()
        self.assertIs(cm.exception, err)
        self.assertEqual(repr(f), "NDFuture(FAILED, exc=ValueError('x'))")
        f.set_exception(None)
        with self.assertRaisesRegex(RuntimeError, "^NDFuture failed$"):
            f.result()

        class BadRepr:
            def __repr__(self):
                raise KeyError
        f.set_result(BadRepr())
        self.assertEqual(repr(f), "NDFuture(COMPLETED, value=?)")

    def test_py_future_timeouts(self):
        seen = []

        class PyFuture:
            def result(self, *args):
                seen.append(args)
                return 9
        f = NDFuture()
        f.py_future = PyFuture()
        self.assertEqual([f.result(), f.result(-1), f.result(0), f.result(timeout=2)], [9, 9, 9, 9])
        self.assertEqual(seen, [(), (), (0.0,), (2.0,)])
        with self.assertRaises(TypeError):
            f.result("soon")

    def test_dependencies(self):
        shared = []
        a, b = NDFuture(task=("seed", None), dependencies=shared), NDFuture()
        self.assertIs(a.dependencies, shared)
        a.add_dependency(b)
        a.add_dependency(b)
        self.assertEqual((len(a.dependencies), b.dependents), (1, [a]))
        self.assertFalse(a.is_ready())
        b.set_result(1)
        self.assertTrue(a.is_ready())
        b.set_running()
        self.assertFalse(a.is_ready())
        a.set_running()
        self.assertFalse(a.is_ready())
        with self.assertRaises(AttributeError):
            a.add_dependency(5)
        self.assertIn(5, a.dependencies)

    def test_state_members(self):
        self.assertEqual([int(s) for s in (NDState.PENDING, NDState.RUNNING, NDState.COMPLETED, NDState.FAILED)],
                         [0, 1, 2, 3])
        self.assertEqual(repr(NDState.COMPLETED), "NDState.COMPLETED")
        self.assertTrue(NDState.COMPLETED == 2 and NDState.COMPLETED != NDState.FAILED)
        self.assertNotEqual(NDState.PENDING, "PENDING")
        with self.assertRaises(TypeError):
            NDState.PENDING < NDState.RUNNING
        with self.assertRaises(TypeError):
            hash(NDState.PENDING)
        with self.assertRaises(TypeError):
            NDState()


if __name__ == "__main__":
    unittest.main()
