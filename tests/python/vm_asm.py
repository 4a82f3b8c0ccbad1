"""A small assembler for VM tests: mnemonics to CodeObject.

    code = asm('''
        LoadConst 0
        LoadConst 1
        Add
        Return
    ''', consts=(1, 2))

Lines hold a mnemonic and an optional argument; `label:` lines name the next
instruction and `@label` arguments resolve to it; `#` starts a comment.
"""
import gc

import _ombrel_compilers as cc
import _ombrel_objmodel as objmodel
import _ombrel_values as values
from ombrel import _engine as E

# The written instructions by name, as the table numbers them.
OP = {name: number for number, name in cc.opcode_table()}
FIRST_INVALID = max(OP.values()) + 1  # the first number no instruction holds


def assemble(text):
    lines = []
    for raw in text.splitlines():
        line = raw.split("#", 1)[0].strip()
        if line:
            lines.append(line)
    labels, ins = {}, []
    for line in lines:
        if line.endswith(":"):
            labels[line[:-1]] = len(ins)
        else:
            ins.append(line.split())
    out = []
    for parts in ins:
        arg = 0
        if len(parts) > 1:
            a = parts[1]
            arg = labels[a[1:]] if a.startswith("@") else int(a, 0)
        out.append((OP[parts[0]], arg))
    return tuple(out)


def asm(text, consts=(), names=(), nlocals=None, varnames=(), slotmap=None, nargs=0, defaults=(), name="t",
        vararg=-1, patterns=None):
    varnames = tuple(varnames)
    if nlocals is None:
        nlocals = len(varnames)
    if slotmap is None:
        slotmap = {n: i for i, n in enumerate(varnames)}
    return E.CodeObject(assemble(text), tuple(consts), tuple(names), nlocals, varnames, slotmap, nargs,
                        tuple(defaults), name, (), vararg, patterns)


def run(text, *args, vm=None, **kw):
    return (vm or E.VM()).execute(asm(text, **kw), args)


def live_slots():
    # The extension's own table: the test modules carry copies of their own.
    return values.table_stats(E.__file__)[1]


def live_instances():
    # The struct registry of this thread in the extension (a run's own goes with it).
    return objmodel.engine_struct_stats(E.__file__)[1]


class CountsAtBaseline:
    """Every count a test's programs took is given back: the object table's
    live slots and the thread's live struct instances are where they were
    once the test is over. `known_leaks` names the tests whose programs
    still keep some, with the reason."""

    known_leaks = {}

    def setUp(self):
        super().setUp()
        gc.collect()
        self.slots_before = live_slots()
        self.instances_before = live_instances()

    def tearDown(self):
        gc.collect()
        if self._testMethodName not in self.known_leaks:
            self.assertEqual(live_slots(), self.slots_before, "object table slots left live")
            self.assertEqual(live_instances(), self.instances_before, "struct instances left live")
        super().tearDown()
