"""Reading and writing a ~1 MB IR document as node objects, beside CPython's
json module on the same text in the same run; and creating Op objects beside
an equivalent plain Python class."""
import json
import timeit

from ombrel._engine import Op, TreeSitterParser, ir_from_json, ir_to_json

BLOCK = """
a = 1 + 2 * 3
f = (x, k = 1) => { x ** k }
for i in range(3) { if i % 2 == 0 { continue } else { print(i, sep = "") } }
d = {"k": [1, 2.5, None, True], "b": b"x"}
s = f"{a}!"
d["k"][1:2]
"""


class PlainOp:
    __slots__ = ("ident", "args", "kwargs", "tail", "start_byte", "end_byte")

    def __init__(self, ident, args=None, kwargs=None, start_byte=None, end_byte=None):
        self.ident = ident
        self.args = () if args is None else args
        self.kwargs = {} if kwargs is None else kwargs
        self.tail = False
        self.start_byte = -1 if start_byte is None else start_byte
        self.end_byte = -1 if end_byte is None else end_byte


def best(f, number, repeat=5):
    return min(timeit.repeat(f, number=number, repeat=repeat)) / number


def document():
    statements = TreeSitterParser().parse(BLOCK, 1)
    text = ir_to_json(statements)
    copies = max(1, (1 << 20) // len(text))
    return ir_to_json(statements * copies), statements * copies


def main():
    text, nodes = document()
    loaded = json.loads(text)
    print(f"document: {len(text) / 1e6:.2f} MB, {len(nodes)} statements")
    rows = [
        ("ir_from_json (IR -> node objects)", lambda: ir_from_json(text)),
        ("json.loads   (dicts and lists)   ", lambda: json.loads(text)),
        ("ir_to_json   (node objects -> IR)", lambda: ir_to_json(nodes)),
        ("json.dumps   (dicts and lists)   ", lambda: json.dumps(loaded, separators=(",", ":"))),
    ]
    for name, f in rows:
        t = best(f, 5)
        print(f"{name}  {t * 1e3:7.2f} ms  {len(text) / t / 1e6:7.1f} MB/s")
    n = 1_000_000
    args, kwargs = (1, 2), {}
    for name, f in (("Op(1, args, kwargs)     ", lambda: Op(1, args, kwargs)),
                    ("PlainOp(1, args, kwargs)", lambda: PlainOp(1, args, kwargs)),
                    ("Op('add', args)         ", lambda: Op("add", args))):
        print(f"{name}  {best(f, n if 'add' not in name else n // 10) * 1e9:7.1f} ns")


if __name__ == "__main__":
    main()
