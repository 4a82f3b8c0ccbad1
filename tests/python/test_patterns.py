"""The pattern classes: fields, equality, hashes, text forms and pickling."""
import os
import pickle
import subprocess
import sys
import unittest

from ombrel._engine import (PatternEnum, PatternLiteral, PatternOr, PatternStruct, PatternTuple, PatternVar,
                            PatternWildcard)
from ombrel import nodes

ALL = (PatternWildcard, PatternLiteral, PatternVar, PatternOr, PatternTuple, PatternStruct, PatternEnum)


class PatternClassTest(unittest.TestCase):
    def test_defaults_and_conversion(self):
        self.assertEqual(PatternVar().name, "")
        self.assertEqual((PatternEnum().enum_name, PatternEnum().variant_name), ("", ""))
        s = PatternStruct()
        self.assertEqual((s.name, s.fields, s.variant), ("", None, None))
        self.assertIsNone(PatternLiteral().value)
        self.assertIsNone(PatternStruct("P", None, None).variant)
        self.assertEqual(PatternStruct(name="O", fields=["v"], variant="S").variant, "S")
        for make in (lambda: PatternVar(name=None), lambda: PatternEnum(enum_name=3),
                     lambda: PatternStruct("P", None, 4), lambda: PatternVar("a", "b")):
            with self.assertRaises(TypeError):
                make()
        with self.assertRaises(AttributeError):
            PatternVar("x").name = "y"
        self.assertIs(nodes.PatternVar, PatternVar)

    def test_equality(self):
        cases = [
            (PatternLiteral(1), PatternLiteral(1.0), True),
            (PatternWildcard(), PatternWildcard(), True),
            (PatternOr([PatternVar("a")]), PatternTuple([PatternVar("a")]), False),
            (PatternOr([PatternVar("a")]), PatternOr([PatternVar("a")]), True),
            (PatternStruct("P", ["x"]), PatternStruct("P", ["y"]), False),
            (PatternStruct("P", ["x"], "V"), PatternStruct("P", ["x"]), False),
            (PatternEnum("E", "A"), PatternEnum("E", "A"), True),
            (PatternEnum("E", "A"), PatternEnum("E", "B"), False),
            (PatternLiteral(float("nan")), PatternLiteral(float("nan")), False),
        ]
        for a, b, eq in cases:
            with self.subTest(a=a, b=b):
                self.assertIs(a == b, eq)
                self.assertIs(a != b, not eq)
        self.assertIs(PatternLiteral(1) == 1, False)
        self.assertIs(PatternLiteral(1) != 1, True)
        with self.assertRaises(TypeError):
            PatternVar("a") < PatternVar("b")

        class Bad:
            def __eq__(self, other):
                raise ValueError("no")
        with self.assertRaises(ValueError):
            PatternLiteral(Bad()) == PatternLiteral(1)

    def test_hashes(self):
        self.assertEqual(hash(PatternWildcard()), 305419896)
        self.assertEqual(hash(PatternLiteral(1)), hash(1))
        self.assertEqual(hash(PatternLiteral(1.0)), hash(1))
        self.assertEqual(hash(PatternOr(())), hash(()))
        with self.assertRaises(TypeError):
            hash(PatternOr([]))
        self.assertEqual(hash(PatternStruct("P", ["x"], "V")), hash(PatternStruct("P", ["y"], "V")))
        self.assertNotEqual(hash(PatternStruct("P", None, None)), hash(PatternStruct("P", None, "")))

    def test_siphash_against_python(self):
        # hash(bytes) under PYTHONHASHSEED=0 is SipHash-1-3 with a zero key.
        code = ("import struct\n"
                "def t(s): return s.encode() + b'\\xff'\n"
                "print(hash(t('x')), hash(t('Option') + struct.pack('<Q', 1) + t('Some')),"
                " hash(t('P') + struct.pack('<Q', 0)), hash(t('Color') + t('Red')), hash(t('')))")
        env = dict(os.environ, PYTHONHASHSEED="0")
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
        expected = [int(v) for v in out.stdout.split()]
        got = [hash(PatternVar("x")), hash(PatternStruct("Option", [], "Some")), hash(PatternStruct("P")),
               hash(PatternEnum("Color", "Red")), hash(PatternVar(""))]
        self.assertEqual(got, expected)

    def test_reprs(self):
        cases = [
            (PatternWildcard(), "<PatternWildcard>"),
            (PatternLiteral("x"), "<PatternLiteral 'x'>"),
            (PatternVar("x"), "<PatternVar x>"),
            (PatternOr([PatternLiteral(1), PatternLiteral(2)]), "<PatternOr [<PatternLiteral 1>, <PatternLiteral 2>]>"),
            (PatternTuple((PatternVar("a"), ("*", "rest"))), "<PatternTuple (<PatternVar a>, ('*', 'rest'))>"),
            (PatternStruct("Option", ["value"], "Some"), "<PatternStruct Option.Some>"),
            (PatternStruct("Point", ["x"]), "<PatternStruct Point>"),
            (PatternEnum("Color", "Red"), "<PatternEnum Color.Red>"),
        ]
        for p, text in cases:
            with self.subTest(text=text):
                self.assertEqual(repr(p), text)
                self.assertEqual(str(p), text)

    def test_state_and_pickling(self):
        self.assertEqual(PatternStruct("P", ["x"], "V").__getstate__(), {"name": "P", "fields": ["x"], "variant": "V"})
        s = PatternStruct("P", ["x"], "V")
        s.__setstate__({"name": "Q", "fields": None})
        self.assertEqual((s.name, s.fields, s.variant), ("Q", None, None))
        with self.assertRaises(TypeError):
            PatternVar("a").__setstate__([])
        w = PatternWildcard()
        self.assertIsNone(w.__setstate__(42))
        v = PatternVar("a")
        with self.assertRaises(KeyError):
            v.__setstate__({})
        self.assertEqual(v.name, "a")
        e = PatternEnum("E", "A")
        with self.assertRaises(TypeError):
            e.__setstate__({"enum_name": "F", "variant_name": 1})
        self.assertEqual(e.enum_name, "F")
        for p in (PatternWildcard(), PatternLiteral([1]), PatternVar("v"), PatternOr((PatternVar("a"),)),
                  PatternTuple((PatternVar("a"), ("*", "r"))), PatternStruct("S", ("a",), "V"), PatternEnum("E", "B")):
            with self.subTest(p=p):
                q = pickle.loads(pickle.dumps(p))
                self.assertIs(type(q), type(p))
                self.assertEqual(q, p)

    def test_tags(self):
        for number, cls in enumerate(ALL):
            self.assertEqual(cls().pattern_tag(), number)


if __name__ == "__main__":
    unittest.main()
