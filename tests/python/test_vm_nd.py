"""ND recursion on the VM: the declaration form, recur-handle calls run as frames with their memo table and
depth guard, the declaration and handle objects from Python, and the ND forms' keyword and scalar cases."""
import threading
import unittest

from ombrel import _engine as engine

FIB = "(n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }"
CHAIN = "f = (n, recur) => { if n == 0 { 0 } else { 1 + recur(n - 1) } }\n"
TAIL_CHAIN = "f = (n, recur) => { if n == 0 { 0 } else { return recur(n - 1) } }\n"
COUNTED_FIB = ("calls = []\nfib = (n, recur) => { calls.append(n)\n if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n"
               "[~~(20, fib), len(calls)]")


def execute(source, memoize=None):
    pipeline = engine.Pipeline()
    if memoize is not None:
        pipeline.set_nd_memoize(memoize)
    return pipeline.execute(source)


class NdProgramsTest(unittest.TestCase):
    def test_results(self):
        cases = [
            ("declaration", f"f = ~~{FIB}\n[f(10), f(1), str(f)]", [55, 1, "NDVmDecl(~~)"]),
            ("declaration closure", "k = 3\nf = ~~(n, recur) => { if n == 0 { k } else { recur(n - 1) * 2 } }\nf(4)", 48),
            ("handle is the last argument", "~~(1, (n, recur) => { str(recur) })", "NDVmRecur(~~)"),
            ("run of a seed", f"~~(20, {FIB})", 6765),
            # hash(-1) == hash(-2) in Python: they must not share a memo entry; 1 and 1.0 are equal and do.
            ("memo compares the argument",
             "g = (n, recur) => { if n == 0 { [recur(-1), recur(-2), recur(1), recur(1.0)] } else { n } }\n~~(0, g)",
             [-1, -2, 1, 1]),
            ("memoised body runs once per argument", COUNTED_FIB, [6765, 21]),
            ("declaration calls have their own memo",
             "calls = []\nf = ~~(n, recur) => { calls.append(n)\n n }\n[f(5), f(5), len(calls)]", [5, 5, 2]),
            ("200 nested calls", CHAIN + "~~(200, f)", 200),
            ("200 nested tail calls", TAIL_CHAIN + "~~(200, f)", 0),
            # Failed calls give their depth back: 300 caught failures leave room for more calls.
            ("depth after caught errors",
             "f = (n, recur) => { if n < 0 { 1 // 0 } else { c = 0\n for i in range(300) {"
             " try { recur(-1 - i) } except { e: ZeroDivisionError => { c = c + 1 } } }\n c } }\n~~(0, f)", 300),
            ("surplus argument to the handle",
             "~~(1, (n, recur) => { if n == 1 { try { recur(2, 3) } except { e: TypeError => { str(e) } } } else { n } })",
             "<lambda>() takes 2 positional arguments but 3 were given"),
            ("keyword argument of ND map", "~>([1, 2], f=(x) => { x * 5 })", [5, 10]),
            ("keyword argument of ND recursion", "~~(5, h=(n, recur) => { if n == 0 { 0 } else { n + recur(n - 1) } })", 15),
            ("nested ND broadcast", f"f = {FIB}\n[[3, 4], [5]].[.[~~ f]]", [[2, 3], [5]]),
            ("ND broadcasts of a scalar", f"f = {FIB}\n[7.[~~ f], 3.[~> (x) => {{ x + 1 }}]]", [13, 4]),
        ]
        for name, source, expected in cases:
            with self.subTest(name):
                self.assertEqual(execute(source), expected)

    def test_every_mode_runs_on_this_thread(self):
        source = f"f = ~~{FIB}\ng = {FIB}\n[f(12), [5, 6].[~~ g], tuple(7, 8).[~> (x) => {{ x * 2 }}], ~~(9, g)]"
        for mode in ["sequential", "thread", "process"]:
            with self.subTest(mode):
                pipeline = engine.Pipeline()
                pipeline.set_nd_mode(mode)
                self.assertEqual(pipeline.execute(source), [144, [5, 8], (14, 16), 34])

    def test_memoisation_switch(self):
        self.assertEqual(execute(COUNTED_FIB, memoize=False), [6765, 21891])
        self.assertEqual(execute(COUNTED_FIB, memoize=True), [6765, 21])

    def test_depth_limit(self):
        for name, chain in [("call", CHAIN), ("tail call", TAIL_CHAIN)]:
            with self.subTest(name), self.assertRaisesRegex(RuntimeError, "maximum ND recursion depth exceeded"):
                execute(chain + "~~(201, f)")
        # The run after a refusal starts from depth 0 again.
        pipeline = engine.Pipeline()
        with self.assertRaises(RuntimeError):
            pipeline.execute(CHAIN + "~~(201, f)")
        self.assertEqual(pipeline.execute("~~(200, f)"), 200)


class NdObjectsTest(unittest.TestCase):
    def test_declaration_from_python(self):
        decl = execute(f"f = ~~{FIB}\nf")
        self.assertEqual(repr(decl), "NDVmDecl(~~)")
        self.assertEqual(decl(15), 610)
        self.assertEqual(decl(seed=10), 55)
        for args, kwargs in [((), {}), ((1, 2), {}), ((), {"value": 1})]:
            with self.subTest(args=args, kwargs=kwargs), self.assertRaises(TypeError):
                decl(*args, **kwargs)

    def test_vm_with_a_context(self):
        class Context:  # no registry: a VM function's ND recursion does not need one
            globals = {"str": str}

        def compiled(source):
            return engine.Compiler().compile(engine.TreeSitterParser().parse(source, 1))

        vm = engine.VM()
        context = Context()
        vm.set_context(context)
        self.assertEqual(vm.execute(compiled(f"fib = {FIB}\n~~(20, fib)")), 6765)
        # With a context the seedless form makes the context's declaration; its VM lambda still recurses in
        # VM frames, without a scheduler.
        self.assertEqual(vm.execute(compiled(f"f = ~~{FIB}\n[str(f), f(10)]")), ["NDDeclaration(~~)", 55])
        self.assertFalse(hasattr(context, "nd_scheduler"))

    def python_recursion(self, body):
        pipeline = engine.Pipeline()
        pipeline.set_global("body", body)
        return pipeline.execute("~~(0, body)")

    def test_handle_called_from_python(self):
        runs = []
        handles = []

        def body(n, recur):
            runs.append(n)
            handles.append(recur)
            return [recur(-1), recur(-2), recur(1.0), recur(1)] if n == 0 else n

        self.assertEqual(self.python_recursion(body), [-1, -2, 1.0, 1.0])
        self.assertEqual(runs, [0, -1, -2, 1.0])
        recur = handles[0]
        self.assertEqual(repr(recur), "NDVmRecur(~~)")
        # The memo table outlives the recursion.
        self.assertEqual(recur(value=-2), -2)
        self.assertEqual(runs, [0, -1, -2, 1.0])
        with self.assertRaises(TypeError):
            recur()
        # Bound to its thread.
        caught = []

        def other():
            for use in (recur, repr):
                try:
                    use(recur)
                except BaseException as error:  # the internal-fault exception is not an Exception
                    caught.append(error)

        thread = threading.Thread(target=other)
        thread.start()
        thread.join()
        self.assertEqual(len(caught), 2)
        for error in caught:
            self.assertIn("unsendable", str(error))

    def test_python_body_depth_and_unhashable(self):
        def chain(n, recur):
            return 0 if n == 201 else 1 + recur(n + 1)

        with self.assertRaisesRegex(RuntimeError, "maximum ND recursion depth exceeded"):
            self.python_recursion(chain)

        def lists(n, recur):
            return recur([1]) + recur([1]) if n == 0 else len(n)

        self.assertEqual(self.python_recursion(lists), 2)


if __name__ == "__main__":
    unittest.main()
