"""The stack verifier of the tests: walks a CodeObject by the opcode table's stack column (through
`_ombrel_compilers.stack_effect`) and says what breaks the stack discipline, so that compiled code and
the table are checked against each other."""
import _ombrel_compilers as cc

OP = {name: number for number, name in cc.opcode_table()}
# Flows of `stack_effect`: to the next instruction, a jump, a branch, a range loop's exit and step, a stop.
NEXT, JUMP, BRANCH, RANGE_EXIT, RANGE_BACK, STOP = range(6)


def code_objects(code):
    """`code` and every code object its constants hold, nested ones included."""
    found, todo = [], [code]
    while todo:
        c = todo.pop()
        found.append(c)
        todo.extend(k for k in c.constants if type(k).__name__ == "CodeObject")
    return found


def verify(code, top_level=True, lines=True, exact_stops=False):
    """What breaks the stack discipline in `code` and its nested units, or
    None: targets in range, one operand/block/handler depth per instruction
    on every path, nothing popped below zero, Halt with the one value.
    `lines`: one line-table entry and one unit of complexity per
    instruction, as the compilers write them. `exact_stops`: where control
    stops (a return, a raise, an exit), the instruction takes all the stack
    holds, as in a small program: a count the table gets wrong on the way,
    or at that instruction, shows there as it does at Halt."""
    n = len(code.bytecode)
    if lines and (len(code.line_table) != n or code.complexity != n):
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
            pops = d[2] if op == OP["MakeStruct"] else d[3]
        if pops > stack or tpops > stack:
            return f"{i}: pops {pops} of {stack}"
        if op == OP["Halt"] and (not top_level or (stack, blocks, handlers) != (1, 0, 0)):
            return f"{i}: Halt with {stack}/{blocks}/{handlers}"
        if exact_stops and (flow == STOP or not falls) and stack != pops:
            return f"{i}: stops with {stack} values, taking {pops}"
        nxt = (stack - pops + pushes, blocks + dblocks, handlers + dhandlers)
        taken = (stack - tpops + tpushes, blocks, handlers)
        edges = []
        if flow == NEXT and falls:
            edges = [(i + 1, nxt)]
        elif flow == JUMP:
            edges = [(arg, nxt)]
        elif flow == BRANCH:
            edges = [(arg, taken), (i + 1, nxt)]
        elif flow == RANGE_EXIT:
            edges = [(i + (arg & 0x7FFF), taken), (i + 1, nxt)]
        elif flow == RANGE_BACK:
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
            bad = verify(c, False, lines, exact_stops)
            if bad:
                return f"{c.name}: {bad}"
    return None
