"""Struct proxies, struct type objects, bound methods and the crossing of
struct values between the VM and Python."""
import gc
import os
import pickle
import re
import subprocess
import sys
import unittest
import weakref

import _ombrel_objmodel as om
from ombrel import _engine as e


def struct_type(name, fields, defaults=(), methods=None, statics=None, abstract=()):
    return om.make_struct_type(name, fields, list(defaults), methods or {}, statics or {}, list(abstract))


Point = struct_type("Point", ["x", "y"], [..., 2],
                    methods={"move": lambda self, dx: setattr(self, "x", self.x + dx) or self.x},
                    statics={"origin": lambda: "origin"})


class StructTypeCalls(unittest.TestCase):
    def test_binding_table(self):
        d = object()
        P = struct_type("P", ["x", "y"], [..., d])
        self.assertIs(P(1).y, d)
        self.assertEqual(P(y=2, x=1).x, 1)
        cases = [
            ((1, 2, 3), {}, "P() takes 2 argument(s) but 3 were given"),
            ((1,), {"x": 2}, "P() got multiple values for argument 'x'"),
            ((), {"y": 2}, "P() missing required argument: 'x'"),
            ((), {"z": 2}, "P() got an unexpected keyword argument 'z'"),
            ((), {}, "P() missing 1 required argument(s)"),
        ]
        for args, kwargs, text in cases:
            with self.subTest(text=text), self.assertRaises(TypeError) as cm:
                P(*args, **kwargs)
            self.assertEqual(str(cm.exception), text)
        A = struct_type("A", [], abstract=["area"])
        with self.assertRaisesRegex(TypeError, r"Cannot instantiate 'A': unresolved abstract method\(s\): area"):
            A(1, 2)

    def test_type_attributes(self):
        self.assertEqual(Point.origin(), "origin")
        self.assertEqual((repr(Point), str(Point), Point.__name__), ("<struct 'Point'>",) * 2 + ("Point",))
        self.assertEqual(Point.__dir__(), ["origin"])
        with self.assertRaisesRegex(AttributeError, r"^<struct 'Point'> has no attribute 'move'$"):
            Point.move
        with self.assertRaisesRegex(AttributeError, r"has no attribute 'orign'. Did you mean 'origin'\?"):
            Point.orign


class Proxies(unittest.TestCase):
    def test_fields_methods_and_errors(self):
        p = Point(1)
        self.assertEqual((p.x, p.y), (1, 2))
        move = p.move
        self.assertIs(move.instance, p)
        self.assertEqual(move(5), 6)
        self.assertEqual(p.x, 6)
        self.assertEqual(p.origin(), "origin")
        self.assertEqual(p.__dir__(), ["x", "y", "move", "origin"])
        self.assertEqual(repr(p), "Point(x=6, y=2)")
        self.assertEqual(str(p), repr(p))
        with self.assertRaisesRegex(AttributeError, r"^'Point' has no attribute 'mvoe'. Did you mean 'move'\?$"):
            p.mvoe
        with self.assertRaisesRegex(AttributeError, r"^'Point' has no field 'nope'$"):
            p.nope = 1
        with self.assertRaisesRegex(AttributeError, "can't delete attribute"):
            del p.x
        p.x = 5
        self.assertEqual(p.x, 5)

    def test_field_names_off_the_ascii_path(self):
        # Non-ASCII names, str subclasses and class attributes take the full lookup.
        class Name(str):
            pass
        Q = struct_type("Q", ["été", "x"])
        q = Q(1, 2)
        self.assertEqual(getattr(q, "été"), 1)
        setattr(q, "été", 3)
        self.assertEqual((getattr(q, "été"), getattr(q, Name("x"))), (3, 2))
        setattr(q, Name("x"), 4)
        self.assertEqual(q.x, 4)
        self.assertIs(q.__class__, type(q))

    def test_equality_and_hash(self):
        a, b = Point(1), Point(1)
        self.assertEqual(a, b)
        self.assertEqual(hash(a), hash(b))
        self.assertFalse(a == 5)
        self.assertTrue(a != 5)
        Q = struct_type("Q", ["x", "y"])
        self.assertNotEqual(a, Q(1, 2))
        # The default hash: SipHash-1-3 over name, 0xFF and the values' hashes,
        # which under PYTHONHASHSEED=0 is hash(bytes) of that buffer.
        code = ("import struct, sys; sys.path[:0] = %r\n"
                "import test_struct_objects as t\n"
                "p = t.Point(1, 'a')\n"
                "buf = b'Point\\xff' + struct.pack('<qq', hash(1), hash('a'))\n"
                "print(hash(p) == hash(buf))" % (sys.path[:3],))
        env = dict(os.environ, PYTHONHASHSEED="0")
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                             cwd=os.path.dirname(__file__))
        self.assertEqual(out.stdout.strip(), "True", out.stderr)
        hash(a)
        with self.assertRaisesRegex(TypeError, r"cannot mutate 'Point' after it has been hashed"):
            a.x = 2
        with self.assertRaisesRegex(TypeError, r"cannot mutate 'Point' after it has been hashed"):
            a.move(1)  # a method works on the instance itself, hashed as it is
        c = Point([1])
        with self.assertRaises(TypeError):
            hash(c)
        c.x = 2  # a failed hash marks nothing

    def test_operator_table(self):
        calls = []

        def rec(name):
            def f(*args):
                calls.append((name, args))
                return name
            return f

        binary = {"op_add": "+", "op_sub": "-", "op_mul": "*", "op_div": "/", "op_floordiv": "//",
                  "op_mod": "%", "op_pow": "**", "op_band": "&", "op_bor": "|", "op_bxor": "^",
                  "op_lshift": "<<", "op_rshift": ">>"}
        unary = {"op_neg": "-", "op_pos": "+", "op_bnot": "~"}
        compare = {"op_lt": "<", "op_le": "<=", "op_gt": ">", "op_ge": ">="}
        names = list(binary) + list(unary) + list(compare) + ["op_eq", "op_ne", "op_in", "op_hash"]
        Full = struct_type("Full", ["v"], methods={n: rec(n) for n in names})
        Empty = struct_type("Empty", ["v"])
        s, z = Full(1), Empty(1)
        for name, op in binary.items():
            with self.subTest(name):
                self.assertEqual(eval(f"s {op} 3"), name)
                if op in ("+", "*", "&", "|", "^"):
                    # Where the order cannot change the result, the struct on the right answers too.
                    self.assertEqual(eval(f"3 {op} s"), name)
                    self.assertEqual(calls[-1][1][0], s)
                else:
                    with self.assertRaisesRegex(TypeError, f"for {re.escape(op)}.*: 'int' and 'Full'"):
                        eval(f"3 {op} s")
                with self.assertRaises(TypeError):
                    eval(f"z {op} 3")
        self.assertEqual(pow(s, 2, 7), "op_pow")
        for name, op in unary.items():
            with self.subTest(name):
                self.assertEqual(eval(f"{op}s"), name)
                with self.assertRaisesRegex(TypeError, r"^bad operand type for unary op: 'Empty'$"):
                    eval(f"{op}z")
        for name, op in compare.items():
            with self.subTest(name):
                self.assertEqual(eval(f"s {op} 1"), name)
                with self.assertRaises(TypeError):
                    eval(f"z {op} z")
        self.assertEqual(s == 1, "op_eq")
        self.assertEqual(s != 1, "op_ne")
        self.assertTrue(3 in s)
        with self.assertRaisesRegex(TypeError, r"^argument of type 'Empty' is not iterable$"):
            3 in z
        Ret = struct_type("Ret", [], methods={"op_hash": lambda self: -1, "op_in": lambda self, x: 0})
        self.assertEqual(hash(Ret()), -2)
        self.assertFalse(3 in Ret())
        EqOnly = struct_type("EqOnly", [], methods={"op_eq": lambda a, b: 7})
        self.assertEqual(EqOnly() == EqOnly(), 7)
        with self.assertRaisesRegex(TypeError, r"defines op_eq without op_hash"):
            hash(EqOnly())


class VmInstantiation(unittest.TestCase):
    def test_texts_of_both_paths(self):
        om.install_registry()
        big = 2**70
        tid = om.define_struct("Point", ["x", "y"], {}, {}, [..., big])
        cases = [
            ((), None, "TypeError: Point() missing 1 required argument(s)"),
            ((1, 2, 3), None, "TypeError: Point() takes 2 argument(s) but 3 were given"),
            ((1,), None, [1, big]),
            ((1, 2, 3), {}, "TypeError: Point() takes 2 argument(s) but 3 were given"),
            ((), {"z": 1}, "TypeError: Point() got an unexpected keyword argument 'z'"),
            ((), {"y": 2}, "TypeError: Point() missing required argument: 'x'"),
            # None given is a value; a field given twice is refused, not overwritten.
            ((), {"x": None}, [None, big]),
            ((1,), {"x": 2}, "TypeError: Point() got multiple values for argument 'x'"),
            ((1,), {"y": 5}, [1, 5]),
        ]
        for args, kwargs, want in cases:
            with self.subTest(args=args, kwargs=kwargs):
                self.assertEqual(om.instantiate(tid, args, kwargs), want)
        # The big-integer default stays valid after instances that took it are gone.
        self.assertEqual(om.instantiate(tid, (1,), None), [1, big])
        shape = om.define_struct("Shape", [], {}, {}, [], ["area", "Perimeter"])
        self.assertEqual(om.instantiate(shape, (), None),
                         "cannot instantiate abstract struct 'Shape' (unimplemented: 'Perimeter', 'area')")

    def test_operator_method_forms(self):
        om.install_registry()
        add = lambda a, b: None
        tid = om.define_struct("V", ["v"], {"op_add": add, "op_neg": add}, {})
        s = om.new_instance(tid, [1])
        self.assertEqual(om.operator_method("l", s, 1, "op_add"), (add, 2))
        self.assertEqual(om.operator_method("r", 1, s, "op_add"), (add, 2))
        self.assertEqual(om.operator_method("u", s, None, "op_neg"), (add, 1))
        self.assertIsNone(om.operator_method("l", 1, s, "op_add"))
        self.assertIsNone(om.operator_method("l", s, 1, "op_sub"))


    def test_init_runs_when_python_calls_the_maker(self):
        # The function runs on a state of its own over the program's tables:
        # it must still build the struct natively, `init` included.
        p = e.Pipeline()
        makers = p.execute("struct P { x = 0\n init(self) => { self.x = self.x + 5 } }\n"
                           "[(v) => { P(v) }, (v) => { P(x=v) }]")
        self.assertEqual([m(1).x for m in makers], [6, 6])


class VmCrossing(unittest.TestCase):
    def setUp(self):
        self.reg = om.install_registry()
        self.tid = om.define_struct("Point", ["x", "y"], {"norm": lambda s: s.x + s.y}, {})

    def test_same_instance_back_and_counts(self):
        p = om.new_instance(self.tid, [1, "a"])
        self.assertEqual(repr(p), "Point(x=1, y='a')")
        self.assertEqual(om.new_instance(self.tid, [1, 2]).norm(), 3)
        slot, back = om.through_value(p)
        self.assertEqual(om.through_value(p)[0], slot)
        self.assertEqual(om.registry_state(slot), (1, 2))  # p and back
        del p, back
        gc.collect()
        self.assertEqual(om.registry_state(slot), (0, None))

    def test_python_made_proxy_enters_the_vm(self):
        p = Point(3, 4)  # made in Python; its type exists in the VM by name
        slot, back = om.through_value(p)
        self.assertIsNotNone(slot)
        self.assertEqual((back.x, back.y), (3, 4))
        self.assertEqual(om.through_value(p)[0], slot)  # reuses its slot
        del back
        self.assertEqual(om.registry_state(slot)[1], 1)  # the proxy's own count
        p.__del__()
        p.__del__()  # idempotent
        self.assertEqual(om.registry_state(slot), (0, None))

    def test_flat_counts_over_many_crossings(self):
        p = om.new_instance(self.tid, [1, 2])
        for _ in range(20000):
            str(om.through_value(p)[1])
        del p
        self.assertEqual(om.registry_state(None), (0, None))

    def test_a_million_struct_values_through_builtins_stay_flat(self):
        # One program hands a million struct values to a Python builtin; each instance dies with its proxy.
        # Every tenth instance holds a tracked object, so the instances still alive can be counted.
        class Tracked:
            live = 0

            def __init__(self):
                Tracked.live += 1

            def __del__(self):
                Tracked.live -= 1

        def rss_kib():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

        values = ", ".join(["P(i, tracked())"] + ["P(i, 0)"] * 9)
        program = "struct P { x = 0\n tag = None }\ntotal = 0\nfor i in range(%d) {\n total = total + len(tuple(" + \
            values + ")) }\ntotal"
        pipeline = e.Pipeline()
        pipeline.set_global("tracked", Tracked)
        self.assertEqual(pipeline.execute(program % 20_000), 200_000)
        slots = om.engine_struct_stats(e.__file__)
        before = rss_kib()
        self.assertEqual(pipeline.execute(program % 100_000), 1_000_000)
        growth = rss_kib() - before
        self.assertEqual(Tracked.live, 0)
        self.assertEqual(om.engine_struct_stats(e.__file__), slots)  # no slot taken for good, none left live
        # A leaked instance costs well over 100 bytes: a leak would show as 100 MiB and more.
        if "asan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer's quarantine holds freed memory
            self.assertLess(growth, 16 * 1024)

    def test_handles_of_another_registry_never_touch_the_active_one(self):
        p = om.new_instance(self.tid, [1, 2])
        slot = om.through_value(p)[0]
        other = om.install_registry()
        om.define_struct("Point", ["x", "y"], {}, {})
        q = om.new_instance(0, [7, 8])  # same slot number in the other registry
        self.assertEqual(om.through_value(q)[0], slot)
        del p  # releases in its own registry, not this one
        self.assertEqual(om.registry_state(slot), (1, 1))
        om.activate_registry(self.reg)
        self.assertEqual(om.registry_state(slot), (0, None))
        om.drop_registry(self.reg)
        del q  # its registry is not active: still released there
        om.activate_registry(other)
        self.assertEqual(om.registry_state(None), (0, None))


class ProgramClasses(unittest.TestCase):
    """Each struct type, enum and union variant of a program gives its values a class named as the program
    names it, so that the texts Python makes from a value's class name the program's type."""

    SOURCE = "struct P { x = 0 }\nstruct Q { x = 0 }\nenum Color { Red; Green }\nunion U { X(v) Y }\n"

    def test_one_class_per_type(self):
        pipeline = e.Pipeline()
        p, p2, q, red, green, ux, uy = pipeline.execute(
            self.SOURCE + "[P(1), P(2), Q(), Color.Red, Color.Green, U.X(1), U.Y]")
        for value, name, base in ((p, "P", e.OmbrelStruct), (q, "Q", e.OmbrelStruct), (ux, "U.X", e.OmbrelStruct),
                                  (red, "Color", e.OmbrelEnumVariant), (uy, "U", e.OmbrelEnumVariant)):
            with self.subTest(name):
                cls = type(value)
                self.assertIsInstance(value, base)
                self.assertIs(cls.__base__, base)
                self.assertEqual((cls.__name__, cls.__qualname__, repr(cls)), (name, name, f"<class '{name}'>"))
                # closed as the base is: no instances, no attributes, no subclasses from Python
                with self.assertRaisesRegex(TypeError, f"^cannot create '{re.escape(name)}' instances$"):
                    cls()
                with self.assertRaises(TypeError):
                    cls.x = 1
                with self.assertRaises(TypeError):
                    type("Sub", (cls,), {})
        self.assertIs(type(p), type(p2))
        self.assertIsNot(type(p), type(q))
        self.assertIs(type(red), type(green))
        # the type called from Python makes the same class; a later definition of the name gets its own
        self.assertIs(type(pipeline.execute("P")(5)), type(p))
        again = pipeline.execute("struct P { y = 1 }\nP()")
        self.assertEqual((type(again).__name__, repr(again)), ("P", "P(y=1)"))
        self.assertIsNot(type(again), type(p))
        # a tree-walking instance, made by a type object alone
        self.assertEqual(type(Point(1)).__name__, "Point")
        self.assertIs(type(Point(1)), type(Point(2)))

    def test_python_s_own_texts(self):
        p, red = e.Pipeline().execute(self.SOURCE + "[P(), Color.Red]")

        def f(**kw):
            return kw

        cases = [
            (lambda: int(p), "int() argument must be a string, a bytes-like object or a real number, not 'P'"),
            (lambda: float(red), "float() argument must be a string or a real number, not 'Color'"),
            (lambda: range(p), "'P' object cannot be interpreted as an integer"),
            (lambda: [1][red], "list indices must be integers or slices, not Color"),
            (lambda: divmod(p, 1), "unsupported operand type(s) for divmod(): 'P' and 'int'"),
            (lambda: sorted([red, 1]), "'<' not supported between instances of 'int' and 'Color'"),
            (lambda: [p] <= [1], "'<=' not supported between instances of 'P' and 'int'"),
            (lambda: f(**p), "f() argument after ** must be a mapping, not P"),
            (lambda: pickle.dumps(p), "cannot pickle 'P' object"),
            (lambda: pickle.dumps(red), "cannot pickle 'Color' object"),
        ]
        for call, text in cases:
            with self.subTest(text), self.assertRaises(TypeError) as cm:
                call()
            self.assertTrue(str(cm.exception).endswith(text), str(cm.exception))

    def test_values_of_the_classes_cross_back(self):
        pipeline = e.Pipeline()
        p, red = pipeline.execute(self.SOURCE + "[P(1), Color.Red]")
        pipeline.set_global("g", p)
        pipeline.set_global("xs", [p, red])
        got = pipeline.execute("for s in xs { if s != Color.Red { s.x = s.x + 1 } }\n"
                               "match xs[1] { Color.Red => { [g.x, xs[0] == g] } _ => { 0 } }")
        self.assertEqual((got, p.x), ([2, True], 2))  # the same instance, written by the program
        source = "[g, P(5)].[(s) => { [s, s.x, Color.Green] }]"
        for mode in ("sequential", "thread", "process"):
            with self.subTest(mode=mode):
                pipeline.set_nd_mode(mode)
                rows = pipeline.execute(source)
                self.assertEqual([[type(v).__name__ for v in row] for row in rows], [["P", "int", "Color"]] * 2)
                self.assertEqual([row[1] for row in rows], [2, 5])

    def test_classes_go_with_their_types(self):
        # Enums of one name share a class: these names are used nowhere else.
        pipeline = e.Pipeline()
        values = pipeline.execute("struct Lone { x = 0 }\nenum Tint { Red }\nunion Sum { X(v) Y }\n"
                                  "[Lone(), Tint.Red, Sum.X(1), Sum.Y]")
        classes = [weakref.ref(type(v)) for v in values]
        del values, pipeline
        gc.collect()
        self.assertEqual([c() for c in classes], [None] * 4)


if __name__ == "__main__":
    unittest.main()
