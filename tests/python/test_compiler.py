"""The class Compiler, the compile step with its fallback, and the two
compilers against each other over one corpus."""
import decimal
import math
import threading
import unittest

import _ombrel_compilers as cc
from ombrel._engine import VM, CodeObject, Compiler, Op, Ref, TreeSitterParser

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
]


def norm_const(c):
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

    def test_every_unit_ends_with_halt_and_keeps_its_line_table(self):
        for src in CORPUS:
            code = cc.compile_step(src)
            self.assertEqual(code.bytecode[-1], (86, 0))
            self.assertEqual(len(code.line_table), len(code.bytecode))
            self.assertEqual(code.complexity, len(code.bytecode))


class CompileStep(unittest.TestCase):
    def test_decimal_compiles_whole_through_the_unified_compiler(self):
        code = cc.compile_step("x = 1.50d; y = 2")
        self.assertIn(decimal.Decimal("1.50"), code.constants)
        with self.assertRaisesRegex(RuntimeError, "UnsupportedLiteral: Decimal literals not supported"):
            cc.compile_pure("1.5d")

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

    def test_new_user_path(self):
        code = Compiler().compile(TreeSitterParser().parse("x = 2; y = x * 21; y", 1))
        self.assertEqual(code.names, ("x", "y"))
        self.assertIn(21, code.constants)
        self.assertEqual(VM().compile_and_run(parse("x = 2; y = x * 21; y")), 42)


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


if __name__ == "__main__":
    unittest.main()
