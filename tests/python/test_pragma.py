"""PragmaType, Pragma and PragmaContext."""
import gc
import threading
import unittest
import weakref

import ombrel._engine as engine
from ombrel._engine import Pragma, PragmaContext, PragmaType
from ombrel.exc import OmbrelPragmaError, OmbrelWeirdError

MEMBERS = [("OPTIMIZE", "Optimize", 1), ("WARNING", "Warning", 2), ("INLINE", "Inline", 3), ("PURE", "Pure", 4),
           ("CACHE", "Cache", 5), ("DEBUG", "Debug", 6), ("TCO", "Tco", 7), ("JIT", "Jit", 8),
           ("ND_MODE", "NdMode", 10), ("ND_WORKERS", "NdWorkers", 11), ("ND_MEMOIZE", "NdMemoize", 12),
           ("ND_BATCH_SIZE", "NdBatchSize", 13), ("UNKNOWN", "Unknown", 14)]


def pragma(kind, value, options=None, directive="d"):
    return Pragma(getattr(PragmaType, kind), directive, value, {} if options is None else options)


class PragmaTypeTest(unittest.TestCase):
    def test_members(self):
        variants = PragmaType.all_variants()
        self.assertEqual([int(v) for v in variants], [m[2] for m in MEMBERS])
        for (name, alias, number), member in zip(MEMBERS, variants):
            with self.subTest(name):
                self.assertIs(getattr(PragmaType, name), member)
                self.assertIs(getattr(PragmaType, alias), member)
                self.assertEqual(member.value, number)
                self.assertEqual(repr(member), "PragmaType." + alias)
                self.assertEqual(str(member), "PragmaType." + alias)
        self.assertEqual(PragmaType.all_variants.__text_signature__, "($cls)")

    def test_comparisons(self):
        o = PragmaType.OPTIMIZE
        self.assertTrue(o == 1 and 1 == o and o == True and True == o)  # noqa: E712
        self.assertFalse(o == 1.0 or o == "OPTIMIZE" or o == 2 ** 70)
        self.assertTrue(o != PragmaType.WARNING)
        self.assertTrue(o == PragmaType.Optimize)
        with self.assertRaises(TypeError):
            o < PragmaType.WARNING
        with self.assertRaises(TypeError):
            hash(o)
        with self.assertRaises(TypeError):
            {o: 1}
        with self.assertRaises(TypeError):
            PragmaType()

    def test_first_use_from_threads_gives_one_object(self):
        seen = []
        threads = [threading.Thread(target=lambda: seen.append(PragmaType.NdMemoize)) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertTrue(all(s is PragmaType.ND_MEMOIZE for s in seen))


class PragmaRecordTest(unittest.TestCase):
    def test_fields_and_repr(self):
        p = Pragma(PragmaType.JIT, "jit", "all", {"a": 1}, line=3)
        self.assertIs(p.type, PragmaType.Jit)
        self.assertEqual((p.directive, p.value, p.options, p.line), ("jit", "all", {"a": 1}, 3))
        self.assertEqual(repr(p), "<Pragma jit='all'>")
        self.assertEqual(str(p), "<Pragma jit='all'>")
        u = Pragma(PragmaType.UNKNOWN, "whatever", None, None)
        self.assertIs(u.type, PragmaType.Unknown)
        self.assertIsNone(u.line)
        self.assertEqual(repr(u), "<Pragma whatever=None>")
        items = [1, 2]
        u.value = items
        self.assertIs(u.value, items)
        self.assertEqual(repr(u), "<Pragma whatever=[1, 2]>")
        u.line = -1
        self.assertEqual(u.line, -1)
        u.type = PragmaType.TCO
        self.assertIs(u.type, PragmaType.Tco)
        self.assertNotEqual(Pragma(PragmaType.TCO, "t", 1, {}), Pragma(PragmaType.TCO, "t", 1, {}))

    def test_refusals(self):
        with self.assertRaises(TypeError):
            Pragma(1, "x", 1, {})
        with self.assertRaises(TypeError):
            Pragma(PragmaType.TCO, 5, 1, {})
        with self.assertRaises(OverflowError):
            Pragma(PragmaType.TCO, "x", 1, {}, line=2 ** 31)
        with self.assertRaises(TypeError):
            Pragma(PragmaType.TCO, "x", 1)
        p = Pragma(PragmaType.TCO, "x", 1, {})
        with self.assertRaises(TypeError):
            p.type = 7
        with self.assertRaises(AttributeError):
            del p.value

    def test_repr_error_propagates(self):
        class Bad:
            def __repr__(self):
                raise ValueError("no")
        with self.assertRaises(ValueError):
            repr(Pragma(PragmaType.TCO, "x", Bad(), {}))


class PragmaContextTest(unittest.TestCase):
    def test_initial_values(self):
        c = PragmaContext()
        self.assertEqual((c.optimize_level, c.cache_enabled, c.tco_enabled, c.debug_mode, c.jit_enabled, c.jit_all,
                          c.nd_memoize, c.nd_mode, c.nd_workers, c.nd_batch_size),
                         (0, True, True, False, False, False, False, "sequential", 0, 0))
        self.assertEqual((c.warnings, c.inline_hints, c.pure_functions, c.pragmas), ({}, {}, set(), []))
        self.assertIs(c.warnings, c.warnings)

    def test_rule_table(self):
        # (kind, value, options, field, expected), applied to a fresh context.
        accepted = [
            ("OPTIMIZE", 3, None, "optimize_level", 3),
            ("OPTIMIZE", True, None, "optimize_level", 1),
            ("WARNING", True, {}, "warnings", {"all": True}),
            ("WARNING", False, {"name": "deprecated"}, "warnings", {"deprecated": False}),
            ("WARNING", False, {"name": 5}, "warnings", {"all": False}),
            ("INLINE", "ALWAYS", {"function": "f"}, "inline_hints", {"f": "always"}),
            ("INLINE", "never", {}, "inline_hints", {"__next__": "never"}),
            ("PURE", "f", {}, "pure_functions", {"f"}),
            ("PURE", "f", {"enable": 0}, "pure_functions", {"f"}),
            ("CACHE", False, None, "cache_enabled", False),
            ("DEBUG", True, None, "debug_mode", True),
            ("TCO", False, None, "tco_enabled", False),
            ("JIT", True, None, "jit_enabled", True),
            ("JIT", "all", None, "jit_all", True),
            ("ND_MODE", "Thread", None, "nd_mode", "thread"),
            ("ND_WORKERS", 0, None, "nd_workers", 0),
            ("ND_WORKERS", 4, None, "nd_workers", 4),
            ("ND_MEMOIZE", True, None, "nd_memoize", True),
            ("ND_BATCH_SIZE", 16, None, "nd_batch_size", 16),
        ]
        for kind, value, options, field, expected in accepted:
            with self.subTest(kind=kind, value=value):
                c = PragmaContext()
                p = pragma(kind, value, options)
                self.assertIsNone(c.add(p))
                self.assertEqual(getattr(c, field), expected)
                self.assertEqual(len(c.pragmas), 1)
                self.assertIs(c.pragmas[0], p)

        refused = [
            ("OPTIMIZE", 4, None, OmbrelPragmaError, "Optimization level must be 0-3, got 4"),
            ("OPTIMIZE", -1, None, OmbrelPragmaError, "Optimization level must be 0-3, got -1"),
            ("OPTIMIZE", "2", None, OmbrelPragmaError, "Pragma 'optimize' requires an integer 0-3"),
            ("WARNING", 1, {}, OmbrelPragmaError, "Pragma 'warning' requires True or False"),
            ("WARNING", True, None, TypeError, None),
            ("INLINE", "sometimes", {}, OmbrelPragmaError, "Unknown inline hint: sometimes"),
            ("INLINE", 3, {}, TypeError, None),
            ("INLINE", "never", [], TypeError, None),
            ("PURE", 3, {}, TypeError, None),
            ("PURE", "f", None, TypeError, None),
            ("CACHE", 1, None, OmbrelPragmaError, "Pragma 'cache' requires True or False"),
            ("DEBUG", "yes", None, OmbrelPragmaError, "Pragma 'debug' requires True or False"),
            ("TCO", None, None, OmbrelPragmaError, "Pragma 'tco' requires True or False"),
            ("ND_MEMOIZE", 0, None, OmbrelPragmaError, "Pragma 'nd_memoize' requires True or False"),
            ("JIT", "All", None, OmbrelPragmaError, 'Pragma \'jit\' requires True, False, or "all"'),
            ("ND_MODE", "gpu", None, ValueError, "Unknown ND mode: gpu. Use 'sequential', 'thread', or 'process'"),
            ("ND_MODE", True, None, TypeError, None),
            ("ND_WORKERS", -2, None, OmbrelPragmaError, "ND workers must be non-negative, got -2"),
            ("ND_WORKERS", 2 ** 40, None, OmbrelPragmaError, "Pragma 'nd_workers' requires an integer"),
            ("ND_BATCH_SIZE", -1, None, OmbrelPragmaError, "ND batch size must be non-negative, got -1"),
            ("ND_BATCH_SIZE", 1.5, None, OmbrelPragmaError, "Pragma 'nd_batch_size' requires an integer"),
        ]
        for kind, value, options, error, message in refused:
            with self.subTest(kind=kind, value=value):
                c = PragmaContext()
                before = (c.optimize_level, dict(c.warnings), dict(c.inline_hints), set(c.pure_functions),
                          c.jit_enabled, c.nd_mode, c.nd_workers)
                p = Pragma(getattr(PragmaType, kind), "d", value, options)
                with self.assertRaises(error) as caught:
                    c.add(p)
                if message is not None:
                    self.assertEqual(str(caught.exception), message)
                if error is ValueError:
                    self.assertNotIsInstance(caught.exception, OmbrelPragmaError)
                self.assertEqual(c.pragmas, [])
                self.assertEqual(before, (c.optimize_level, dict(c.warnings), dict(c.inline_hints),
                                          set(c.pure_functions), c.jit_enabled, c.nd_mode, c.nd_workers))

    def test_add_takes_only_pragmas(self):
        c = PragmaContext()
        for wrong in (None, 1, PragmaType.TCO, PragmaContext()):
            with self.assertRaises(TypeError):
                c.add(wrong)
        self.assertEqual(c.pragmas, [])

    def test_every_kind_and_unknown(self):
        c = PragmaContext()
        p = Pragma(PragmaType.UNKNOWN, "whatever", object(), None)
        c.add(p)
        c.add(p)
        self.assertEqual(c.pragmas, [p, p])
        for kind in PragmaType.all_variants():
            with self.subTest(kind=kind):
                value = {8: "all", 3: "auto", 4: "f", 10: "process"}.get(int(kind), True)
                c.add(Pragma(kind, "d", value, {}))
        self.assertEqual(len(c.pragmas), 15)
        self.assertTrue(c.jit_all)
        self.assertEqual(c.nd_mode, "process")

    def test_queries(self):
        c = PragmaContext()
        c.add(pragma("INLINE", "ALWAYS", {"function": "f"}))
        c.add(pragma("INLINE", "never"))
        self.assertEqual((c.should_inline("f"), c.should_inline("g")), ("always", "auto"))
        c.inline_hints = {"__default__": "never", "h": 3}
        self.assertEqual((c.should_inline("g"), c.should_inline("h")), ("never", "auto"))
        c.add(pragma("PURE", "f"))
        self.assertTrue(c.is_pure("f"))
        c.add(pragma("PURE", "f", {"enable": False}))
        self.assertFalse(c.is_pure("f"))
        self.assertTrue(c.is_warning_enabled("x"))
        c.warnings["x"] = 0
        self.assertTrue(c.is_warning_enabled("x"))
        c.warnings["all"] = False
        self.assertFalse(c.is_warning_enabled("y"))
        c.warnings["y"] = True
        self.assertTrue(c.is_warning_enabled("y"))
        with self.assertRaises(TypeError):
            c.is_pure(3)

    def test_push_and_pop(self):
        c = PragmaContext()
        c.push_state()
        c.add(pragma("OPTIMIZE", 2))
        c.add(pragma("WARNING", False, {"name": "x"}))
        c.pop_state()
        self.assertEqual(c.optimize_level, 0)
        self.assertEqual(c.warnings, {"x": False})  # the collection is shared with the saved state
        self.assertEqual(len(c.pragmas), 2)

        original = c.warnings
        c.push_state()
        c.warnings = {"y": False}
        self.assertIsNot(c.warnings, original)
        c.pop_state()
        self.assertIs(c.warnings, original)

        with self.assertRaises(OmbrelWeirdError) as caught:
            PragmaContext().pop_state()
        self.assertEqual(str(caught.exception), "No state to pop")
        c = PragmaContext()
        c.push_state()
        c.push_state()
        c.pop_state()
        c.pop_state()
        with self.assertRaises(OmbrelWeirdError):
            c.pop_state()

    def test_setters(self):
        c = PragmaContext()
        c.nd_mode = "anything"
        c.optimize_level = 99
        self.assertEqual((c.nd_mode, c.optimize_level), ("anything", 99))
        with self.assertRaises(TypeError):
            c.cache_enabled = 1
        with self.assertRaises(OverflowError) as caught:
            c.nd_workers = 2 ** 31
        self.assertEqual(str(caught.exception), "out of range integral type conversion attempted")
        given = {"x": True}
        c.warnings = given
        self.assertIsNot(c.warnings, given)
        self.assertEqual(c.warnings, given)
        c.warnings = ["not a dict"]
        self.assertEqual(c.warnings, {})
        c.pure_functions = ["f", "f"]
        self.assertEqual(c.pure_functions, {"f"})
        c.pure_functions = 5
        self.assertEqual(c.pure_functions, set())
        kept = c.pure_functions
        with self.assertRaises(TypeError):
            c.pure_functions = [["unhashable"]]
        self.assertIs(c.pure_functions, kept)
        with self.assertRaises(AttributeError):
            c.pragmas = []
        listed = c.pragmas
        listed.append(1)
        self.assertEqual(c.pragmas, [])

    def test_unreachable_error_classes(self):
        import sys
        saved = sys.modules.get("ombrel.exc")
        sys.modules["ombrel.exc"] = None  # the import now fails
        try:
            c = PragmaContext()
            with self.assertRaises(ImportError):
                c.add(pragma("OPTIMIZE", 9))
            with self.assertRaises(BaseException) as caught:
                c.add(pragma("TCO", 1))
            self.assertEqual(type(caught.exception).__name__, "EngineFault")
            self.assertEqual(c.pragmas, [])
        finally:
            sys.modules["ombrel.exc"] = saved

    def test_registered_in_order(self):
        names = engine.__all__
        self.assertEqual(names[names.index("PragmaType"):names.index("PragmaType") + 3],
                         ["PragmaType", "Pragma", "PragmaContext"])
        self.assertEqual(PragmaContext.__text_signature__, "()")
        self.assertEqual(PragmaContext.add.__text_signature__, "($self, pragma)")
        self.assertEqual(PragmaContext.__doc__.splitlines()[-1],
                         "Maintains pragma state during compilation/execution.")


class Holder(list):
    """A list that can be weakly referenced, to tell when a cycle is freed."""


class PragmaCycleTest(unittest.TestCase):
    def test_cycles_through_pragmas_are_freed(self):
        def through_value():
            box = Holder()
            box.append(Pragma(PragmaType.UNKNOWN, "d", box, None))
            return box

        def through_options():
            box = Holder()
            box.append(Pragma(PragmaType.UNKNOWN, "d", 1, {"back": box}))
            return box

        def through_context():
            box = Holder()
            c = PragmaContext()
            c.add(Pragma(PragmaType.UNKNOWN, "d", box, None))
            c.push_state()
            box.append(c)
            return box

        for make in (through_value, through_options, through_context):
            with self.subTest(make.__name__):
                ref = weakref.ref(make())
                gc.collect()
                self.assertIsNone(ref())


if __name__ == "__main__":
    unittest.main()
