"""Every written instruction of the opcode table in a small program that passes the stack verifier and
runs: a row whose stack column is wrong, or a new row with no program in PROGRAMS, fails by its name.

A program is Ombrel source where a compiler writes the instruction from source, IR built in Python
where only that reaches it, and hand-assembled code where no compiler writes it (`Asm` says why)."""
import gc
import unittest
from typing import Callable, NamedTuple

import ombrel._engine as engine
from ombrel._engine import Compiler, Op
from ombrel.semantic.opcode import OpCode as IR
from stack_verifier import OP, code_objects, verify
from vm_asm import asm, live_slots

NAMES = {number: name for name, number in OP.items()}


class Asm(NamedTuple):
    text: str
    result: object
    why: str
    consts: tuple = ()
    names: tuple = ()


class Ir(NamedTuple):
    node: Callable[[], Op]
    result: object


class Fails(NamedTuple):
    error: type
    text: str


def ir(opcode, *args):
    return Op(opcode, args, {})


# Written by no compiler: the virtual machine defines them for bytecode built elsewhere.
NOT_EMITTED = "no compiler writes it"
TRY_RAISE_FINALLY = ('r = []\ntry { raise "boom" } except { e: RuntimeError => { r.append(e) } _ => { r.append(0) } }'
                     ' finally { r.append(2) }\nr')
# a value raised, then raised again from its clause
RAISE_AGAIN = ('f = () => { try { raise "x" } except { _ => { raise } } }\nr = 0\n'
               'try { f() } except { e: RuntimeError => { r = 1 } }\nr')
MATCH = "v = tuple(0, 5)\nmatch v { (1, k) => { 0 } (0, k) => { k } _ => { 9 } }"
FIB_STEP = "step = (n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n"

# Each instruction's program: (source, result) unless it is an `Asm` or an `Ir`. Operands come from
# variables, never folded away, and every program's value flows to the Halt it ends with.
PROGRAMS = {
    "Add": ("a = 6\nb = 4\na + b", 10),
    "Sub": ("a = 6\nb = 4\na - b", 2),
    "Mul": ("a = 6\nb = 4\na * b", 24),
    "FloorDiv": ("a = 6\nb = 4\na // b", 1),
    "Mod": ("a = 6\nb = 4\na % b", 2),
    "Pow": ("a = 6\nb = 4\na ** b", 1296),
    "Neg": ("a = 6\n-a", -6),
    "Pos": ("a = 6\n+a", 6),
    "Eq": ("a = 6\nb = 4\na == b", False),
    "Ne": ("a = 6\nb = 4\na != b", True),
    "Lt": ("a = 6\nb = 4\na < b", False),
    "Le": ("a = 6\nb = 4\na <= b", False),
    "Gt": ("a = 6\nb = 4\na > b", True),
    "Ge": ("a = 6\nb = 4\na >= b", True),
    "Not": ("a = 6\nnot a", False),
    "BAnd": ("a = 6\nb = 4\na & b", 4),
    "BOr": ("a = 6\nb = 4\na | b", 6),
    "BXor": ("a = 6\nb = 4\na ^ b", 2),
    "BNot": ("a = 6\n~a", -7),
    "LShift": ("a = 6\nb = 4\na << b", 96),
    "RShift": ("a = 96\nb = 4\na >> b", 6),
    "GetAttr": ("struct P { x = 0 }\np = P(3)\np.x", 3),
    "SetAttr": ("struct P { x = 0 }\np = P(3)\np.x = 5\np.x", 5),
    "GetItem": ("xs = [1, 2, 3]\n[xs[1], xs[0:2]]", [2, [1, 2]]),
    "SetItem": ("xs = [1, 2]\nxs[0] = 5\nxs", [5, 2]),
    # with an operand, without one, a filter and an ND recursion over the items
    "Broadcast": (FIB_STEP + "xs = [1, 2, 3]\n[xs.[* 2], xs.[-], xs.[if > 1], xs.[~~ step]]",
                  [[2, 4, 6], [-1, -2, -3], [2, 3], [1, 1, 2]]),
    # seeded, and a declaration without a seed
    "NdRecursion": (FIB_STEP + "fib = ~~(n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n"
                    "[~~(10, step), fib(10)]", [55, 55]),
    "NdMap": ("sq = ~>(x) => { x * x }\n[~>([1, 2, 3], (x) => { x * x }), sq(3)]", [[1, 4, 9], 9]),
    "NdEmptyTopos": ("t = ~[]\nt == t", True),
    # the peephole pass drops every Nop a compiler writes
    "Nop": Asm("Nop\nLoadConst 0\nHalt", 1, "the compilers' Nops never reach a code object", consts=(1,)),
    "Breakpoint": Ir(lambda: ir(IR.BREAKPOINT), None),
    "Div": ("a = 6\nb = 4\na / b", 1.5),
    "In": ("a = 1\na in [1, 2]", True),
    "NotIn": ("a = 1\na not in [1, 2]", False),
    "Is": ("a = None\na is None", True),
    "IsNot": ("a = None\na is not None", False),
    "ToBool": ("a = 1\nb = 0\n[a and b, b or a]", [False, True]),
    "TypeOf": Ir(lambda: ir(IR.TYPE_OF, 1), "int"),
    "LoadConst": ("1", 1),
    "LoadLocal": ("a = 1\na", 1),
    "StoreLocal": ("a = 1\na", 1),
    "LoadScope": ("struct P { x = 0 }\nP(3).x", 3),
    "StoreScope": ("a = 1\na", 1),
    "LoadGlobal": Asm("LoadGlobal 0\nHalt", 7, NOT_EMITTED, names=("g",)),
    "PopTop": ("a = 1\nb = a\nb", 1),
    "DupTop": ("a = 1\nb = a\nb", 1),
    "RotTwo": Asm("LoadConst 0\nLoadConst 1\nRotTwo\nSub\nHalt", 4, NOT_EMITTED, consts=(1, 5)),
    "Jump": ("a = 1\nif a { 1 } else { 2 }", 1),
    "JumpIfFalse": ("a = 1\nif a { 1 } else { 2 }", 1),
    "JumpIfTrue": (TRY_RAISE_FINALLY, ["boom", 2]),
    "JumpIfFalseOrPop": ("a = 1\nb = 0\na and b", False),
    "JumpIfTrueOrPop": ("a = 1\nb = 0\nb or a", True),
    "JumpIfNone": (MATCH, 5),
    "JumpIfNotNoneOrPop": ("a = None\na ?? 3", 3),
    "GetIter": ("r = 0\nfor x in [1, 2] { r = r + x }\nr", 3),
    "ForIter": ("r = 0\nfor x in [1, 2] { r = r + x }\nr", 3),
    "ForRangeInt": ("r = 0\nfor i in range(4) { r = r + i }\nr", 6),
    "ForRangeStep": ("r = 0\nfor i in range(4) { r = r + i }\nr", 6),
    "Call": ("f = (a) => { a + 1 }\nf(1)", 2),
    "CallKw": ("f = (a, b = 2) => { a + b }\nf(1, b=5)", 6),
    "CallMethod": ("xs = []\nxs.append(1)\nxs", [1]),
    "TailCall": ("total = (n, acc) => { if n == 0 { acc } else { total(n - 1, acc + n) } }\ntotal(10, 0)", 55),
    "Return": ("f = (a) => { return a + 1 }\nf(1)", 2),
    "MakeFunction": ("f = (a) => { a }\nf(3)", 3),
    "BuildList": ("a = 1\n[a, 2]", [1, 2]),
    "BuildTuple": ("a = 1\ntuple(a, 2)", (1, 2)),
    "BuildSet": ("a = 1\nset(a, 2)", {1, 2}),
    "BuildDict": ("a = 1\n{a: 2}", {1: 2}),
    "BuildSlice": ("xs = [1, 2, 3]\nxs[0:2]", [1, 2]),
    "FormatValue": ('a = 2\nf"a{a}b{a!r:>3}"', "a2b  2"),
    "BuildString": ('a = 2\nf"a{a}b{a!r:>3}"', "a2b  2"),
    "PushBlock": ("r = 0\nfor i in range(3) { r = r + i }\nr", 3),
    "PopBlock": ("r = 0\nfor i in range(3) { r = r + i }\nr", 3),
    # a finally body runs as the signal leaves; ResumeUnwind is not reached
    "Break": Asm("SetupFinally @fin\nBreak\nfin:\nLoadConst 0\nHalt", 1, NOT_EMITTED, consts=(1,)),
    "Continue": Asm("SetupFinally @fin\nContinue\nfin:\nLoadConst 0\nHalt", 1, NOT_EMITTED, consts=(1,)),
    "MatchPattern": Asm("MatchPattern\nLoadConst 0\nHalt", Fails(RuntimeError, "legacy MatchPattern is no longer emitted"),
                        NOT_EMITTED, consts=(1,)),
    "MatchPatternVM": (MATCH, 5),
    "MatchAssignPatternVM": ("a, *b = [1, 2, 3]\n[a, b]", [1, [2, 3]]),
    "BindMatch": (MATCH, 5),
    "MatchFail": ("f = (v) => { match v { 1 => { 2 } } }\nr = 0\ntry { f(3) } except { _ => { r = 1 } }\nr", 1),
    "UnpackSequence": ("(a, b) = [1, 2]\na + b", 3),
    "UnpackEx": ("r = []\nfor (a, *b) in [[1, 2, 3]] { r.append(b) }\nr", [[2, 3]]),
    "MakeStruct": ("struct P { x = 0; y = 1 }\nP(2).y", 1),
    "MakeTrait": ("trait T { m(self) => { 1 } }\nstruct Q implements(T) { }\nQ().m()", 1),
    "MakeEnum": ("enum E { A; B }\nE.B != E.A", True),
    "Halt": ("1", 1),
    "Exit": Asm("LoadConst 0\nExit 1", Fails(SystemExit, "3"), NOT_EMITTED, consts=(3,)),
    "Globals": Ir(lambda: ir(IR.GETITEM, ir(IR.GLOBALS), "g"), 7),
    "Locals": Ir(lambda: ir(IR.GETITEM, ir(IR.LOCALS), "g"), 7),
    "SetupExcept": ('r = []\ntry { r.append(1) } except { _ => { r.append(0) } }\nr', [1]),
    "SetupFinally": (TRY_RAISE_FINALLY, ["boom", 2]),
    "PopHandler": ("r = []\ntry { r.append(1) } finally { r.append(2) }\nr", [1, 2]),
    "Raise": (RAISE_AGAIN, 1),
    "CheckExcMatch": (TRY_RAISE_FINALLY, ["boom", 2]),
    "LoadException": (TRY_RAISE_FINALLY, ["boom", 2]),
    "ResumeUnwind": ('r = []\ntry { try { raise "x" } finally { r.append(2) } } except { _ => { r.append(3) } }\nr',
                     [2, 3]),
    "ClearException": (TRY_RAISE_FINALLY, ["boom", 2]),
    "MakeUnion": ("union U[T] { Some(value: T) Empty }\nU.Some(3).value", 3),
    "PatchClosure": ("f = () => {\n g = (n) => { if n == 0 { 0 } else { h(n - 1) } }\n h = (n) => { g(n) }\n g(3)\n}\nf()",
                     0),
    "LoadLocalAny": ("i = 5\nfor i in range(2) { }\ni", 5),
}


def compiled(program):
    """The program's code object, and whether a compiler wrote it."""
    if isinstance(program, Asm):
        return asm(program.text, consts=program.consts, names=program.names), False
    if isinstance(program, Ir):
        return Compiler().compile(program.node()), True
    pipeline = engine.Pipeline()
    pipeline.prepare(program[0])
    return Compiler().compile(pipeline.prepared_ir_to_op()), True


def run(code, profile):
    """The value of `code` on a fresh VM (or the error it ends with), and the instructions it ran by name."""
    vm = engine.VM()
    context = engine.ContextBase()
    context.globals = {"g": 7}
    context._registry = engine.Registry(context)  # what broadcasts and ND operations run through
    vm.set_context(context)
    vm.set_profile(profile)
    try:
        result = vm.execute(code)
    except (Exception, SystemExit) as e:
        result = Fails(type(e), str(e))
    return result, vm.get_profile_counts() if profile else {}


# Programs that keep object-table slots when they are done, and why.
KNOWN_LEAKS = {"PatchClosure": "a function made and called inside another keeps a slot, as in test_vm_dispatch"}


class EveryWrittenInstruction(unittest.TestCase):
    def test_each_has_a_program_that_verifies_and_runs(self):
        for _, name in sorted(NAMES.items()):
            gc.collect()
            slots = live_slots()
            with self.subTest(name):
                program = PROGRAMS.get(name)
                self.assertIsNotNone(program, f"{name} has no program in PROGRAMS")
                code, by_compiler = compiled(program)
                written = {NAMES[op] for c in code_objects(code) for op, _ in c.bytecode}
                self.assertIn(name, written, "the program does not hold the instruction")
                self.assertIsNone(verify(code, lines=by_compiler, exact_stops=True))
                expected = program.result if isinstance(program, (Asm, Ir)) else program[1]
                self.assertEqual(run(code, False)[0], expected)
                result, counts = run(code, True)
                self.assertEqual(result, expected)
                self.assertGreater(counts.get(name, 0), 0, "the program never runs the instruction")
                del code
                gc.collect()
                if name not in KNOWN_LEAKS:
                    self.assertEqual(live_slots(), slots, "object-table slots left live")

    def test_every_program_names_an_instruction(self):
        # A renamed or removed row leaves its program behind.
        self.assertEqual(sorted(set(PROGRAMS) - set(OP)), [])


if __name__ == "__main__":
    unittest.main()
