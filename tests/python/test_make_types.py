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


class TraitFields(unittest.TestCase):
    # A trait's fields go in front of the struct's own, with their defaults, and take positional
    # arguments first; a later trait's field of the same name keeps the first place with its default.
    TRAITS = 'trait T { tag = "t"\n k = 1 }\ntrait U { k = 2\n u = [] }\n'

    def test_order_defaults_and_arity(self):
        cases = {
            'struct S implements(T) { n = 0 }\ns = S()\n[s.tag, s.k, s.n]': ["t", 1, 0],
            'struct S implements(T) { n = 0 }\ns = S("a", 5, 9)\n[s.tag, s.k, s.n]': ["a", 5, 9],
            'struct S implements(T) { n = 0 }\ns = S(n=4)\n[s.tag, s.n]': ["t", 4],
            'struct S implements(T, U) { n = 0 }\nrepr(S())': "S(tag='t', k=2, u=[], n=0)",
            'struct S implements(T) { tag = "own" }\nrepr(S())': "S(k=1, tag='own')",
        }
        for src, want in cases.items():
            with self.subTest(src):
                self.assertEqual(E.Pipeline().execute(self.TRAITS + src), want)
        with self.assertRaisesRegex(RuntimeError, r"takes 3 argument"):
            E.Pipeline().execute(self.TRAITS + "struct S implements(T) { n = 0 }\nS(1, 2, 3, 4)")
        # A field without a default can follow defaulted ones (a trait's or a parent's): the arguments must reach it.
        for src in ['trait Q { k = 1 }\ntrait R extends(Q) { req }\nstruct S implements(R) { n = 0 }\nS(5)',
                    'struct A { a = 1 }\nstruct S extends(A) { req }\nS(5)']:
            with self.subTest(src), self.assertRaisesRegex(RuntimeError, r"TypeError: S\(\) missing required argument: 'req'"):
                E.Pipeline().execute(src)
        self.assertEqual(E.Pipeline().execute('struct A { a = 1 }\nstruct S extends(A) { req }\nrepr(S(5, 6))'), "S(a=5, req=6)")


class MakeEnumUnion(unittest.TestCase):
    def test_enum_and_union(self):
        r, g = run("MakeEnum 0\nMakeUnion 1\nReturn", (("Color", ("Red", "Green")), ("Shape", ("T",), (("Dot", ()), ("Circle", ("r",))))))
        self.assertIsNone(r)  # MakeUnion pushed nil
        self.assertEqual(repr(g["Color"]), "<enum 'Color'>")
        self.assertEqual(g["Color"].Red, g["Color"].Red)
        self.assertEqual(repr(g["Shape"]), "<union 'Shape[T]'>")
        self.assertEqual(g["Shape"].variants(), ["Dot", "Circle"])



class SeqIteration(unittest.TestCase):
    def test_sum_over_tuple_and_list(self):
        code = """
            LoadConst 1
            StoreLocal 0
            LoadConst 0
            GetIter
        loop:
            ForIter @end
            LoadLocal 0
            Add
            StoreLocal 0
            Jump @loop
        end:
            LoadLocal 0
            Return
        """
        for seq in ((1, 2, 3), [1, 2, 3]):
            with self.subTest(seq=type(seq)):
                vm = E.VM()
                self.assertEqual(vm.execute(asm(code, consts=(seq, 0), varnames=("acc",))), 6)



class StructCalls(unittest.TestCase):
    SPEC = ("Point", (("x", False), ("y", True)), 1)

    def call(self, text, consts):
        return run("LoadConst 1\nMakeStruct 0\n" + text, (self.SPEC, 7) + consts, names=("Point",))[0]

    def test_positional_and_keyword(self):
        p = self.call("LoadGlobal 0\nLoadConst 2\nCall 1\nReturn", (1,))
        self.assertEqual(repr(p), "Point(x=1, y=7)")
        q = self.call("LoadGlobal 0\nLoadConst 2\nLoadConst 3\nLoadConst 4\nCallKw 257\nReturn", (1, 5, ("y",)))
        self.assertEqual(repr(q), "Point(x=1, y=5)")
        with self.assertRaisesRegex(TypeError, r"Point\(\) missing required argument: 'x'"):
            self.call("LoadGlobal 0\nLoadConst 2\nLoadConst 3\nCallKw 1\nReturn", (5, ("y",)))
        with self.assertRaisesRegex(TypeError, r"Point\(\) missing 1 required argument\(s\)"):
            self.call("LoadGlobal 0\nCall 0\nReturn", ())


    def test_operator_methods(self):
        # op_add(a, b) returns b: with the struct always first, both forms give the other operand.
        add = ("op_add", asm("LoadLocal 1\nReturn", names=("x",), nargs=2,
                             varnames=("a", "b"), name="op_add"), False)
        neg = ("op_neg", asm("LoadConst 0\nReturn", consts=("negated",), nargs=1, varnames=("a",), name="op_neg"), False)
        spec = ("V", (("x", False),), 0, (), None, (add, neg))
        r, _ = run("MakeStruct 0\nLoadGlobal 0\nLoadConst 1\nCall 1\nLoadConst 2\nAdd\nReturn", (spec, 4, 9), names=("V",))
        self.assertEqual(r, 9)
        r, _ = run("MakeStruct 0\nLoadConst 2\nLoadGlobal 0\nLoadConst 1\nCall 1\nAdd\nReturn", (spec, 4, 9), names=("V",))
        self.assertEqual(r, 9)  # the struct comes first for a right-hand operand too
        r, _ = run("MakeStruct 0\nLoadGlobal 0\nLoadConst 1\nCall 1\nNeg\nReturn", (spec, 4), names=("V",))
        self.assertEqual(r, "negated")


    def test_field_read_and_write_in_the_vm(self):
        code = """
            LoadConst 1
            MakeStruct 0
            LoadGlobal 0
            LoadConst 2
            Call 1
            StoreLocal 0
            LoadLocal 0
            LoadConst 3
            SetAttr 1
            LoadLocal 0
            GetAttr 1
            LoadLocal 0
            GetAttr 2
            BuildTuple 2
            Return
        """
        r, _ = run(code, (self.SPEC, 7, 4, 9), names=("Point", "x", "y"), varnames=("p",))
        self.assertEqual(r, (9, 7))


if __name__ == "__main__":
    unittest.main()
