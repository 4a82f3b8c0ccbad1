"""IRNode: the read-only view of an IR tree."""
import unittest

import _ombrel_irtest as irtest
import ombrel._engine as engine


def node(json_text):
    return irtest.node_from_json(json_text)


INT = '{"Int":1}'
ADD = '{"Op":{"opcode":"Add","args":[%s,%s],"kwargs":{},"tail":true,"start_byte":4,"end_byte":9}}' % (INT, INT)
CALL = ('{"Call":{"func":{"Ref":["f",0,1]},"args":[%s,%s],"kwargs":{"k":%s},"start_byte":0,"end_byte":8,'
        '"tail":true}}' % (INT, INT, INT))


class IRNodeTest(unittest.TestCase):
    def test_int(self):
        n = node('{"Int":5}')
        self.assertEqual((n.kind, n.value, n.opcode, n.args, n.kwargs, n.tail, n.start_byte, n.end_byte, n.name),
                         ("Int", 5, None, [], {}, False, -1, -1, None))
        self.assertEqual(repr(n), "IRNode(5)")

    def test_op(self):
        n = node(ADD)
        self.assertEqual((n.kind, n.opcode, n.tail, n.start_byte, n.end_byte), ("Op", "Add", True, 4, 9))
        self.assertEqual([a.value for a in n.args], [1, 1])
        self.assertEqual(repr(n), "IRNode(Add, 2 args)")
        first, second = n.args, n.args
        self.assertIsNot(first[0], second[0])
        self.assertEqual(repr(first[0]), repr(second[0]))

    def test_call(self):
        n = node(CALL)
        self.assertEqual(len(n.args), 3)
        self.assertEqual((n.args[0].kind, n.args[0].name), ("Ref", "f"))
        self.assertEqual(repr(n), "IRNode(Call, 2 args)")
        self.assertFalse(n.tail)
        self.assertEqual(list(n.kwargs), ["k"])
        self.assertEqual((n.start_byte, n.end_byte), (0, 8))

    def test_summaries(self):
        cases = [
            ('{"Ref":["x",-1,-1]}', "IRNode(ref=x)"),
            ('{"Identifier":"y"}', "IRNode(id=y)"),
            ('{"Dict":[]}', "IRNode(Dict)"),
            ('{"Bytes":[1]}', "IRNode(Bytes)"),
            ('"None"', "IRNode(None)"),
            ('{"Bool":true}', "IRNode(true)"),
            ('{"Float":2.0}', "IRNode(2)"),
            ('{"Float":1e20}', "IRNode(100000000000000000000)"),
            ('{"Float":1.5e-7}', "IRNode(0.00000015)"),
            ('{"Float":-0.25}', "IRNode(-0.25)"),
            ('{"Float":"NaN"}', "IRNode(NaN)"),
            ('{"Float":"-inf"}', "IRNode(-inf)"),
            ('{"String":"a\\nb\\"c\'"}', 'IRNode("a\\nb\\"c\'")'),
            ('{"List":[{"Int":1}]}', "IRNode(List, 1 items)"),
            ('{"Tuple":[]}', "IRNode(Tuple, 0 items)"),
            ('{"Program":[{"Int":1},{"Int":2}]}', "IRNode(Program, 2 stmts)"),
            ('{"Slice":{"start":"None","stop":"None","step":"None"}}', "IRNode(Slice)"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(repr(node(text)), expected)

    def test_children_and_values(self):
        self.assertEqual(node('{"Dict":[[{"Int":1},{"Int":2}]]}').args, [])
        self.assertEqual(len(node('{"Slice":{"start":{"Int":1},"stop":"None","step":"None"}}').args), 3)
        self.assertEqual(node('{"PatternLiteral":{"Int":3}}').args[0].value, 3)
        self.assertEqual(node('{"Decimal":"1.50"}').value, "1.50")
        self.assertIsNone(node('{"Bytes":[1]}').value)
        self.assertEqual(node('{"PatternVar":"v"}').name, "v")
        r = node('{"Ref":["x",-1,-1]}')
        self.assertEqual((r.start_byte, r.end_byte), (-1, -1))

    def test_json_forms(self):
        n = node(CALL)
        self.assertEqual(n.to_json(), str(n))
        self.assertEqual(n.to_json(), engine.ir_to_json_compact_pretty(n))
        # A Call comes back as an Op of opcode Call, stable from then on.
        once = engine.ir_to_json(engine.ir_from_json(engine.ir_to_json(n)))
        self.assertTrue(once.startswith('{"Op":{"opcode":"Call","args":[{"Ref":["f",0,1]}'))
        self.assertEqual(engine.ir_to_json(engine.ir_from_json(once)), once)
        self.assertEqual(engine.ir_to_json(node(ADD)), ADD)
        # A node inside a tree of Python objects is copied in place.
        self.assertEqual(engine.ir_to_json([node(INT)]), '{"List":[%s]}' % INT)

    def test_class_surface(self):
        with self.assertRaises(TypeError):
            engine.IRNode()
        self.assertTrue(engine.IRNode.__doc__.startswith("Read-only wrapper around IR for Python inspection."))
        self.assertEqual(engine.IRNode.to_json.__doc__, "Compact JSON representation.")
        with self.assertRaises(AttributeError):
            node(INT).kind = "x"


if __name__ == "__main__":
    unittest.main()
