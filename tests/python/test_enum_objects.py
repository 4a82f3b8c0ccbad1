"""Enum types, variants and union types."""
import enum
import os
import subprocess
import sys
import unittest

import _ombrel_objmodel as om
from ombrel import _engine as e

Color = om.make_enum_type("Color", ["RED", "GREEN"])
Shape = om.make_enum_type("Shape", ["RED"])


class Enums(unittest.TestCase):
    def test_variants(self):
        a, b = Color.RED, Color.RED
        self.assertIsNot(a, b)
        self.assertEqual(a, b)
        self.assertEqual(hash(a), hash(b))
        self.assertNotEqual(a, "Color.RED")
        self.assertNotEqual(Color.RED, Shape.RED)
        self.assertTrue(Color.RED != Shape.RED)
        self.assertEqual((repr(a), str(a)), ("Color.RED", "Color.RED"))
        self.assertEqual((repr(Color), str(Color)), ("<enum 'Color'>", "Color"))
        self.assertEqual((a.enum_name, a.variant_name), ("Color", "RED"))
        self.assertTrue(bool(a))
        with self.assertRaises(TypeError):
            Color.RED < Color.GREEN
        with self.assertRaisesRegex(AttributeError, r"^enum 'Color' has no variant 'PURPLE'$"):
            Color.PURPLE

    def test_hash_is_siphash_of_the_names(self):
        code = ("import sys; sys.path[:0] = %r\nimport _ombrel_objmodel as om\n"
                "print(hash(om.make_enum_type('Color', ['RED']).RED) == hash(b'Color\\xffRED\\xff'))"
                % (sys.path[:3],))
        out = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONHASHSEED="0"),
                             capture_output=True, text=True)
        self.assertEqual(out.stdout.strip(), "True", out.stderr)

    def test_variants_through_vm_symbols(self):
        om.install_symbols()
        slot, back = om.through_value(Color.GREEN)
        self.assertEqual(back, Color.GREEN)
        self.assertEqual(hash(back), hash(Color.GREEN))
        self.assertEqual((back.enum_name, back.variant_name), ("Color", "GREEN"))
        self.assertNotEqual(back, Color.RED)
        self.assertNotEqual(back, "Color.GREEN")
        self.assertIsNone(slot)


class Unions(unittest.TestCase):
    def test_union_objects(self):
        U = om.make_union("Shape", ["T", "U"], [("Dot", []), ("Circle", ["r", "c"])])
        self.assertEqual(repr(U), "<union 'Shape[T, U]'>")
        self.assertEqual(str(U), "Shape")
        self.assertEqual(repr(om.make_union("S", [], [])), "<union 'S'>")
        self.assertEqual(U.variants(), ["Dot", "Circle"])
        self.assertIs(U.Circle, U.Circle)
        self.assertEqual(repr(U.Circle), "<struct 'Shape.Circle'>")
        self.assertEqual(repr(U.Circle(1, 2)), "Shape.Circle(r=1, c=2)")
        self.assertEqual(U.Dot, om.make_enum_type("Shape", ["Dot"]).Dot)
        with self.assertRaisesRegex(AttributeError, r"^union 'Shape' has no variant 'Nope'$"):
            U.Nope
        with self.assertRaisesRegex(ValueError, r"^union 'U': duplicate variant 'A'$"):
            om.make_union("U", [], [("A", []), ("A", ["x"])])


if __name__ == "__main__":
    unittest.main()
