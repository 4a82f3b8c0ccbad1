"""Op, Ref, TailCall and the syntax helper node classes."""
import copy
import pickle
import unittest

import _ombrel_irtest as irtest
import ombrel._engine as engine
from ombrel._engine import (Call, CallMember, Identifier, Lvalue, Member, Op, Params, Ref, SetAttrTarget,
                            TailCall)
from ombrel.semantic.opcode import OpCode

EMPTY_HASH = 3476900567878811119  # SipHash-1-3, zero key, of b"\xff"
FOO_HASH = 4506850079084802999


class OpTest(unittest.TestCase):
    def test_defaults(self):
        for op in (Op(1), Op(1, None, None, None, None), Op(ident=1)):
            self.assertEqual((op.ident, op.args, op.kwargs, op.tail, op.start_byte, op.end_byte),
                             (1, (), {}, False, -1, -1))

    def test_name_resolution(self):
        cases = [("add", OpCode.ADD), ("Add", OpCode.ADD), ("ADD", OpCode.ADD), ("bool_or", OpCode.OR),
                 ("OR", OpCode.OR), ("or", OpCode.OR), ("Bit_And", OpCode.BAND), ("BAND", OpCode.BAND),
                 ("set_local", OpCode.SET_LOCALS), ("set_locals", OpCode.SET_LOCALS), ("inv", OpCode.BNOT),
                 ("bit_xor", OpCode.BXOR), ("not", OpCode.NOT)]
        for name, member in cases:
            with self.subTest(name=name):
                self.assertEqual(Op(name).ident, member)
        self.assertEqual(Op(True).ident, 1)
        self.assertEqual(Op(OpCode.CALL).ident, 61)

    def test_bad_idents(self):
        for bad in (2 ** 31, 1.5, None, b"add"):
            with self.subTest(ident=bad), self.assertRaises(TypeError) as cm:
                Op(bad)
            self.assertEqual(str(cm.exception), "ident must be either an integer opcode or a string opcode name")
        with self.assertRaises(AttributeError):
            Op("no_such_opcode")
        with self.assertRaises(TypeError) as cm:
            Op(1, start_byte="x")
        self.assertEqual(cm.exception.__notes__, ["while processing 'start_byte'"])

    def test_equality_and_hash(self):
        a = Op(1, (1, 2), {"k": 3}, 0, 5)
        b = Op(1, (1, 2), {"k": 3}, 7, 9)
        b.tail = True
        self.assertTrue(a == b)
        self.assertFalse(a != b)
        self.assertTrue(Op(1) != Op(2))
        self.assertFalse(Op(1) == 1)
        self.assertTrue(Op(1) != "x")
        with self.assertRaises(TypeError) as cm:
            Op(1) < Op(1)
        self.assertEqual(str(cm.exception), "Not implemented")
        with self.assertRaises(TypeError):
            Op(1) < 3
        with self.assertRaises(TypeError):
            hash(Op(1))

    def test_different_idents_skip_operand_comparison(self):
        class Loud:
            def __eq__(self, other):
                raise AssertionError("compared")
        self.assertFalse(Op(1, (Loud(),)) == Op(2, (Loud(),)))
        with self.assertRaises(AssertionError):
            Op(1, (Loud(),)) == Op(1, (Loud(),))

    def test_repr(self):
        self.assertEqual(repr(Op("add", (1, 2))), "<Op ADD (1, 2) {}>")
        self.assertEqual(repr(Op(999)), "<Op 999 () {}>")
        self.assertEqual(str(Op(61, [Ref("f")], {"a": 1})), "<Op CALL [<Ref f>] {'a': 1}>")

    def test_properties(self):
        op = Op(1)
        items = [1]
        op.args = items
        self.assertIs(op.args, items)
        self.assertIs(op.get_args(), items)
        op.args = None
        self.assertIsNone(op.args)
        for name, value, exc in (("tail", 1, TypeError), ("start_byte", None, TypeError),
                                 ("ident", 2 ** 31, OverflowError)):
            with self.subTest(name=name), self.assertRaises(exc) as cm:
                setattr(op, name, value)
            self.assertEqual(cm.exception.__notes__, [f"while processing '{name}'"])
        with self.assertRaises(AttributeError) as cm:
            del op.args
        self.assertEqual(str(cm.exception), "property has no deleter")
        self.assertEqual((op.get_ident(), op.is_tail(), op.get_kwargs()), (1, False, {}))

    def test_pickle_and_copy(self):
        op = Op("sub", (1, Ref("x", 2, 3)), {"k": [4]}, 10, 20)
        op.tail = True
        for proto in range(2, pickle.HIGHEST_PROTOCOL + 1):
            back = pickle.loads(pickle.dumps(op, proto))
            self.assertEqual((back.ident, back.args, back.kwargs, back.tail, back.start_byte, back.end_byte),
                             (op.ident, op.args, op.kwargs, True, 10, 20))
        self.assertEqual(copy.deepcopy(op), op)
        self.assertEqual(op.__getnewargs__(), (0,))
        self.assertEqual(list(op.__getstate__()), ["ident", "args", "kwargs", "tail", "start_byte", "end_byte"])

    def test_setstate_failures(self):
        op = Op(1)
        with self.assertRaises(TypeError):
            op.__setstate__([1])
        with self.assertRaises(BaseException) as cm:
            op.__setstate__({"ident": 5})
        self.assertNotIsInstance(cm.exception, Exception)  # the engine's fault
        self.assertEqual(str(cm.exception), "called `Option::unwrap()` on a `None` value")
        self.assertEqual(op.ident, 5)
        op.__setstate__({"ident": 2, "args": (1,), "kwargs": {}, "tail": True, "start_byte": 1, "end_byte": 2})
        self.assertEqual((op.ident, op.tail, op.end_byte), (2, True, 2))

    def test_borrows(self):
        op = Op(1, (1,))

        class Index:
            def __index__(self):
                return len(op.args)  # a read while __setstate__ holds the exclusive borrow
        with self.assertRaises(RuntimeError) as cm:
            op.__setstate__({"ident": Index()})
        self.assertEqual(str(cm.exception), "Already mutably borrowed")

        class Writer:
            def __eq__(self, other):
                op.args = ()  # a write while == holds a shared borrow
        op.args = (Writer(),)
        with self.assertRaises(RuntimeError) as cm:
            op == Op(1, (1,))
        self.assertEqual(str(cm.exception), "Already borrowed")

    def test_subclass(self):
        class MyOp(Op):
            def describe(self):
                return f"my {self.ident}"
        sub = MyOp("add", (1,))
        self.assertIsInstance(sub, Op)
        self.assertEqual(sub.describe(), "my 1")
        self.assertTrue(sub == Op(1, (1,)))
        self.assertEqual(repr(sub), "<Op ADD (1,) {}>")
        self.assertEqual(engine.ir_to_json(sub), engine.ir_to_json(Op(1, (1,))))
        global PickledOp
        PickledOp = MyOp
        MyOp.__qualname__ = "PickledOp"
        back = pickle.loads(pickle.dumps(sub))
        self.assertIs(type(back), MyOp)
        self.assertEqual(back.args, (1,))

    def test_debug_text(self):
        text = irtest.op_debug_text(Op(1))
        self.assertRegex(text, r"^Op \{ ident: 1, args: Py\(0x[0-9a-f]+\), kwargs: Py\(0x[0-9a-f]+\), "
                               r"tail: false, start_byte: -1, end_byte: -1 \}$")


class RefTailCallTest(unittest.TestCase):
    def test_ref(self):
        r = Ref()
        self.assertEqual((r.ident, r.start_byte, r.end_byte), ("", -1, -1))
        self.assertEqual(hash(r), EMPTY_HASH)
        self.assertEqual(hash(Ref("foo", 1, 2)), FOO_HASH)
        self.assertEqual(Ref("foo", 1, 2), Ref("foo", 5, 9))
        self.assertFalse(Ref("foo") == "foo")
        self.assertTrue(Ref("foo") != "foo")
        self.assertEqual(repr(Ref("x")), "<Ref x>")
        self.assertEqual({Ref("a", 1, 2): 1}[Ref("a")], 1)
        with self.assertRaises(TypeError):
            Ref("a") < Ref("b")
        for kwargs in ({"start_byte": None}, {"ident": 3}, {"end_byte": 2 ** 63}):
            with self.subTest(kwargs=kwargs), self.assertRaises((TypeError, OverflowError)) as cm:
                Ref(**kwargs)
            self.assertEqual(cm.exception.__notes__, [f"while processing '{next(iter(kwargs))}'"])
        with self.assertRaises(AttributeError):
            r.ident = "y"
        back = pickle.loads(pickle.dumps(Ref("n", 3, 4)))
        self.assertEqual((back.ident, back.start_byte, back.end_byte), ("n", 3, 4))

    def test_tailcall(self):
        t = TailCall()
        self.assertEqual((t.func, t.args, t.kwargs), (None, None, None))
        self.assertEqual(repr(t), "<TailCall None>")
        self.assertEqual(repr(TailCall(Ref("f"))), "<TailCall <Ref f>>")
        self.assertNotEqual(TailCall(1, 2, 3), TailCall(1, 2, 3))
        self.assertEqual(hash(t), hash(t))
        back = pickle.loads(pickle.dumps(TailCall("f", (1,), {"a": 2})))
        self.assertEqual((back.func, back.args, back.kwargs), ("f", (1,), {"a": 2}))
        with self.assertRaises(BaseException) as cm:
            t.__setstate__({"func": "g"})
        self.assertEqual(str(cm.exception), "called `Option::unwrap()` on a `None` value")
        self.assertEqual(t.func, "g")


class HelperNodeTest(unittest.TestCase):
    def test_params(self):
        self.assertEqual((Params().args, Params().kwargs), ((), {}))
        self.assertEqual(Params(5).args, (5,))
        t = (1, 2)
        self.assertIs(Params(t).args, t)
        self.assertEqual(Params([1]).args, ([1],))
        p = Params((1,), {"a": 2})
        self.assertEqual(repr(p), "<Params (1,) {'a': 2}>")
        back = pickle.loads(pickle.dumps(p))
        self.assertEqual((back.args, back.kwargs), ((1,), {"a": 2}))
        self.assertEqual(p.__getstate__(), {"args": (1,), "kwargs": {"a": 2}})
        with self.assertRaises(BaseException) as cm:
            p.__setstate__({"args": (9,)})
        self.assertEqual(str(cm.exception), "called `Option::unwrap()` on a `None` value")
        self.assertEqual(p.args, (9,))

    def test_call(self):
        c = Call(Ref("f"), kwargs=3)
        self.assertEqual((c.args, c.kwargs, c.start_byte, c.end_byte), ((), 3, -1, -1))
        c.start_byte = 4
        back = pickle.loads(pickle.dumps(c))
        self.assertEqual((back.start_byte, back.kwargs), (-1, 3))
        self.assertEqual(repr(Call("f", (1,), {})), "<Call 'f' (1,) {}>")
        self.assertNotEqual(Call(1), Call(1))

    def test_members(self):
        cm = CallMember("m")
        self.assertIsInstance(cm, Member)
        self.assertEqual((cm.params.args, cm.params.kwargs), ((), {}))
        self.assertEqual(repr(cm), "<CallMember 'm' () {}>")
        self.assertEqual(repr(Member("x")), "<Member 'x'>")
        with self.assertRaises(TypeError) as err:
            CallMember("m", params=(1,))
        self.assertEqual(err.exception.__notes__, ["while processing 'params'"])
        with self.assertRaises(TypeError):
            cm.params = 5
        cm.ident = "n"
        back = pickle.loads(pickle.dumps(CallMember("k", Params((1,)))))
        self.assertEqual((back.ident, back.params.args), ("k", (1,)))

        class MyMember(Member):
            pass
        self.assertEqual(repr(MyMember(1)), "<Member 1>")
        for final in (CallMember, Call, Params, Lvalue, Identifier, SetAttrTarget):
            with self.subTest(cls=final.__name__), self.assertRaises(TypeError):
                type("Sub", (final,), {})

    def test_set_attr_target(self):
        t = SetAttrTarget(Ref("o"), ["a"])
        self.assertEqual(repr(t), "<SetAttrTarget <Ref o> ['a']>")
        back = pickle.loads(pickle.dumps(t))
        self.assertEqual(back.members, ["a"])

    def test_text_wrappers(self):
        for cls in (Lvalue, Identifier):
            with self.subTest(cls=cls.__name__):
                x = cls("x")
                self.assertEqual(repr(x), "x")
                self.assertEqual(str(x), "x")
                self.assertTrue(x == "x")
                self.assertTrue(x == cls("x"))
                self.assertFalse(x == 3)
                self.assertTrue(x != 3)
                self.assertFalse(x != "x")
                with self.assertRaises(TypeError):
                    x < cls("y")
                with self.assertRaises(TypeError) as cm:
                    cls(3)
                self.assertEqual(cm.exception.__notes__, ["while processing 'value'"])
                self.assertEqual(pickle.loads(pickle.dumps(x)), x)
                # Equal to the str, so found under it in dicts and sets.
                self.assertEqual(hash(x), hash("x"))
                self.assertEqual({"x": 1}[x], 1)
                self.assertIn("x", {x})
                self.assertIn(x, {"x"})
        self.assertFalse(Lvalue("x") == Identifier("x"))
        self.assertEqual(hash(Lvalue("")), hash(Identifier("")))


class OpCodeTableTest(unittest.TestCase):
    def test_table_reads_the_enum(self):
        table = irtest.opcode_table()
        self.assertEqual(len(table), 66)
        for name, number in table.items():
            self.assertEqual(OpCode[name], number)

    def test_engine_table_is_the_package_enum(self):
        # The engine's IR operations and the package's OpCode are one contract:
        # the same names with the same numbers, none missing on either side.
        self.assertEqual(irtest.ir_opcodes(), {m.name: m.value for m in OpCode})

    def test_missing_member_and_non_integer_members(self):
        import ombrel.semantic.opcode as mod
        import enum
        saved = mod.OpCode
        try:
            mod.OpCode = enum.IntEnum("OpCode", [(m.name, m.value) for m in saved if m.name != "LOCALS"])
            with self.assertRaises(AttributeError):
                irtest.opcode_table()
            mod.OpCode = enum.Enum("OpCode", [(m.name, m.value) for m in saved])
            with self.assertRaises(TypeError):
                irtest.opcode_table()
        finally:
            mod.OpCode = saved

    def test_continue_signal(self):
        from ombrel.nodes import ContinueLoop
        seen = []
        for _ in range(2):
            with self.assertRaises(ContinueLoop) as cm:
                irtest.raise_continue()
            seen.append(cm.exception)
        self.assertIsNot(seen[0], seen[1])


if __name__ == "__main__":
    unittest.main()
