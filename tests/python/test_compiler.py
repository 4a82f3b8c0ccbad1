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


def verify(code, top_level=True):
    """What breaks the stack discipline in `code` and its nested units, or
    None: targets in range, one operand/block/handler depth per instruction
    on every path, nothing popped below zero, Halt with the one value."""
    n = len(code.bytecode)
    if len(code.line_table) != n or code.complexity != n:
        return "lengths differ"
    at = {0: (0, 0, 0)}
    work = [0]
    while work:
        i = work.pop()
        stack, blocks, handlers = at[i]
        op, arg = code.bytecode[i]
        pops, pushes, tpops, tpushes, dblocks, dhandlers, falls, from_descriptor, flow = cc.stack_effect(op, arg)
        if from_descriptor:
            d = code.constants[arg]
            pops = d[2] if op == 83 else d[3]
        if pops > stack or tpops > stack:
            return f"{i}: pops {pops} of {stack}"
        if op == 86 and (not top_level or (stack, blocks, handlers) != (1, 0, 0)):
            return f"{i}: Halt with {stack}/{blocks}/{handlers}"
        nxt = (stack - pops + pushes, blocks + dblocks, handlers + dhandlers)
        taken = (stack - tpops + tpushes, blocks, handlers)
        edges = []
        if flow == 0 and falls:
            edges = [(i + 1, nxt)]
        elif flow == 1:
            edges = [(arg, nxt)]
        elif flow == 2:
            edges = [(arg, taken), (i + 1, nxt)]
        elif flow == 3:
            edges = [(i + (arg & 0x7FFF), taken), (i + 1, nxt)]
        elif flow == 4:
            edges = [(arg & 0xFFFF, nxt)]
        for t, depths in edges:
            if t >= n or min(depths) < 0:
                return f"{i}: bad edge to {t} with {depths}"
            if t not in at:
                at[t] = depths
                work.append(t)
            elif at[t] != depths:
                return f"{i}: reaches {t} with {depths}, already {at[t]}"
    for c in code.constants:
        if type(c).__name__ == "CodeObject":
            bad = verify(c, False)
            if bad:
                return f"{c.name}: {bad}"
    return None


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
