"""freeze and thaw: the compact encoding of plain data, its failures and its
agreement with the value model's conversion."""
import math
import os
import random
import struct
import subprocess
import sys
import unittest

from ombrel import _engine as e

sys.path.insert(0, os.path.dirname(__file__))
from small_stack import run_on_small_stack  # noqa: E402

END = "serialization error: Hit the end of buffer, expected more data"


def leb(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def reference(v):
    """A small independent writer of the encoding."""
    if v is None:
        return b"\x04"
    if type(v) is bool:
        return b"\x03" + bytes([v])
    if isinstance(v, int):
        return b"\x00" + leb((v << 1) ^ (v >> 63) if v >= 0 else ((v << 1) ^ -1) & (2**64 - 1))
    if isinstance(v, float):
        return b"\x01" + struct.pack("<d", v)
    if isinstance(v, str):
        b = v.encode()
        return b"\x02" + leb(len(b)) + b
    if isinstance(v, bytes):
        return b"\x09" + leb(len(v)) + v
    if isinstance(v, list):
        return b"\x05" + leb(len(v)) + b"".join(map(reference, v))
    if isinstance(v, tuple):
        return b"\x06" + leb(len(v)) + b"".join(map(reference, v))
    if isinstance(v, dict):
        return b"\x07" + leb(len(v)) + b"".join(reference(k) + reference(x) for k, x in v.items())
    raise TypeError(v)


def random_value(rng, depth=0):
    kind = rng.randrange(10 if depth < 4 else 6)
    if kind == 0:
        return rng.choice([0, -1, 1, 2**63 - 1, -2**63, rng.randrange(-2**40, 2**40)])
    if kind == 1:
        return rng.choice([0.0, -0.0, 1.5, rng.random() * 1e300, float("inf")])
    if kind == 2:
        return "".join(rng.choice("aé€😀\x00z") for _ in range(rng.randrange(6)))
    if kind == 3:
        return rng.choice([True, False, None])
    if kind == 4:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(5)))
    if kind == 5:
        return rng.randrange(300)
    n = rng.randrange(4)
    if kind == 6:
        return [random_value(rng, depth + 1) for _ in range(n)]
    if kind == 7:
        return tuple(random_value(rng, depth + 1) for _ in range(n))
    return {rng.choice(["a", "b", 1, (1, 2), None]): random_value(rng, depth + 1) for _ in range(n)}


class FreezeTests(unittest.TestCase):
    def test_worked_examples(self):
        cases = [
            ([1, "a"], "05 02 00 02 02 01 61"),
            (True, "03 01"),
            (1, "00 02"),
            (None, "04"),
            (-1, "00 01"),
            (300, "00 D8 04"),
            (2**63 - 1, "00 FE FF FF FF FF FF FF FF FF 01"),
            (-2**63, "00 FF FF FF FF FF FF FF FF FF 01"),
            (1.5, "01 00 00 00 00 00 00 F8 3F"),
            ({"k": None}, "07 01 02 01 6B 04"),
            ((1,), "06 01 00 02"),
            (set(), "08 00"),
            (b"\x00\xff", "09 02 00 FF"),
        ]
        for value, hexes in cases:
            with self.subTest(value=value):
                data = e.freeze(value)
                self.assertEqual(data, bytes.fromhex(hexes))
                back = e.thaw(data)
                self.assertEqual(back, value)
                self.assertIs(type(back), type(value))

    def test_types_and_refusals(self):
        class I(int): pass
        class F(float): pass
        class S(str):
            def __str__(self):
                return "shown"
        class B(bytes): pass
        class L(list): pass
        class D(dict): pass
        for value, plain in [(I(3), 3), (F(2.5), 2.5), (B(b"x"), b"x"), (L([1]), [1]), (D(a=1), {"a": 1}),
                             (frozenset([1]), {1}), ((1, (2,)), (1, (2,))), ({(1, 2): "t"}, {(1, 2): "t"})]:
            with self.subTest(value=value):
                back = e.thaw(e.freeze(value))
                self.assertEqual(back, plain)
                self.assertIs(type(back), type(plain))
        self.assertEqual(e.thaw(e.freeze(S("x"))), "shown")
        for value, exc, msg in [(2**63, OverflowError, "integer too large to freeze (max i64)"),
                                (-2**63 - 1, OverflowError, "integer too large to freeze (max i64)"),
                                (bytearray(b"x"), TypeError, "cannot freeze type 'bytearray'"),
                                ([1, {2: object()}], TypeError, "cannot freeze type 'object'")]:
            with self.subTest(value=value), self.assertRaises(exc) as cm:
                e.freeze(value)
            self.assertEqual(str(cm.exception), msg)
        with self.assertRaises(TypeError):
            e.thaw(e.freeze({frozenset([1]): 1}))  # the key comes back as a set
        with self.assertRaises(TypeError):
            e.thaw(bytearray(b"\x04"))
        self.assertEqual(e.thaw(e.freeze([1]) + b"more"), [1])
        self.assertEqual(e.thaw(bytes.fromhex("07 02 02 01 61 00 02 02 01 61 00 04")), {"a": 2})

    def test_records_share_their_keys(self):
        back = e.thaw(e.freeze([{"name": 1, "x" * 65: 2}, {"name": 3, "x" * 65: 4}]))
        self.assertEqual(back, [{"name": 1, "x" * 65: 2}, {"name": 3, "x" * 65: 4}])
        first, second = (list(d) for d in back)
        self.assertIs(first[0], second[0])
        self.assertIsNot(first[1], second[1])  # long keys are made anew

    def test_programs_freeze_their_values(self):
        p = e.Pipeline()
        self.assertEqual(p.execute('v = {"a": [1, 2.5, [3, "x"]], "b": None}\nthaw(freeze(v)) == v'), True)
        self.assertEqual(p.execute('f = () => { return thaw(freeze([1, {2: b"z"}])) }\nf()'), [1, {2: b"z"}])
        with self.assertRaisesRegex(RuntimeError, "cannot freeze type 'VMFunction'"):
            p.execute("freeze(f)")

    def test_exact_floats(self):
        for bits in [0x7FF8000000000001, 0x8000000000000000, 0xFFF0000000000000]:
            f = struct.unpack("<d", struct.pack("<Q", bits))[0]
            back = e.thaw(e.freeze(f))
            self.assertEqual(struct.pack("<d", back), struct.pack("<Q", bits))

    def test_bad_input(self):
        cases = [
            ("", END),
            ("0C", "serialization error: Found an enum index that names no variant"),
            ("03 02", "serialization error: Found a bool that wasn't 0 or 1"),
            ("02 05 61", END),
            ("05 FF FF FF FF 0F", END),
            ("06 FF FF FF FF 0F 04", END),  # a count past the input allocates nothing
            ("07 02 02 01 61 04 02 01 61", END),  # a kept key, then the input ends
            ("09 FF FF FF FF FF FF FF FF 7F", END),
            ("00 80 80 80 80 80 80 80 80 80 80 01", "serialization error: A varint did not terminate within its byte limit"),
            ("00 80 80 80 80 80 80 80 80 80 02", "serialization error: A varint did not terminate within its byte limit"),
            ("02 02 C3 28", "serialization error: Tried to parse invalid utf-8"),
            ("80 80 80 80 10", "serialization error: A varint did not terminate within its byte limit"),
        ]
        for hexes, msg in cases:
            with self.subTest(hexes=hexes), self.assertRaises(RuntimeError) as cm:
                e.thaw(bytes.fromhex(hexes))
            self.assertEqual(str(cm.exception), msg)
        self.assertEqual(e.thaw(bytes.fromhex("00 80 00")), 0)  # a longer form is accepted
        # A decoding error later in the input wins over an unhashable key before it.
        with self.assertRaises(RuntimeError):
            e.thaw(bytes.fromhex("07 02 05 00 04 0A"))

    def test_every_proper_prefix_fails(self):
        data = e.freeze([1, "abc", {"k": (1.5, b"xy", None)}, {True}, -300])
        for n in range(len(data)):
            with self.subTest(n=n), self.assertRaises(RuntimeError) as cm:
                e.thaw(data[:n])
            self.assertEqual(str(cm.exception), END)

    def test_nesting(self):
        deep = []
        for _ in range(1000):
            deep = [deep]
        self.assertEqual(e.thaw(e.freeze(deep)), deep)
        loop = []
        loop.append(loop)
        with self.assertRaises(RecursionError):
            e.freeze(loop)
        with self.assertRaises((RecursionError, RuntimeError)):
            e.thaw(b"\x05\x01" * 200000 + b"\x04")

    def test_nesting_on_a_small_stack(self):
        # A thread's stack may hold far fewer levels than the interpreter's
        # recursion limit allows: the walks stop with RecursionError, never
        # run off the stack.
        deep = []
        for _ in range(9000):
            deep = [deep]
        data = b"\x05\x01" * 9000 + b"\x04"
        outcomes = []

        def run():
            for f in (lambda: e.freeze(deep), lambda: e.thaw(data), lambda: e.thaw(e.freeze([[[1]]]))):
                try:
                    f()
                    outcomes.append("ok")
                except RecursionError:
                    outcomes.append("RecursionError")

        run_on_small_stack(run, 512 * 1024)
        self.assertEqual(outcomes, ["RecursionError", "RecursionError", "ok"])

    @unittest.skipIf("asan" in os.environ.get("LD_PRELOAD", ""), "the sanitizer reserves address space of its own")
    def test_nested_counts_cannot_claim_the_input_again(self):
        # Each of 900 nested lists claims 2,097,151 items, no more than the
        # bytes left: storage reserved for every level at once would run to
        # gigabytes. Under a cap on the address space both readers must end
        # with the decoding error.
        script = """
import resource, sys
from ombrel import _engine as e
import _ombrel_objmodel as om
vm = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))
data = bytes.fromhex("05 FF FF 7F") * 900 + bytes([4]) * 2100000
for thaw in (e.thaw, om.tree_thaw):
    try:
        thaw(data)
    except RuntimeError as exc:
        print(exc)
"""
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        self.assertEqual((r.stdout, r.returncode), (END + "\n" + END + "\n", 0), r.stderr[-2000:])

    def test_random_round_trips_match_a_reference_writer(self):
        rng = random.Random(7)
        for _ in range(500):
            v = random_value(rng)
            data = e.freeze(v)
            self.assertEqual(data, reference(v), v)
            self.assertEqual(e.thaw(data), v)

    def test_both_roads_agree(self):
        # The value model goes through a FrozenValue tree; freeze and thaw go
        # straight. Bytes, results and errors must be the same.
        import _ombrel_objmodel as om
        rng = random.Random(11)
        values = [random_value(rng) for _ in range(300)]
        values += [{1: {2}}, [2**63], [1, bytearray()], {frozenset(): 1}, 2.5, "é"]
        for v in values:
            with self.subTest(v=v):
                try:
                    expected = ("ok", e.freeze(v))
                except Exception as exc:
                    expected = (type(exc), str(exc))
                try:
                    got = ("ok", om.tree_freeze(v))
                except Exception as exc:
                    got = (type(exc), str(exc))
                self.assertEqual(got, expected)
        inputs = [e.freeze(v) for v in values[:100]] + [e.freeze([1, {"a": [2.5, b"x"]}])[:n] for n in range(14)]
        inputs += [bytes.fromhex(h) for h in ["07 01 05 00 04", "07 02 05 00 04 0A", "0A", "03 07", "08 02 05 00 05 00"]]
        for data in inputs:
            with self.subTest(data=data):
                outcomes = []
                for thaw in (e.thaw, om.tree_thaw):
                    try:
                        outcomes.append(("ok", thaw(data)))
                    except Exception as exc:
                        outcomes.append((type(exc), str(exc)))
                self.assertEqual(outcomes[0], outcomes[1])

    def test_mutation_while_freezing(self):
        victim = []

        class Evil(str):
            def __str__(self):
                victim.clear()
                return "e"

        victim.extend([Evil("a"), "b", "c"])
        self.assertEqual(e.thaw(e.freeze(victim)), ["e"])
        d = {}

        class Grow(str):
            def __str__(self):
                d["new"] = 1
                return "g"

        d["k"] = Grow("x")
        with self.assertRaisesRegex(RuntimeError, "changed size during iteration"):
            e.freeze(d)


if __name__ == "__main__":
    unittest.main()
