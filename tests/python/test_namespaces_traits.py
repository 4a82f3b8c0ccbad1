"""META, the frozen namespaces, the trait registry and method descriptors."""
import unittest

from ombrel import _engine as e


class Meta(unittest.TestCase):
    def test_fresh_and_exports(self):
        m = e.OmbrelMeta()
        self.assertTrue(m)
        self.assertEqual((repr(m), m.__dir__(), m.resolve_exports({})), ("OmbrelMeta()", [], None))
        m.file = "a.omb"
        m.exports = ["b", "a"]
        self.assertEqual(repr(m), "OmbrelMeta(exports=['b', 'a'], file='a.omb')")
        self.assertEqual(list(m.resolve_exports({"a": 1, "b": 2, "c": 3}).items()), [("b", 2), ("a", 1)])
        cases = [(frozenset({"a"}), TypeError, "META.exports must be a list, tuple, or set of symbol names"),
                 ([1], TypeError, "META.exports entries must be strings"),
                 (["zz"], AttributeError, "META.exports references unknown symbol: 'zz'")]
        for exports, kind, text in cases:
            with self.subTest(text=text):
                m.exports = exports
                with self.assertRaises(kind) as cm:
                    m.resolve_exports({"a": 1})
                self.assertEqual(str(cm.exception), text)

    def test_equality_and_deletion(self):
        a, b = e.OmbrelMeta(), e.OmbrelMeta()
        a.x = b.x = 1
        self.assertEqual(a, b)
        self.assertFalse(a == {"x": 1})
        self.assertTrue(a != {"x": 1})
        with self.assertRaises(TypeError):
            a < b
        with self.assertRaises(TypeError):
            hash(a)
        del a.x
        for _ in range(2):
            with self.assertRaisesRegex(AttributeError, r"^'OmbrelMeta' object has no attribute 'x'$"):
                del a.x
        with self.assertRaisesRegex(AttributeError, r"^'OmbrelMeta' object has no attribute 'x'$"):
            a.x


class Frozen(unittest.TestCase):
    def test_runtime_and_nd(self):
        rt, nd = e.build_runtime(), e.build_nd()
        self.assertEqual((rt.smallint_max, rt.smallint_min), (2**46 - 1, -(2**46)))
        self.assertEqual(nd.thread, "thread")
        self.assertIsNot(e.build_nd(), nd)
        self.assertEqual(repr(nd), "ND(ND.process, ND.sequential, ND.thread)")
        self.assertEqual(nd.__dir__(), ["process", "sequential", "thread"])
        with self.assertRaisesRegex(AttributeError, r"^'RUNTIME' has no attribute 'nope'$"):
            rt.nope
        with self.assertRaises(AttributeError):
            rt.smallint_max = 1
        self.assertEqual(rt.smallint_max, 2**46 - 1)


class TraitsAndMethods(unittest.TestCase):
    def test_trait_registry(self):
        r = e.TraitRegistry()
        self.assertEqual((r.len(), r.is_empty(), r.clear()), (0, True, None))
        with self.assertRaises(TypeError):
            len(r)

    def test_method_descriptor(self):
        def f(self, *args, **kw):
            return (self, args, kw)

        class C:
            m = e.OmbrelMethod(f)

        c = C()
        self.assertIs(C.m, f)
        b1, b2 = c.m, c.m
        self.assertIsNot(b1, b2)
        self.assertIs(b1.instance, c)
        self.assertIs(b1.func, f)
        self.assertEqual(b1(), (c, (), {}))
        self.assertEqual(b1(1, k=2), (c, (1,), {"k": 2}))
        self.assertEqual((repr(C.__dict__["m"]), repr(b1)), ("<OmbrelMethod>", "<BoundOmbrelMethod>"))


if __name__ == "__main__":
    unittest.main()
