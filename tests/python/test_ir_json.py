"""Python objects to IR, IR to Python node objects, and the JSON module functions."""
import decimal
import json
import threading
import unittest

import _ombrel_irtest as irtest

from ombrel import nodes
from ombrel._engine import (Op, Ref, TreeSitterParser, ir_from_json, ir_to_json, ir_to_json_compact,
                            ir_to_json_compact_pretty, ir_to_json_pretty)
from ombrel.semantic.opcode import OpCode



def run_on_thread(fn, stack_size):
    """Runs fn on a new thread with the given stack size and waits for it."""
    old = threading.stack_size(stack_size)
    try:
        t = threading.Thread(target=fn)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)

class OpLike:
    def __init__(self, ident, args=(), kwargs=None, tail=False, **extra):
        self.ident, self.args, self.kwargs, self.tail = ident, args, kwargs or {}, tail
        self.__dict__.update(extra)


class NoTail:
    ident, args, kwargs = 1, (), {}


class Identifier:  # identifier-like by its class text
    def __init__(self, name):
        self.name = name


class MyRef:
    def __init__(self, ident, **extra):
        self.ident = ident
        self.__dict__.update(extra)


def standard(obj):
    return json.loads(ir_to_json(obj))


class PythonToIRTest(unittest.TestCase):
    def test_literals_and_collections(self):
        cases = [
            (True, {"Bool": True}), (1, {"Int": 1}), (1.5, {"Float": 1.5}), ("s", {"String": "s"}),
            (b"\x01", {"Bytes": [1]}), (None, "None"),
            ((1, "a", None), {"Tuple": [{"Int": 1}, {"String": "a"}, "None"]}),
            ([1], {"List": [{"Int": 1}]}),
            (slice(1, None, 2), {"Slice": {"start": {"Int": 1}, "stop": "None", "step": {"Int": 2}}}),
            (Identifier("v"), {"Identifier": "v"}),
            (MyRef("r"), {"Ref": ["r", -1, -1]}),
            (MyRef("r", start_byte=3, end_byte="x"), {"Ref": ["r", 3, -1]}),
            (Ref("q", 1, 2), {"Ref": ["q", 1, 2]}),
        ]
        for obj, expected in cases:
            with self.subTest(obj=obj):
                self.assertEqual(standard(obj), expected)

    def test_operation_like_objects(self):
        add = standard(OpLike(1, [2], {"k": 3}, True, start_byte=4, end_byte=5))["Op"]
        self.assertEqual((add["opcode"], add["args"], add["kwargs"], add["tail"], add["start_byte"], add["end_byte"]),
                         ("Add", [{"Int": 2}], {"k": {"Int": 3}}, True, 4, 5))
        self.assertEqual(standard(OpLike(OpCode.SUB))["Op"]["opcode"], "Sub")
        positions = standard(OpLike(1, start_byte=-5))["Op"]
        self.assertEqual((positions["start_byte"], positions["end_byte"]), (0, 0))
        self.assertEqual(standard(OpLike(1, args={"a": 1}))["Op"]["args"], [])
        self.assertFalse(standard(OpLike(1, tail=1))["Op"]["tail"])
        with self.assertRaises(AttributeError):
            ir_to_json(NoTail())
        for ident in (0, 73):
            with self.subTest(ident=ident), self.assertRaises(ValueError):
                ir_to_json(OpLike(ident))
        with self.assertRaises(TypeError):
            ir_to_json(OpLike(1, kwargs={1: 2}))

    def test_unconvertible(self):
        for obj in ({}, {1}, 1j, nodes.PatternWildcard()):
            with self.subTest(obj=obj), self.assertRaises(ValueError) as cm:
                ir_to_json(obj)
            self.assertEqual(str(cm.exception), f"Cannot convert Python object to IR: {obj!r}")
        with self.assertRaises(ValueError):
            ir_to_json([1, [2, {}]])

    def test_wide_integers_are_themselves(self):
        # An integer literal beyond 64 bits reads back as the integer (a negative one as its negation).
        for n in (2 ** 70, 2 ** 63):
            with self.subTest(n=n):
                self.assertEqual(ir_from_json(ir_to_json(n)), n)
        self.assertEqual(ir_from_json(ir_to_json([2 ** 64, 1])), [2 ** 64, 1])
        negated = ir_from_json(ir_to_json(-(2 ** 70)))
        self.assertEqual((negated.ident, negated.args), (int(OpCode.NEG), (2 ** 70,)))

    def test_cycles_and_depth(self):
        cycle = []
        cycle.append(cycle)
        with self.assertRaisesRegex(ValueError, "^Cannot convert Python object to IR: "):
            ir_to_json(cycle)
        looped = OpLike(1)
        looped.args = (looped,)
        with self.assertRaisesRegex(ValueError, "^Cannot convert Python object to IR: "):
            ir_to_json(looped)

    def test_deepest_tree_reads_back(self):
        # Every tree the export accepts must read back: the reader's nesting
        # budget covers the writer's deepest output. Run on a thread with room
        # to spare, so that sanitizer builds' larger frames fit as well.
        errors = []

        def run():
            try:
                self.deepest_tree_reads_back()
            except BaseException as e:  # reported on the test's thread
                errors.append(e)
        run_on_thread(run, 256 << 20)
        if errors:
            raise errors[0]

    def test_deep_input_on_a_small_stack_fails_cleanly(self):
        results = []

        def run():
            results.append(ir_to_json([[1]]))
            deep = 1
            for _ in range(2000):
                deep = [deep]
            try:
                ir_to_json(deep)
                results.append("converted")
            except ValueError as e:
                results.append(str(e))
        run_on_thread(run, 256 << 10)
        self.assertEqual(len(results), 2)
        self.assertEqual(results[0], '{"List":[{"List":[{"Int":1}]}]}')
        self.assertTrue(results[1] == "converted" or results[1].startswith("Cannot convert Python object to IR"))

    def deepest_tree_reads_back(self):
        def nest(levels):
            tree = 1
            for _ in range(levels):
                tree = Op("neg", (tree,), {"k": None})
            return tree
        depth = 1
        while True:
            try:
                ir_to_json(nest(depth * 2))
            except ValueError:
                break
            depth *= 2
        lo, hi = depth, depth * 2
        while hi - lo > 1:
            mid = (lo + hi) // 2
            try:
                ir_to_json(nest(mid))
                lo = mid
            except ValueError:
                hi = mid
        self.assertGreaterEqual(lo, 1000)
        text = ir_to_json(nest(lo))
        self.assertEqual(ir_to_json(ir_from_json(text)), text)
        self.assertEqual(ir_to_json(ir_from_json(ir_to_json_pretty(nest(lo)))), text)


class FromJSONTest(unittest.TestCase):
    def test_kinds(self):
        call = ir_from_json('{"Call":{"func":{"Ref":["f",0,1]},"args":[{"Int":1}],"kwargs":{},'
                            '"start_byte":0,"end_byte":3,"tail":true}}')
        self.assertIs(type(call), Op)
        self.assertEqual((call.ident, call.args, call.tail, call.end_byte), (61, (Ref("f"), 1), True, 3))
        sl = ir_from_json('{"Slice":{"start":{"Int":1},"stop":"None","step":"None"}}')
        self.assertEqual((sl.ident, sl.args, sl.kwargs, sl.start_byte, sl.end_byte, sl.tail),
                         (41, (1, None, None), {}, 0, 0, False))
        self.assertEqual(ir_from_json('{"Identifier":"x"}'), "x")
        self.assertEqual(ir_from_json('{"Program":[{"Int":1}]}'), [1])
        self.assertEqual(ir_from_json('{"Set":[{"Int":1},{"Int":1}]}'), {1})
        self.assertEqual(ir_from_json('{"Dict":[[{"Int":1},{"Int":2}],[{"Int":1},{"Int":3}]]}'), {1: 3})
        self.assertEqual(ir_from_json('{"Tuple":[{"Bytes":[104]},"None"]}'), (b"h", None))
        self.assertEqual(ir_from_json('{"Decimal":"1.50"}'), decimal.Decimal("1.50"))
        self.assertEqual(ir_from_json('{"Imaginary":"2.5"}'), 2.5j)
        self.assertEqual(ir_from_json('{"Imaginary":"-Infinity"}'), complex(0.0, float("-inf")))
        self.assertEqual(ir_from_json('{"PatternStruct":{"name":"P","variant":null,"fields":["x"]}}'),
                         nodes.PatternStruct("P", ["x"], None))
        b = ir_from_json('{"Broadcast":{"target":null,"operator":{"Ref":["f",-1,-1]},'
                         '"operand":{"Int":1},"broadcast_type":"If"}}')
        self.assertEqual((b.target, b.operator, b.operand, b.is_filter), (None, Ref("f"), 1, True))

    def test_errors(self):
        with self.assertRaises(ValueError) as cm:
            ir_from_json('{"Imaginary":""}')
        self.assertEqual(str(cm.exception), "invalid imaginary: cannot parse float from empty string")
        for text in ("1_0", " 1", "1e", ".", "0x1"):
            with self.subTest(text=text), self.assertRaises(ValueError) as cm:
                ir_from_json('{"Imaginary":"%s"}' % text)
            self.assertEqual(str(cm.exception), "invalid imaginary: invalid float literal")
        self.assertEqual(ir_from_json('{"Int":1} \n\t\r'), 1)
        with self.assertRaises(ValueError) as cm:
            ir_from_json('{"Int":1} x')
        self.assertTrue(str(cm.exception).startswith("JSON deserialization error: trailing characters"), cm.exception)
        with self.assertRaises(TypeError) as cm:
            ir_from_json(5)
        self.assertEqual(cm.exception.__notes__, ["while processing 'json'"])
        with self.assertRaises(TypeError):
            ir_from_json('{"Dict":[[{"List":[]},{"Int":2}]]}')  # unhashable key

    def test_signatures(self):
        for fn, arg in ((ir_to_json, "obj"), (ir_to_json_pretty, "obj"), (ir_to_json_compact, "obj"),
                        (ir_to_json_compact_pretty, "obj"), (ir_from_json, "json")):
            self.assertEqual(fn.__text_signature__, f"({arg})")
            self.assertEqual(fn.__module__, "ombrel._engine")
        self.assertEqual(ir_to_json(obj=1), '{"Int":1}')
        self.assertEqual(ir_to_json_compact(Op(1, (1, 2))), '{"args":[1,2],"kwargs":{},"op":"Add"}')


PROGRAM = r"""
pragma("opt", True)
@memo
fib = (n) => { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }
struct Point implements(Show) extends(Base) {
  x = 0; y = 0
  op + (other) => { Point(x = self.x + other.x, y = self.y + other.y) }
  norm(self) => { (self.x ** 2 + self.y ** 2) ** 0.5 }
}
trait Show { show(self) => { self } }
enum Color { Red; Green
  Blue }
union Option[T] { Some(value: T); Nothing }
for (i, *rest) in xs.[* 2].[if > 1] {
  try { risky(i) }
  except { e: ValueError | KeyError => { continue } _ => { break } }
  finally { log(f"done {i!r:>4} {rest=}") }
}
with f = open("x"), g = open('y'), { raise Error(b"\x00") }
r = match p { Point { x, y } => { x } Color.Red | (1, *_) => { 0 } _ => { ~~(n) => { n } } }
total = xs
  .map((v, k = 1, *a) => { v * k })
  .filter(f)[1:-1:2] ?? dict(pairs, (1, 2), k = 3, **extra)
m = {a: 1, **d}; s = set(*xs); l = [1, 2,]; t = tuple(); e = ~[]
while not done and x is not None { x = x >> 1 | 3 ^ 2 & ~y; return x not in ys }
xs.[abs].[- x + y].[1:2]; xs.[~> 1]
xs = [1, 2.5, "s", b"b", None, True, 3d, 2j]
"""


SIMPLE = """
a = 1 + 2 * 3
f = (x, k = 1) => { x ** k }
for i in range(3) { if i % 2 == 0 { continue } else { print(i, sep = "") } }
d = {"k": [1, 2.5, None, True], "b": b"x"}
t = tuple(1, *d)
s = f"{a}!"
d["k"][1:2]
"""


class RoundTripTest(unittest.TestCase):
    def test_source_ir_json_ir(self):
        program = irtest.lower(PROGRAM)
        self.assertEqual(program.kind, "Program")
        text = ir_to_json(program)
        self.assertEqual(ir_to_json(irtest.node_from_json(text)), text)
        self.assertEqual(ir_to_json(irtest.node_from_json(ir_to_json_pretty(program))), text)
        nodes_back = ir_from_json(text)  # patterns and broadcasts included
        self.assertEqual(len(nodes_back), len(program.args))

    def test_source_nodes_json_nodes(self):
        parser = TreeSitterParser()
        for level in (1, 3):
            statements = parser.parse(SIMPLE, level)
            text = ir_to_json(statements)
            back = ir_from_json(text)
            self.assertEqual(back, statements)
            self.assertEqual(ir_to_json(back), text)
            self.assertEqual(json.loads(ir_to_json_pretty(statements)), json.loads(text))


if __name__ == "__main__":
    unittest.main()
