"""ND recursion on the VM: the declaration form, recur-handle calls run as frames with their memo table and
depth guard, the declaration and handle objects from Python, and the ND forms' keyword and scalar cases."""
import os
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
            ("handle is the last argument", "~~(1, (n, recur) => { if n == 1 { recur(0) } else { str(recur) } })",
             "NDVmRecur(~~)"),
            ("the first recur is the declaration", "~~(1, (n, recur) => { str(recur) })", "NDVmDecl(~~)"),
            ("run of a seed", f"~~(20, {FIB})", 6765),
            # hash(-1) == hash(-2) in Python: they must not share a memo entry; 1 and 1.0 are equal and do.
            ("memo compares the argument",
             "g = (n, recur) => { if n == 0 { [recur(-1), recur(-2), recur(1), recur(1.0)] } else { n } }\n~~(0, g)",
             [-1, -2, 1, 1]),
            # The root's two recurs are declaration calls: two handles, each running its arguments once.
            ("memoised body runs once per argument", COUNTED_FIB, [6765, 1 + 20 + 19]),
            ("declaration calls have their own memo",
             "calls = []\nf = ~~(n, recur) => { calls.append(n)\n n }\n[f(5), f(5), len(calls)]", [5, 5, 2]),
            # The lambda's first recur is a declaration: each top-level recur starts a handle with 200 nested
            # calls below it.
            ("201 levels", CHAIN + "~~(201, f)", 201),
            ("201 levels of tail calls", TAIL_CHAIN + "~~(201, f)", 0),
            # Failed calls give their depth back: 300 caught failures leave room for more calls.
            ("depth after caught errors",
             "f = (n, recur) => { if n < 0 { 1 // 0 } else { c = 0\n for i in range(300) {"
             " try { recur(-1 - i) } except { e: ZeroDivisionError => { c = c + 1 } } }\n c } }\n~~(0, f)", 300),
            ("surplus argument to the handle",
             "~~(0, (n, recur) => { if n == 0 { recur(1) } elif n == 1 { try { recur(2, 3) } except { e: TypeError => { str(e) } } } else { n } })",
             "<lambda>() takes 2 positional arguments but 3 were given"),
            ("keyword argument of ND map", "~>([1, 2], f=(x) => { x * 5 })", [5, 10]),
            ("keyword argument of ND recursion", "~~(5, h=(n, recur) => { if n == 0 { 0 } else { n + recur(n - 1) } })", 15),
            ("nested ND broadcast", f"f = {FIB}\n[[3, 4], [5]].[.[~~ f]]", [[2, 3], [5]]),
            ("ND broadcasts of a scalar", f"f = {FIB}\n[7.[~~ f], 3.[~> (x) => {{ x + 1 }}]]", [13, 4]),
        ]
        for name, source, expected in cases:
            with self.subTest(name):
                self.assertEqual(execute(source), expected)

    def test_every_mode(self):
        source = f"f = ~~{FIB}\ng = {FIB}\n[f(12), [5, 6].[~~ g], tuple(7, 8).[~> (x) => {{ x * 2 }}], ~~(9, g)]"
        for mode in ["sequential", "thread", "process"]:
            with self.subTest(mode):
                pipeline = engine.Pipeline()
                pipeline.set_nd_mode(mode)
                self.assertEqual(pipeline.execute(source), [144, [5, 8], (14, 16), 34])

    def test_pragma_chooses_the_mode_of_its_run(self):
        # The first recur of thread mode's recursion is the parallel declaration.
        source = "[1].[~~ (n, recur) => { str(recur) }]"
        pipeline = engine.Pipeline()
        self.assertEqual(pipeline.execute(source), ["NDVmDecl(~~)"])
        self.assertEqual(pipeline.execute("pragma(\"nd_mode\", \"thread\")\n" + source), ["NDParallelDecl(~~)"])
        self.assertEqual(pipeline.execute(source), ["NDVmDecl(~~)"])
        pipeline.set_nd_mode("thread")
        self.assertEqual(pipeline.execute("pragma(\"nd_mode\", \"sequential\")\n" + source), ["NDVmDecl(~~)"])
        self.assertEqual(pipeline.execute(source), ["NDParallelDecl(~~)"])

    def test_memoisation_switch(self):
        self.assertEqual(execute(COUNTED_FIB, memoize=False), [6765, 21891])
        self.assertEqual(execute(COUNTED_FIB, memoize=True), [6765, 40])

    def test_depth_limit(self):
        for name, chain in [("call", CHAIN), ("tail call", TAIL_CHAIN)]:
            with self.subTest(name), self.assertRaisesRegex(RuntimeError, "maximum ND recursion depth exceeded"):
                execute(chain + "~~(202, f)")
        # The run after a refusal starts from depth 0 again.
        pipeline = engine.Pipeline()
        with self.assertRaises(RuntimeError):
            pipeline.execute(CHAIN + "~~(202, f)")
        self.assertEqual(pipeline.execute("~~(201, f)"), 201)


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
            if n == 0:
                return recur(10)  # the declaration: starts a handle
            return [recur(-1), recur(-2), recur(1.0), recur(1)] if n == 10 else n

        self.assertEqual(self.python_recursion(body), [-1, -2, 1.0, 1.0])
        self.assertEqual(runs, [0, 10, -1, -2, 1.0])
        recur = handles[1]
        self.assertEqual(repr(recur), "NDVmRecur(~~)")
        # The memo table outlives the recursion.
        self.assertEqual(recur(value=-2), -2)
        self.assertEqual(runs, [0, 10, -1, -2, 1.0])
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
            return 0 if n == 202 else 1 + recur(n + 1)

        with self.assertRaisesRegex(RuntimeError, "maximum ND recursion depth exceeded"):
            self.python_recursion(chain)

        def lists(n, recur):
            return recur([1]) + recur([1]) if n == 0 else len(n)

        self.assertEqual(self.python_recursion(lists), 2)


def outcome(pipeline, source):
    try:
        return ("value", pipeline.execute(source))
    except Exception as error:
        return ("error", type(error).__name__, str(error).split("\n", 1)[0])


def moded(mode, memoize=None):
    pipeline = engine.Pipeline()
    pipeline.set_nd_mode(mode)
    if memoize is not None:
        pipeline.set_nd_memoize(memoize)
    return pipeline


# Programs whose ND operations over collections give the same results and errors in every mode.
MODE_PROGRAMS = [
    ("nested collections", f"g = {FIB}\n[[[1, 2], [3]].[~> (x) => {{ x * 10 }}], [[3, 4], [5]].[.[~~ g]]]"),
    ("list items mapped element by element", "[[1, 2], 3, tuple(4, 5)].[~> (x) => { x + 1 }]"),
    ("empty and tuple targets", f"g = {FIB}\n[[].[~> (x) => {{ x }}], tuple().[~~ g], tuple(6, 7).[~~ g], "
                                "range(3).[~> (x) => { x }]]"),
    ("closures and globals read", "k = 7\nadd = (a) => { (x) => { x + a + k } }\n[1, 2].[~> add(100)]"),
    ("memoised recursion counts its calls", "calls = []\nfib = (n, recur) => { calls.append(n)\n"
                                            " if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n"
                                            "[[18, 20].[~~ fib], len(calls)]"),
    ("seeds of 201 and 202", CHAIN + "[[201, 3].[~~ f], [3, 202, 1].[~~ f]]"),
    ("big ints", "[2 ** 70, 3].[~> (x) => { x * x + 1 }]"),
    ("structs in and out", "struct P { x = 0 }\n[P(1), P(2)].[~> (p) => { P(p.x * 3) }].[(p) => { p.x }]"),
    ("ND inside items", f"g = {FIB}\n[[1, 2], [3, 4]].[~> (x) => {{ [5, 6].[~> (y) => {{ [x, y].[~~ g] }}] }}]"),
    ("uneven cost, many items", f"g = {FIB}\nr = range(10000).[~> (x) => {{ if x % 997 == 0 {{ ~~(16, g) }} else {{ x }} }}]\n"
                                "[len(r), sum(r)]"),
    ("lowest-index error keeps its kind",
     "r = []\ntry { [1, 2, 0, 4, \"a\"].[~> (x) => { 10 // x }] } except { e: ZeroDivisionError => { r.append(\"zde\") } }\nr"),
    ("error leaves the program", "[1, [], 0].[~> (x) => { 10 // x }]"),
    ("depth refusal caught around a nested recursion",
     CHAIN + "h = (x) => { r = 0\n try { r = ~~(x, f) } except { e: RecursionError => { r = str(e) } }\n r }\n"
              "[300, 2].[~> h]"),
    ("arity errors", "[~~ (x) => { x }]\n[1].[~~ (a, b, c) => { a }]"),
    ("map arity error", "[1].[~> (a, b) => { a }]"),
    # Numbers equal across kinds share an entry, NaN never hits; results of every kind stay memoised (a miss here
    # would take exponential time).
    ("memo keys and results of every kind",
     "calls = []\nf = (n, recur) => { calls.append(n)\n if n == \"go\" { nan = float(\"nan\")\n"
     " [recur(2), recur(2.0), recur(True), recur(1), recur(-0.0), recur(2.5), recur(2.5), str(recur(nan)), str(recur(nan))]"
     " } elif n == 9 { recur(\"go\") } else { n } }\n"
     "struct P { x = 0 }\nsp = (n, recur) => { if n < 2 { P(n) } else { P(recur(n - 1).x + recur(n - 2).x) } }\n"
     f"g = {FIB}\n"
     "[[9].[~~ f], calls.[(c) => { str(c) }], [60].[~~ sp].[(p) => { p.x }], [100, 90].[~~ g]]"),
    ("the handle rebound inside its lambda", "f = (n, recur) => { r = recur\n recur = 0\n if n < 2 { n } else { r(n - 1) + r(n - 2) } }\n"
                                             "[30, 25].[~~ f]"),
]


class NdModesTest(unittest.TestCase):
    def test_modes_agree(self):
        for name, source in MODE_PROGRAMS:
            expected = outcome(moded("sequential"), source)
            for mode in ["thread", "parallel", "process"]:
                with self.subTest(name, mode=mode):
                    self.assertEqual(outcome(moded(mode), source), expected)

    def test_items_assign_their_own_globals(self):
        # Thread and process items that assign a module variable change their own copy: the program and the
        # other items keep the value the operation started with. Sequential mode calls the function on the
        # program itself, item after item.
        source = ("k = 0\nput = (x) => { k = k + x\n k }\nr = range(1, 301).[~> put]\n"
                  "g = (n, recur) => { k = k + n\n k }\n[r, [8, 9].[~~ g], k]")
        own = [list(range(1, 301)), [8, 9], 0]
        saved = os.environ.get("OMBREL_WORKER_BIN")
        try:
            # The last run has no worker program and takes the Python pool.
            for mode, worker_bin in [("thread", saved), ("process", saved), ("process", "/no/such/ombrel")]:
                with self.subTest(mode, worker_bin=worker_bin):
                    if worker_bin:
                        os.environ["OMBREL_WORKER_BIN"] = worker_bin
                    self.assertEqual(moded(mode).execute(source), own)
        finally:
            if saved is None:
                os.environ.pop("OMBREL_WORKER_BIN", None)
            else:
                os.environ["OMBREL_WORKER_BIN"] = saved
        running = [n * (n + 1) // 2 for n in range(1, 301)]
        self.assertEqual(moded("sequential").execute(source), [running, [45158, 45167], 45167])

    def test_thread_mode_runs_every_item(self):
        # Items 2 and 4 fail: the error of item 2 is reported, and the items after it still ran (sequential
        # mode stops at item 2).
        source = ("seen = []\nf = (x) => { seen.append(x)\n if x == 2 { 1 // 0 } elif x == 4 { [][1] } else { x } }\n"
                  "r = []\ntry { range(8).[~> f] } except { e: ZeroDivisionError => { r.append(\"zde\") } }\n"
                  "[r, sorted(seen)]")
        self.assertEqual(moded("sequential").execute(source), [["zde"], [0, 1, 2]])
        self.assertEqual(moded("thread").execute(source), [["zde"], list(range(8))])

    def test_thread_mode_handles(self):
        pipeline = moded("thread")
        self.assertEqual(pipeline.execute("[1].[~~ (n, recur) => { if n == 1 { [str(recur), recur(0)] } else { str(recur) } }]"),
                         [["NDParallelDecl(~~)", "NDParallelRecur(~~)"]])
        # 1 and True share a memo entry, -1 and -2 do not; a list is never stored.
        source = ("calls = []\nf = (n, recur) => { calls.append(n)\n if n == 0 { [recur(1), recur(True), recur(-1), "
                  "recur(-2), recur([1]), recur([1])] } elif n == 9 { recur(0) } else { n } }\n[[9].[~~ f], calls]")
        self.assertEqual(pipeline.execute(source), [[[1, 1, -1, -2, [1], [1]]], [9, 0, 1, -1, -2, [1], [1]]])
        self.assertEqual(moded("thread", memoize=False).execute(source)[1], [9, 0, 1, True, -1, -2, [1], [1]])
        # A refusal inside an item does not make a later, unrelated error on that thread read as too deep.
        source = ("g = (n, recur) => { if n == -1 { a = \"none\"\n try { recur(500) } except { e: RecursionError => "
                  "{ a = \"deep\" } }\n b = \"none\"\n try { sum(map((x) => { 1 // x }, [0])) } except "
                  "{ e: ZeroDivisionError => { b = \"zde\" } }\n [a, b] } elif n == 0 { 0 } else { 1 + recur(n - 1) } }\n"
                  "[-1, -1].[~~ g]")
        for mode in ["sequential", "thread"]:
            with self.subTest(mode):
                self.assertEqual(moded(mode).execute(source), [["deep", "zde"], ["deep", "zde"]])

    def test_parallel_handles_from_python(self):
        pipeline = moded("thread")
        runs, handles = [], []

        def body(n, recur):
            runs.append(n)
            handles.append(recur)
            if n == 0:
                return recur(10)  # the declaration: starts a handle
            return [recur(-1), recur(-2), recur(1.0), recur(1)] if n == 10 else n

        pipeline.set_global("body", body)
        self.assertEqual(pipeline.execute("[0].[~~ body]"), [[-1, -2, 1.0, 1.0]])
        self.assertEqual(runs, [0, 10, -1, -2, 1.0])
        decl, recur = handles[0], handles[1]
        self.assertEqual([repr(decl), repr(recur)], ["NDParallelDecl(~~)", "NDParallelRecur(~~)"])
        # The handle keeps its memo table and may be called from any thread.
        results = []
        thread = threading.Thread(target=lambda: results.append(recur(value=-2)))
        thread.start()
        thread.join()
        self.assertEqual([results, len(runs)], [[-2], 5])
        self.assertEqual(decl(seed=5), 5)
        for call, args, kwargs in [(decl, (), {}), (decl, (1, 2), {}), (decl, (), {"value": 1}), (recur, (), {})]:
            with self.subTest(args=args, kwargs=kwargs), self.assertRaises(TypeError):
                call(*args, **kwargs)

        def chain(n, recur):
            return 0 if n == limit else 1 + recur(n + 1)

        pipeline.set_global("chain", chain)
        limit = 201
        self.assertEqual(pipeline.execute("[0].[~~ chain]"), [201])
        limit = 202
        with self.assertRaisesRegex(RuntimeError, "RecursionError: maximum ND recursion depth exceeded"):
            pipeline.execute("[0].[~~ chain]")


if __name__ == "__main__":
    unittest.main()
