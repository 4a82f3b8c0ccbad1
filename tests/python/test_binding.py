"""The binding layer's conventions, through the test-only module's classes."""
import sys
import threading
import time
import unittest

import _ombrel_bindtest as bt


# A class with atomic borrows, and one whose borrows are plain under the interpreter lock.
COUNTERS = (bt.Counter, bt.AttachedCounter)


class BorrowTest(unittest.TestCase):
    def test_shared_borrows_coexist_and_block_exclusive(self):
        for cls in COUNTERS:
            with self.subTest(cls.__name__):
                c = cls(1)
                self.assertEqual(bt.shared_then_exclusive(c, 3), "Already borrowed")
                # All guards ended: the flag is back to 0.
                self.assertEqual(bt.shared_then_exclusive(c, 0), "exclusive taken")
                c.incr()
                self.assertEqual(c.get(), 2)

    def test_modifying_method_inside_property_read(self):
        for cls in COUNTERS:
            with self.subTest(cls.__name__):
                c = cls()
                with self.assertRaises(RuntimeError) as cm:
                    c.read_then_call(lambda self: self.incr())
                self.assertEqual(str(cm.exception), "Already borrowed")

    def test_property_read_inside_modifying_method(self):
        for cls in COUNTERS:
            with self.subTest(cls.__name__):
                c = cls()
                with self.assertRaises(RuntimeError) as cm:
                    c.modify_then_call(lambda self: self.value)
                self.assertEqual(str(cm.exception), "Already mutably borrowed")
                # The failed call left nothing borrowed.
                self.assertEqual(c.value, 1)

    def test_borrows_from_threads_switching_inside_them(self):
        # Threads hand the interpreter lock to each other while they hold
        # borrows of one object: every borrow taken is given back, and a
        # modifying call meets only the errors other threads' live borrows
        # explain.
        old = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        try:
            for cls in COUNTERS:
                with self.subTest(cls.__name__):
                    c = cls()
                    unexpected = []

                    def work():
                        for i in range(300):
                            try:
                                if i % 3:
                                    c.read_then_call(lambda s: time.sleep(0) or s.value)
                                else:
                                    c.modify_then_call(lambda s: time.sleep(0))
                            except RuntimeError as e:
                                if str(e) not in ("Already borrowed", "Already mutably borrowed"):
                                    unexpected.append(e)

                    threads = [threading.Thread(target=work) for _ in range(4)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join()
                    self.assertEqual(unexpected, [])
                    self.assertEqual(bt.shared_then_exclusive(c, 0), "exclusive taken")
                    self.assertEqual(bt.shared_then_exclusive(c, 2), "Already borrowed")
        finally:
            sys.setswitchinterval(old)

    def test_frozen_never_raises_borrow_errors(self):
        f = bt.make_frozen()
        self.assertEqual(bt.borrow_frozen(f), "ice")
        self.assertEqual(f.text, "ice")


class ThreadBoundTest(unittest.TestCase):
    def test_use_and_release_on_another_thread(self):
        b = bt.Bound()
        self.assertEqual(b.ping(), 1)
        caught = []

        def use():
            try:
                b.ping()
            except BaseException as e:  # the fault is not an Exception
                caught.append(e)

        t = threading.Thread(target=use)
        t.start()
        t.join()
        self.assertEqual(len(caught), 1)
        self.assertIsInstance(caught[0], bt.EngineFault)
        self.assertEqual(str(caught[0]), "_test::Bound is unsendable, but sent to another thread")

        unraisable = []
        old_hook = sys.unraisablehook
        sys.unraisablehook = lambda u: unraisable.append(u.exc_value)
        holder = [b]
        del b
        try:
            t = threading.Thread(target=holder.clear)
            t.start()
            t.join()
        finally:
            sys.unraisablehook = old_hook
        self.assertEqual(len(unraisable), 1)
        self.assertIsInstance(unraisable[0], RuntimeError)
        self.assertEqual(str(unraisable[0]), "_test::Bound is unsendable, but is being dropped on another thread")


class FaultTest(unittest.TestCase):
    def test_fault_is_base_exception_not_exception(self):
        self.assertTrue(issubclass(bt.EngineFault, BaseException))
        self.assertFalse(issubclass(bt.EngineFault, Exception))
        self.assertEqual(bt.EngineFault.__module__, "ombrel._engine")
        with self.assertRaises(bt.EngineFault) as cm:
            try:
                bt.raise_fault()
            except Exception:  # must not catch it
                self.fail("EngineFault caught as Exception")
        self.assertEqual(cm.exception.args, ("something impossible happened",))


class DowncastTest(unittest.TestCase):
    def test_subclass_passes_and_wrong_types_fail(self):
        class Sub(bt.Base):
            pass

        s = Sub()
        self.assertIsNone(bt.is_base(s))
        s.extra = 5  # instance dict
        self.assertEqual(s.extra, 5)
        self.assertEqual(bt.counter_value(bt.Counter(7)), 7)
        for obj, msg in [
            (None, "'None' is not an instance of 'Counter'"),
            (3, "'int' object is not an instance of 'Counter'"),
            (bt.Base(), "'Base' object is not an instance of 'Counter'"),
        ]:
            with self.subTest(obj=obj), self.assertRaises(TypeError) as cm:
                bt.counter_value(obj)
            self.assertEqual(str(cm.exception), msg)

    def test_native_subclass_shares_the_base_layout(self):
        c = bt.CallNode("f", extra=[1])
        self.assertIsInstance(c, bt.Node)
        self.assertEqual((c.ident, c.extra), ("f", [1]))
        self.assertEqual(c.touch(), "f")  # the base's method on the derived object
        c.ident = "g"
        self.assertEqual(c.grab(), [1])
        self.assertEqual(c.ident, "g")

    def test_final_and_constructorless_classes(self):
        with self.assertRaises(TypeError):
            class Sub(bt.Counter):
                pass
        with self.assertRaises(TypeError):
            bt.Frozen()
        self.assertEqual(bt.Counter.__module__, "builtins")
        self.assertEqual(bt.Counter.__text_signature__, "(value=0)")
        self.assertEqual(bt.Counter.__doc__, "A counter for binding tests.")
        self.assertIsNone(bt.Frozen.__doc__)

    def test_instance_dict_goes_with_instance(self):
        b = bt.Base()
        b.anything = [1]
        self.assertEqual(b.__dict__, {"anything": [1]})


class ArgumentTest(unittest.TestCase):
    def test_error_texts(self):
        cases = [
            (lambda: bt.abc(), "abc() missing 2 required positional arguments: 'a' and 'b'"),
            (lambda: bt.abc(1), "abc() missing 1 required positional argument: 'b'"),
            (lambda: bt.abc(1, 2, d=3), "abc() got an unexpected keyword argument 'd'"),
            (lambda: bt.abc(1, 2, a=3), "abc() got multiple values for argument 'a'"),
            (lambda: bt.abc(1, 2, 3, 4), "abc() takes from 2 to 3 positional arguments but 4 were given"),
            (lambda: bt.exact(1, 2, 3), "exact() takes 2 positional arguments but 3 were given"),
            (lambda: bt.posonly(x=1, y=2),
             "posonly() got some positional-only arguments passed as keyword arguments: x"),
            (lambda: bt.Counter(1, 2), "Counter.__new__() takes from 0 to 1 positional arguments but 2 were given"),
            (lambda: bt.Counter(nope=1), "Counter.__new__() got an unexpected keyword argument 'nope'"),
        ]
        for call, msg in cases:
            with self.subTest(msg=msg), self.assertRaises(TypeError) as cm:
                call()
            self.assertEqual(str(cm.exception), msg)

    def test_position_keyword_and_extras(self):
        self.assertEqual(bt.abc(1, c=3, b=2), (1, 2, 3))
        self.assertEqual(bt.abc(1, 2), (1, 2, None))
        self.assertEqual(bt.posonly(1, y=2), (1, 2))
        self.assertEqual(bt.var(1, 2, 3, k=4), (1, (2, 3), {"k": 4}))
        self.assertEqual(bt.var(), (None, (), {}))

    def test_list_parameter(self):
        self.assertEqual(bt.takes_list((1, 2)), 2)
        self.assertEqual(bt.takes_list([1]), 1)
        for arg, msg in [("ab", "takes_list() argument 'xs' must be Sequence other than str, not str"),
                         (5, "takes_list() argument 'xs' must be Sequence, not int")]:
            with self.subTest(arg=arg), self.assertRaises(TypeError) as cm:
                bt.takes_list(arg)
            self.assertEqual((str(cm.exception), cm.exception.__notes__), (msg, ["while processing 'xs'"]))

    def test_conversion_errors_name_the_callable_and_argument(self):
        c = bt.Counter()
        cases = [
            (lambda: bt.Counter("x"), TypeError, "Counter() argument 'value' must be int, not str", "value"),
            (lambda: c.add(None), TypeError, "Counter.add() argument 'amount' must be int, not None", "amount"),
            (lambda: c.add(1, times=1.5), TypeError, "Counter.add() argument 'times' must be int, not float", "times"),
            (lambda: c.add(1, -1), OverflowError, "out of range integral type conversion attempted", "times"),
            (lambda: bt.Holder(1), TypeError, "Holder() argument 'color' must be Color, not int", "color"),
        ]
        for call, exc, msg, param in cases:
            with self.subTest(msg=msg), self.assertRaises(exc) as cm:
                call()
            self.assertEqual((str(cm.exception), cm.exception.__notes__), (msg, [f"while processing '{param}'"]))
        self.assertEqual((c.add(2), c.add(1, times=3)), (2, 5))  # a failed call changed nothing
        self.assertEqual(c.add.__text_signature__, "($self, amount, times=1)")
        self.assertEqual(c.add.__doc__, "Add amount, times over.")


class PythonTypeNamesTest(unittest.TestCase):
    def test_builtin_types_named_as_python_names_them(self):
        from ombrel import _engine
        from vm_asm import asm
        cases = [
            (lambda: _engine.ClosureScope([]), "ClosureScope() argument 'captured' must be dict, not list", "captured"),
            (lambda: _engine.NDFuture(None, (1,)), "NDFuture() argument 'dependencies' must be list, not tuple",
             "dependencies"),
            (lambda: _engine.VM().execute(asm("LoadConst 0\nReturn", consts=(1,)), [1]),
             "VM.execute() argument 'args' must be tuple, not list", "args"),
        ]
        for call, msg, param in cases:
            with self.subTest(msg=msg), self.assertRaises(TypeError) as cm:
                call()
            self.assertEqual((str(cm.exception), cm.exception.__notes__), (msg, [f"while processing '{param}'"]))


class PropertyTest(unittest.TestCase):
    def test_reads_and_writes(self):
        c = bt.Counter()
        c.name = "counter"
        self.assertEqual(c.name, "counter")
        self.assertIsNot(c.name, c.name)  # a fresh str each read
        marker = object()
        c.obj = marker
        self.assertIs(c.obj, marker)
        c.items.append(1)  # the stored list itself
        self.assertEqual(c.items, [1])
        c.label = None
        self.assertIsNone(c.label)
        c.flag = True
        self.assertIs(c.flag, True)

    def test_write_errors(self):
        c = bt.Counter()
        cases = [
            ("small", 2**31, OverflowError, "out of range integral type conversion attempted"),
            ("size", -1, OverflowError, "out of range integral type conversion attempted"),
            ("flag", 1, TypeError, "'int' object is not an instance of 'bool'"),
            ("items", None, TypeError, "'None' is not an instance of 'list'"),
            ("name", 3, TypeError, "'int' object is not an instance of 'str'"),
        ]
        for prop, value, exc, msg in cases:
            with self.subTest(prop=prop), self.assertRaises(exc) as cm:
                setattr(c, prop, value)
            self.assertEqual(str(cm.exception), msg)
            self.assertEqual(cm.exception.__notes__, [f"while processing '{prop}'"])
        self.assertEqual(c.small, 0)  # a failed write leaves the field alone

    def test_delete_and_readonly(self):
        c = bt.Counter()
        with self.assertRaises(AttributeError) as cm:
            del c.value
        self.assertEqual(str(cm.exception), "property has no deleter")
        with self.assertRaises(AttributeError):
            c.readonly_name = "x"


class EnumTest(unittest.TestCase):
    def test_members_are_unique_objects(self):
        self.assertIs(bt.Color.Red, bt.Color.RED)
        self.assertIs(bt.color_member(2), bt.Color.Green)
        h1, h2 = bt.Holder(bt.Color.Blue), bt.Holder(bt.Color.Blue)
        self.assertIs(h1.color, h2.color)
        self.assertIs(h1.color, bt.Color.BLUE)
        h1.color = bt.Color.Red
        self.assertIs(h1.color, bt.Color.Red)
        with self.assertRaises(TypeError):
            bt.Color()
        with self.assertRaises(ValueError):
            bt.color_member(3)

    def test_first_use_from_two_threads(self):
        seen = []
        barrier = threading.Barrier(4)

        def grab():
            barrier.wait()
            seen.append(bt.color_member(4))

        threads = [threading.Thread(target=grab) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertTrue(all(s is seen[0] for s in seen))


if __name__ == "__main__":
    unittest.main()
