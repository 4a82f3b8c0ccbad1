"""The class Compiler, the compile step with its fallback, and the two
compilers against each other over one corpus."""
import contextlib
import decimal
import io
import math
import os
import threading
import unittest

import _ombrel_compilers as cc
from ombrel._engine import VM, Compiler, Identifier, Lvalue, Op, Pipeline, Ref, TreeSitterParser, ir_to_json
from ombrel.nodes import Broadcast
from stack_verifier import verify

CONST_OPS = {39, 80, 83, 84, 85, 94, 98}  # arguments that index the constants

CORPUS = [
    "x = 1 + 2 * 3; y = x - 1; y",
    "if a { 1 } elif b { 2 } else { 3 }",
    "s = 0; for i in range(10) { s = s + i }; s",
    "for i in range(10, 0, -2) { i }",
    "for k, v in d { if k { break }; continue }",
    "n = 3; while n > 0 { n = n - 1 }",
    "f = (a, b = 2) => { a + b }; f(1)",
    "g = (x) => { if x { return 1 }; 2 }",
    "o.m(1, 2); f(1, k=2); a and b or not c; a ?? b",
    # (A starred name gets its slot in pre-declaration only from Python
    # pattern objects: not in this corpus.)
    "match v { n if n > 0 => {n} (a, (b, _)) | P{a, b} => {a} 1 | \"s\" => {2} _ => {0} }",
    "try { a } except { e: A | B => { b } _ => { c } } finally { d }",
    "for x in xs { try { break } finally { y } }",
    "struct P { x; y = 2 }; enum E { A; B }; union U[T] { Some(value: T) Empty }",
    "xs.[* 2]; xs.[if > 0]; xs.[~> f]; ~~(a); ~>(a, b)",
    "a, b = t; (c, *d) = t; x = y = 1",
    "f\"a{b!r:>5}c{d}\"",
    "[1, 2]; {1: 2}; -0.0; 0.0; 1e300 * 1e300; 3j; b\"x\"",
    "o.f = v; o[i] = v; o[i]",
    "for x in xs { try { if x { break } } except { _ => { continue } } }",
    "try { for x in xs { try { continue } finally { f(x) } } } finally { g() }",
    "f = () => { for x in xs { try { return x } except { e: E => { return e } } finally { h() } } }",
    "for i in xs { struct Q { a = i } }; for x in xs { { y = x; if y { break } } }",
    "i = 5; for i in range(3) { for i in range(2) { z = i } }; for (a, *b, c) in xs { a }",
]


def norm_const(c):
    if type(c).__name__ == "ParameterDefault":
        return ("marker", repr(c))  # a parameter's required or expression-default marker; each module has its own
    if type(c).__name__ == "CodeObject":
        return norm(c)
    if isinstance(c, (tuple, list)):
        return (type(c).__name__, tuple(norm_const(x) for x in c))
    if isinstance(c, float):
        return ("float", "nan" if math.isnan(c) else repr(c))
    if isinstance(c, complex):
        return ("complex", repr(c))
    return (type(c).__name__, c)


def norm(code):
    ins = tuple((op, norm_const(code.constants[arg]) if op in CONST_OPS else arg) for op, arg in code.bytecode)
    return (code.name, ins, code.names, code.varnames, code.nargs, code.vararg_idx,
            tuple(norm_const(d) for d in code.defaults))


def parse(src):
    return TreeSitterParser().parse(src, 1)


class DifferentialCorpus(unittest.TestCase):
    def test_pure_and_unified_agree_over_pure_ir(self):
        for src in CORPUS:
            with self.subTest(src=src):
                self.assertEqual(norm(cc.compile_pure(src)), norm(cc.compile_unified(src)))

    def test_unified_agrees_over_python_node_objects(self):
        for src in CORPUS:
            with self.subTest(src=src):
                self.assertEqual(norm(cc.compile_unified(src)), norm(Compiler().compile(parse(src))))

    def test_every_unit_keeps_the_stack_discipline(self):
        for src in CORPUS:
            with self.subTest(src=src):
                for code in (cc.compile_step(src), cc.compile_unified(src), Compiler().compile(parse(src))):
                    self.assertEqual(code.bytecode[-1], (86, 0))
                    self.assertIsNone(verify(code))


class CompileStep(unittest.TestCase):
    def test_decimal_compiles_whole_through_the_unified_compiler(self):
        code = cc.compile_step("x = 1.50d; y = 2")
        self.assertIn(decimal.Decimal("1.50"), code.constants)
        with self.assertRaisesRegex(RuntimeError, "UnsupportedLiteral: Decimal literals not supported"):
            cc.compile_pure("1.5d")

    def test_refused_opcode_is_not_retried(self):
        push_peek = ir_to_json(Op(49, (), {}))
        with self.assertRaises(NotImplementedError) as cm:
            cc.compile_step(push_peek)
        self.assertEqual(str(cm.exception), "PureCompiler: cannot compile IR opcode: PushPeek")
        pattern = '{"Op":{"opcode":"OpMatch","args":[{"Int":1},{"Tuple":[{"Tuple":[{"Int":3},"None",{"Int":1}]}]}],' \
                  '"kwargs":{},"tail":false,"start_byte":0,"end_byte":0}}'
        with self.assertRaisesRegex(NotImplementedError, r"^unsupported match pattern: Int\(3\)$"):
            cc.compile_step(pattern)
        with self.assertRaisesRegex(SyntaxError, r"^ValueError: Binary op requires 2 args$"):
            cc.compile_step(ir_to_json(Op(1, (), {})))

    def test_error_kinds(self):
        with self.assertRaises(SyntaxError) as cm:
            cc.compile_step("break")
        self.assertEqual(str(cm.exception), "SyntaxError: 'break' outside loop")
        with self.assertRaises(SyntaxError) as cm:
            Compiler().compile(Op(56, (), {}))
        self.assertEqual(str(cm.exception), "SyntaxError: 'break' outside loop")
        with self.assertRaisesRegex(NotImplementedError, r"^UnifiedCompiler: cannot compile IR opcode: PushPeek$"):
            Compiler().compile(Op(49, (), {}))
        for ident in (0, 73):
            with self.assertRaisesRegex(ValueError, rf"^Invalid IR opcode: {ident}$"):
                Compiler().compile(Op(1, (1, 2), {}) if ident == 1 else _raw_op(ident))
        with self.assertRaisesRegex(ValueError, "^Binary op requires 2 args$"):
            Compiler().compile(Op(1, (), {}))
        bad_kwargs = Op(1, (1, 2), {})
        bad_kwargs.kwargs = [("k", 1)]
        with self.assertRaisesRegex(TypeError, "kwargs must be a dict"):
            Compiler().compile(bad_kwargs)
        with self.assertRaisesRegex(TypeError, "Broadcast requires 4 arguments: target, operator, operand, is_filter"):
            Compiler().compile(Op(26, (1,), {}))


def _raw_op(ident):
    op = Op(1, (), {})
    op.ident = ident
    return op


class CompilerClass(unittest.TestCase):
    def test_signatures_and_docstrings(self):
        self.assertEqual(Compiler.__text_signature__, "()")
        self.assertIn("unified compiler", Compiler.__doc__)
        self.assertEqual(Compiler.compile.__text_signature__, "($self, node, name=None)")
        self.assertEqual(Compiler.compile.__doc__, "Compile IR to bytecode and return PyCodeObject.")
        self.assertEqual(Compiler.compile_function.__text_signature__, "($self, params, body, name, defaults=None)")
        self.assertEqual(Compiler.compile_function.__doc__, "Compile a function body with parameters.")

    def test_names_and_function_fields(self):
        c = Compiler()
        self.assertEqual(c.compile(parse("1")).name, "<module>")
        self.assertEqual(c.compile(parse("1"), "main").name, "main")
        with self.assertRaises(TypeError):
            c.compile(parse("1"), 5)
        f = c.compile_function(["a", "b"], Op(1, (Ref("a"), Ref("b")), {}), "f")
        self.assertEqual((f.name, f.nargs, f.varnames[:2], f.vararg_idx, f.defaults), ("f", 2, ("a", "b"), -1, ()))
        self.assertEqual(f.bytecode[-1], (63, 0))
        g = c.compile_function(["a"], Ref("a"), "g", [7])
        self.assertEqual(g.defaults, (7,))
        # A default given as a negation node folds to the number.
        lam = c.compile(Op(62, (((Ref("a"), Op(7, (1,), {})),), Ref("a")), {}))
        self.assertEqual(lam.constants[0].defaults, (-1,))
        refusals = [
            ((["a"], Ref("a"), "g", (7,)), "defaults"),
            (("ab", Ref("a"), "g"), "params"),
            ((["a"], Ref("a"), 3), "name"),
        ]
        for args, name in refusals:
            with self.subTest(name=name), self.assertRaises(TypeError) as cm:
                c.compile_function(*args)
            self.assertIn(f"while processing '{name}'", getattr(cm.exception, "__notes__", []))

    def test_a_call_after_a_failed_call_starts_afresh(self):
        c = Compiler()
        # A failure inside a try with a finally body must not leave that body
        # to be inlined by the next compilation's return.
        bad = parse("f = () => { try { return 1 } finally { z } }; break")
        with self.assertRaises(SyntaxError):
            c.compile(bad)
        code = c.compile(parse("1"))
        self.assertEqual(code.bytecode, ((39, 0), (86, 0)))

    def test_reentrant_use_is_refused(self):
        c = Compiler()
        seen = []

        class Sneaky:
            def __len__(self):
                try:
                    c.compile(1)
                except RuntimeError as e:
                    seen.append(str(e))
                return 0

            def __getitem__(self, i):
                raise IndexError(i)

        c.compile(Op(43, Sneaky(), {}))
        self.assertEqual(seen, ["Already borrowed"])

    def test_helper_nodes_name_their_targets(self):
        code = Compiler().compile(Op(64, ((Identifier("a"), Lvalue("b")), 1, 2), {}))
        self.assertEqual(code.varnames, ("a", "b"))
        loop = Compiler().compile(Op(52, (Identifier("i"), Ref("xs"), Op(30, (), {})), {}))
        self.assertEqual(loop.varnames[0], "i")

    def test_deep_nesting_is_an_error_not_a_crash(self):
        x = 1
        for _ in range(100_000):
            x = [x]
        for node in (x, Op(51, (Ref("c"), x), {})):
            with self.assertRaisesRegex(SyntaxError, "nested too deeply"):
                Compiler().compile(node)

    def test_new_user_path(self):
        code = Compiler().compile(TreeSitterParser().parse("x = 2; y = x * 21; y", 1))
        self.assertEqual(code.names, ("x", "y"))
        self.assertIn(21, code.constants)
        self.assertEqual(VM().compile_and_run(parse("x = 2; y = x * 21; y")), 42)


def _compiled_or_error(compile_):
    try:
        compile_()
        return None
    except Exception as e:
        return f"{type(e).__name__}: {e}"


def _descriptors(code):
    return [c for c in code.constants if isinstance(c, tuple)]


XS, BODY = Ref("xs"), Op(54, ())
# Malformed operations, each compiler as its own rules say: the Compiler class over Python node objects, the
# pure compiler over the same tree as pure IR ("Kind: message" of its error) and the unified compiler over that
# pure IR. None: compiled. The unified compiler takes an entry's items by index, so a short or unindexable entry
# fails with the error of the taking (Python's own for Python objects); the pure compiler skips such an entry or
# refuses the whole operation.
MALFORMED = [
    # (name, node, Compiler over Python objects, pure compiler, unified over pure IR)
    ("binary, short tuple", Op(1, ((1,),)), "IndexError: tuple index out of range",
     "ValueError: Invalid binary args", "IndexError: index 1 out of range (len 1)"),
    ("binary, an operation as its one operand", Op(1, (Op(43, (1, 2)),)), "ValueError: Invalid binary args",
     "ValueError: Invalid binary args", "ValueError: Invalid binary args"),
    ("binary, nothing", Op(1, ()), "ValueError: Binary op requires 2 args", "ValueError: Binary op requires 2 args",
     "ValueError: Binary op requires 2 args"),
    ("and, short list", Op(34, ([1],)), "IndexError: list index out of range", "ValueError: requires 2 operands",
     "IndexError: index 1 out of range (len 1)"),
    ("or, nothing", Op(35, ()), "ValueError: Or requires 2 operands", "ValueError: requires 2 operands",
     "ValueError: Or requires 2 operands"),
    ("null coalesce, a number", Op(40, (5,)), "ValueError: NullCoalesce requires 2 operands",
     "ValueError: requires 2 operands", "ValueError: NullCoalesce requires 2 operands"),
    ("unary, nothing", Op(7, ()), "ValueError: Unary op requires 1 arg", "ValueError: Unary op requires 1 arg",
     "ValueError: Unary op requires 1 arg"),
    ("attribute named by a number", Op(22, (Ref("o"), 5)), "TypeError: 'int' object is not an instance of 'str'",
     "TypeError: expected string", "TypeError: expected string"),
    ("attribute named by a reference", Op(22, (Ref("o"), Ref("m"))),
     "TypeError: 'Ref' object is not an instance of 'str'", None, None),
    ("attribute set, named by a number", Op(23, (Ref("o"), 5, 1)),
     "TypeError: 'int' object is not an instance of 'str'", "TypeError: expected string", "TypeError: expected string"),
    ("attribute read, one operand", Op(22, (Ref("o"),)), "SyntaxError: getattr requires 2 args, got 1",
     "SyntaxError: getattr requires 2 args, got 1", "SyntaxError: getattr requires 2 args, got 1"),
    ("item set, two operands", Op(25, (Ref("o"), 1)), "SyntaxError: setitem requires 3 args, got 2",
     "SyntaxError: setitem requires 3 args, got 2", "SyntaxError: setitem requires 3 args, got 2"),
    ("dict entry, one item", Op(45, ((1,),)), "IndexError: tuple index out of range",
     "TypeError: dict entry must have 2 elements", "IndexError: index 1 out of range (len 1)"),
    ("dict entry, a number", Op(45, (5,)), "TypeError: 'int' object is not subscriptable",
     "TypeError: dict entry must be pair", "TypeError: node is not indexable"),
    ("dict entry, an operation", Op(45, (Op(43, (1, 2)),)), None, "TypeError: dict entry must be pair", None),
    ("f-string part of two items", Op(46, ((Ref("b"), 0),)), "IndexError: tuple index out of range", None,
     "IndexError: index 2 out of range (len 2)"),
    ("f-string part of one item", Op(46, ((Ref("b"),),)), "IndexError: tuple index out of range",
     "SyntaxError: f-string formatted part requires 2 elements", "IndexError: index 1 out of range (len 1)"),
    ("f-string spec a number", Op(46, ((Ref("b"), 0, 5),)), "TypeError: 'int' object is not an instance of 'str'",
     "SyntaxError: f-string format spec must be a string literal", "TypeError: expected string"),
    ("f-string conversion out of range", Op(46, ((Ref("b"), 9, None),)),
     "ValueError: invalid f-string conversion code: 9", "ValueError: invalid f-string conversion code: 9",
     "ValueError: invalid f-string conversion code: 9"),
    ("for target holding a number", Op(52, ((Ref("a"), 5), XS, BODY)),
     "TypeError: Cannot extract variable name from type: int", "SyntaxError: for requires a name or tuple target",
     "SyntaxError: for requires a name or tuple target"),
    ("for target a number", Op(52, (5, XS, BODY)), "TypeError: Cannot extract variable name from type: int",
     "SyntaxError: for requires a name or tuple target", "SyntaxError: for requires a name or tuple target"),
    ("for target starring a number", Op(52, ((("*", 5), Ref("b")), XS, BODY)),
     "TypeError: Cannot extract variable name from type: int", None, None),
    ("for, two operands", Op(52, (Ref("a"), XS)), "SyntaxError: for requires 3 args, got 2",
     "SyntaxError: for requires 3 args, got 2", "SyntaxError: for requires 3 args, got 2"),
    ("if, nothing", Op(50, ()), "SyntaxError: if requires 1 args, got 0", "SyntaxError: if requires 1 args, got 0",
     "SyntaxError: if requires 1 args, got 0"),
    ("if branches a number", Op(50, (5,)), "TypeError: object of type 'int' has no len()", None, None),
    ("while, one operand", Op(51, (1,)), "SyntaxError: while requires 2 args, got 1",
     "SyntaxError: while requires 2 args, got 1", "SyntaxError: while requires 2 args, got 1"),
    ("call without a callee", Op(61, ()), "SyntaxError: call requires 1 args, got 0",
     "SyntaxError: call requires 1 args, got 0", "SyntaxError: call requires 1 args, got 0"),
    ("call with a number as keyword", Op(61, (Ref("f"),), {5: 1}), "TypeError: 'int' object is not an instance of 'str'",
     "nojson", "nojson"),
    ("broadcast, one operand", Op(26, (1,)), "TypeError: Broadcast requires 4 arguments: target, operator, operand, "
     "is_filter", "TypeError: Broadcast requires 4 arguments", "TypeError: Broadcast requires 4 arguments: target, "
     "operator, operand, is_filter"),
    ("ND map broadcast without its function", Broadcast(XS, Op(28, ()), None, False),
     "IndexError: tuple index out of range", "nojson", "nojson"),
    ("match, one operand", Op(53, (1,)), "SyntaxError: match requires 2 args, got 1",
     "SyntaxError: match requires 2 args, got 1", "SyntaxError: match requires 2 args, got 1"),
    ("match cases a number", Op(53, (1, 5)), "TypeError: object of type 'int' has no len()",
     "TypeError: match cases must be a sequence", None),
    ("match case a number", Op(53, (1, [5])), "TypeError: object of type 'int' has no len()", None, None),
    ("try, two operands", Op(58, (1, [])), "SyntaxError: try requires 3 args, got 2",
     "SyntaxError: try requires 3 args, got 2", "SyntaxError: try requires 3 args, got 2"),
    ("try clause a number", Op(58, (1, [5], None)), "TypeError: object of type 'int' has no len()", None, None),
    ("except type a number", Op(58, (1, [(["E", 5], None, 1)], None)), "TypeError: expected string", None,
     "TypeError: expected string"),
    ("lambda, one operand", Op(62, ((),)), "SyntaxError: lambda requires 2 args, got 1",
     "SyntaxError: lambda requires 2 args, got 1", "SyntaxError: lambda requires 2 args, got 1"),
    ("lambda parameters a number", Op(62, (5, 1)), "TypeError: object of type 'int' has no len()", None, None),
    ("function, two operands", Op(63, ("f", [])), "SyntaxError: fn_def requires 3 args, got 2",
     "SyntaxError: fn_def requires 3 args, got 2", "SyntaxError: fn_def requires 3 args, got 2"),
    ("assignment starring a number", Op(64, ((("*", 5), Ref("a")), 1)),
     "TypeError: Cannot extract variable name from type: int", None, None),
    ("struct, one operand", Op(65, ("S",)), "SyntaxError: struct requires 2 args, got 1",
     "SyntaxError: struct requires 2 args, got 1", "SyntaxError: struct requires 2 args, got 1"),
    ("struct fields a number", Op(65, ("S", 5)), "TypeError: object of type 'int' has no len()", None, None),
    ("struct method entry a number", Op(65, ("S", [], [5])), "TypeError: 'int' object is not subscriptable", None,
     "TypeError: node is not indexable"),
    ("struct method entry of one item", Op(65, ("S", [], [("m",)])), "IndexError: tuple index out of range",
     "SyntaxError: method requires 2 args, got 1", "IndexError: index 1 out of range (len 1)"),
    ("struct method definition a number", Op(65, ("S", [], [("m", 5)])),
     "TypeError: 'int' object is not subscriptable", None, "TypeError: node is not indexable"),
    ("struct method definition of one item", Op(65, ("S", [], [("m", (Ref("p"),))])),
     "IndexError: tuple index out of range", None, "IndexError: index 1 out of range (len 1)"),
    ("trait, two operands", Op(66, ("T", [])), "SyntaxError: trait requires 3 args, got 2",
     "SyntaxError: trait requires 3 args, got 2", "SyntaxError: trait requires 3 args, got 2"),
    ("trait fields a number", Op(66, ("T", [], 5)), "TypeError: object of type 'int' has no len()", None, None),
    ("enum, one operand", Op(67, ("E",)), "SyntaxError: enum requires 2 args, got 1",
     "SyntaxError: enum requires 2 args, got 1", "SyntaxError: enum requires 2 args, got 1"),
    ("enum variants a number", Op(67, ("E", 5)), "TypeError: object of type 'int' has no len()", None, None),
    ("union, two operands", Op(72, ("U", ())), "ValueError: UnionDef: expected (name, type_params, variants)", None,
     "ValueError: UnionDef: expected (name, type_params, variants)"),
    ("union variant of one item", Op(72, ("U", (), (("V",),))), "ValueError: UnionDef: variant must be (name, fields)",
     None, "ValueError: UnionDef: variant must be (name, fields)"),
    ("refused opcode", Op(49, ()), "NotImplementedError: UnifiedCompiler: cannot compile IR opcode: PushPeek",
     "NotImplemented: PureCompiler: cannot compile IR opcode: PushPeek",
     "NotImplementedError: UnifiedCompiler: cannot compile IR opcode: PushPeek"),
]

# Definitions that compile, with the descriptor each compiler builds.
DESCRIPTORS = [
    # (node, Compiler over Python objects, pure compiler, unified over pure IR)
    (Op(67, (5, ("A", 7))), ("", ("A", "")), ("", ("A",)), ("", ("A", ""))),
    (Op(72, ("U", (5,), (("V", (5, ("x", "T"))),))), ("U", ("",), (("V", ("", "x")),)),
     ("U", (), (("V", ("x",)),)), ("U", ("",), (("V", ("", "x")),))),
    (Op(72, ("U",)), None, ("U", (), ()), None),
    (Op(72, ("U", (), (("V",), ("W", ())))), None, ("U", (), (("W", ()),)), None),
    (Op(65, ("S", [], [])), ("S", (), 0, []), ("S", (), 0), ("S", (), 0, [])),
    (Op(65, (5, [])), ("<struct>", (), 0), ("<struct>", (), 0), ("<struct>", (), 0)),
]


class MalformedIR(unittest.TestCase):
    def test_each_compiler_refuses_as_its_rules_say(self):
        for name, node, unified_py, pure, unified_pure in MALFORMED:
            with self.subTest(name):
                self.assertEqual(_compiled_or_error(lambda: Compiler().compile(node)), unified_py)
                try:
                    tree = ir_to_json(node)
                except (TypeError, ValueError):  # no pure IR holds it
                    self.assertEqual((pure, unified_pure), ("nojson", "nojson"))
                    continue
                got = _compiled_or_error(lambda: cc.compile_pure(tree))
                self.assertEqual(got and got.removeprefix("RuntimeError: "), pure)
                self.assertEqual(_compiled_or_error(lambda: cc.compile_unified(tree)), unified_pure)

    def test_definitions_of_odd_shapes(self):
        for node, unified_py, pure, unified_pure in DESCRIPTORS:
            with self.subTest(node=repr(node)):
                if unified_py is not None:
                    self.assertEqual(_descriptors(Compiler().compile(node)), [unified_py])
                self.assertEqual(_descriptors(cc.compile_pure(ir_to_json(node))), [pure])
                if unified_pure is not None:
                    self.assertEqual(_descriptors(cc.compile_unified(ir_to_json(node))), [unified_pure])


class Running(unittest.TestCase):
    def test_programs_give_their_values(self):
        cases = [
            ("s = 0; for i in range(5) { s = s + i }; s", 10),
            ("s = 0; for i in range(10, 0, -3) { s = s + i }; s", 22),
            ("n = 0; while n < 7 { n = n + 1 }; n", 7),
            ("f = (a, b = 2) => { a * b }; f(4)", 8),
            ("x = if 0 { 1 } else { 2 }; x", 2),
            ("s = 0; for i in range(10) { if i == 3 { continue }; if i == 6 { break }; s = s + i }; s", 12),
        ]
        for src, want in cases:
            with self.subTest(src=src):
                self.assertEqual(VM().compile_and_run(parse(src)), want)


class ThroughThePipeline(unittest.TestCase):
    PROGRAMS = [
        ("s = 0; for i in range(10) { s = s + i }; s", 45),
        ("f = (n) => { if n < 2 { return n }; f(n - 1) + f(n - 2) }; f(15)", 610),
        ("x = 0; try { raise ValueError(\"bad\") } except { e: ValueError => { x = 1 } } finally { x = x + 10 }; x",
         11),
        ("r = []; for x in [1, 2, 3] { if x == 2 { continue }; r.append(x) }; r", [1, 3]),
        ("g = (a) => { s = 0; for i in range(a) { try { if i == 3 { break } } finally { s = s + 1 } }; s }; g(10)",
         4),
        ("i = 5; for i in range(3) { for i in range(2) { } }; i", 5),
        ("struct P { x; y = 2 }; p = P(1); p.x + p.y", 3),
        ("v = 1.5d; v", decimal.Decimal("1.5")),
        ("f\"{1 + 1}x{\"y\"!r}\"", "2x'y'"),
    ]

    def test_programs_and_examples_with_optimisation_on_and_off(self):
        examples = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
        for optimise in (True, False):
            for src, want in self.PROGRAMS:
                with self.subTest(src=src, optimise=optimise):
                    p = Pipeline()
                    p.set_optimize_override(optimise)
                    self.assertEqual(p.execute(src), want)
            for name in sorted(os.listdir(examples)):
                if not name.endswith(".omb"):
                    continue
                with self.subTest(example=name, optimise=optimise):
                    p = Pipeline()
                    p.set_optimize_override(optimise)
                    out = io.StringIO()
                    with open(os.path.join(examples, name)) as f, contextlib.redirect_stdout(out):
                        p.execute(f.read())
                    with open(os.path.join(examples, name[:-4] + ".out")) as f:
                        self.assertEqual(out.getvalue(), f.read())


if __name__ == "__main__":
    unittest.main()
