"""The struct, trait, enum and union definition instructions on the VM."""
import unittest

from ombrel import _engine as E
from vm_asm import asm


class Ctx:
    def __init__(self):
        self.globals = {}


def run(text, consts, names=(), varnames=()):
    vm = E.VM()
    ctx = Ctx()
    vm.set_context(ctx)
    result = vm.execute(asm(text, consts=consts, names=names, varnames=varnames))
    return result, ctx.globals


def method(name, body_text, consts=(), names=(), nargs=1, varnames=("self",)):
    return (name, asm(body_text, consts=consts, names=names, nargs=nargs, varnames=varnames, name=name), False)


class MakeStruct(unittest.TestCase):
    def test_fields_defaults_methods(self):
        getx = method("getx", "LoadLocal 0\nGetAttr 0\nReturn", names=("x",))
        spec = ("Point", (("x", False), ("y", True)), 1, (), None, (getx,))
        r, g = run("LoadConst 1\nMakeStruct 0\nLoadConst 2\nReturn", (spec, 7, None))
        P = g["Point"]
        self.assertEqual(repr(P), "<struct 'Point'>")
        p = P(1)
        self.assertEqual((p.x, p.y), (1, 7))
        self.assertIsNone(r)

    def test_inheritance_traits_and_errors(self):
        ma = method("m", "LoadConst 0\nReturn", consts=("A.m",))
        a = ("A", (("x", False),), 0, (), None, (ma,))
        b = ("B", (("y", False),), 0, (), "A", ())
        bad = ("C", (("x", False),), 0, (), ("A",), ())
        code = "MakeStruct 0\nMakeStruct 1\nLoadConst 3\nReturn"
        r, g = run(code, (a, b, None, None))
        self.assertEqual(g["B"](1, 2).__dir__()[:3], ["x", "y", "m"])
        with self.assertRaisesRegex(RuntimeError, "Struct 'C' redefines inherited field 'x'"):
            run("MakeStruct 0\nMakeStruct 1", (a, bad))
        t1 = ("T1", (), (), 0, (method("m", "LoadConst 0\nReturn", consts=(1,)),))
        t2 = ("T2", (), (), 0, (method("m", "LoadConst 0\nReturn", consts=(2,)),))
        s = ("S", (), 0, ("T1", "T2"))
        with self.assertRaisesRegex(RuntimeError, "Method 'm' has conflicting definitions from traits 'T1' and 'T2'"):
            run("MakeTrait 0\nMakeTrait 1\nMakeStruct 2", (t1, t2, s))
        abstract = ("Shape", (), (), 0, (("area", None, False), ("Perimeter", None, False)))
        s2 = ("Sq", (), 0, ("Shape",))
        with self.assertRaisesRegex(RuntimeError, r"struct 'Sq' must implement abstract method\(s\): 'Perimeter', 'area'"):
            run("MakeTrait 0\nMakeStruct 1", (abstract, s2))

    def test_bad_constants(self):
        with self.assertRaisesRegex(RuntimeError, r"MakeStruct: bad constant: 'list' object is not an instance of 'tuple'"):
            run("MakeStruct 0", ([1],))
        with self.assertRaisesRegex(RuntimeError, r"MakeEnum: bad constant: 'list' object is not an instance of 'tuple'"):
            run("MakeEnum 0", ([1],))
        with self.assertRaisesRegex(RuntimeError, r"^MakeUnion: expected \(name, type_params, variants\) tuple$"):
            run("MakeUnion 0", (("U", ()),))
        with self.assertRaisesRegex(RuntimeError, r"^MakeUnion: variant tuple too small$"):
            run("MakeUnion 0", (("U", (), (("A",),)),))
        with self.assertRaisesRegex(RuntimeError, r"^MakeUnion: bad fields: 'str' object is not an instance of 'tuple'$"):
            run("MakeUnion 0", (("U", (), (("A", "x"),)),))
        with self.assertRaisesRegex(RuntimeError, r"^ValueError: union 'U': duplicate variant 'A'$"):
            run("MakeUnion 0", (("U", (), (("A", ()), ("A", ()))),))


class MakeEnumUnion(unittest.TestCase):
    def test_enum_and_union(self):
        r, g = run("MakeEnum 0\nMakeUnion 1\nReturn", (("Color", ("Red", "Green")), ("Shape", ("T",), (("Dot", ()), ("Circle", ("r",))))))
        self.assertIsNone(r)  # MakeUnion pushed nil
        self.assertEqual(repr(g["Color"]), "<enum 'Color'>")
        self.assertEqual(g["Color"].Red, g["Color"].Red)
        self.assertEqual(repr(g["Shape"]), "<union 'Shape[T]'>")
        self.assertEqual(g["Shape"].variants(), ["Dot", "Circle"])


if __name__ == "__main__":
    unittest.main()
