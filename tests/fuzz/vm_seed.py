"""Writes `vm_fuzz` inputs from assembler text, so that seeds can reach the
instruction sequences the executable copy runs fused (a random input rarely
holds four given opcodes in a row).

    python3 tests/fuzz/vm_seed.py          # rewrites tests/fuzz/vm_seeds/fused_*

The encoding mirrors `build_code` in vm_fuzz.cpp: a change there needs one here.
"""
import os
import re
import struct

# vm_fuzz.cpp's NAMES, in order.
NAMES = """x y len range str int list abs min max sorted tuple dict set isinstance Exception ValueError KeyError
IndexError TypeError enumerate zip map bool float repr iter next type append upper keys items pop insert split join
real count get nope v0 v1 P E sum reversed filter""".split()
assert len(NAMES) == 48

# The opcode rows, read from their one declaration (this script must run
# without a build, so it cannot ask the engine).
_OPCODES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "vm", "src", "bytecode", "opcode.hpp")
with open(_OPCODES, encoding="utf-8") as _f:
    OP = {name: int(n) for n, name in re.findall(r"^\s*X\((\d+), (\w+),", _f.read(), re.M)}
assert len(OP) == 100 and OP["PatchClosure"] == 99 and OP["Halt"] == 86


class Code:
    """A code object as the fuzzer builds it. `module` names it `<module>`."""

    def __init__(self, text, consts=(), names=(), varnames=(), nargs=0, args=(), defaults=(), patterns=(),
                 module=False):
        self.text, self.consts, self.names, self.varnames = text, list(consts), list(names), list(varnames)
        self.nargs, self.args, self.defaults, self.patterns, self.module = nargs, args, defaults, patterns, module


class Struct:
    def __init__(self, name, fields):
        self.name, self.fields = name, fields  # fields: [(name, has_default)]


def name_byte(n):
    return bytes([NAMES.index(n)])


def const(c):
    if isinstance(c, Code):
        return b"\x08" + code(c, nested=True)
    if isinstance(c, Struct):
        out = b"\x0a\x00" + name_byte(c.name) + bytes([len(c.fields)])
        for f, has_default in c.fields:
            out += name_byte(f) + bytes([int(has_default)])
        return out + b"\x00\x00"  # no fixed count; no traits
    if isinstance(c, bool):
        return bytes([6, int(c)])
    if c is None:
        return b"\x07"
    if isinstance(c, int):
        return bytes([0, c & 0xFF]) if -128 <= c < 128 else b"\x01" + struct.pack("<q", c)
    if isinstance(c, float):
        return b"\x03" + struct.pack("<d", c)
    if isinstance(c, str):
        assert len(c) < 12 and c.isascii()
        return bytes([4, len(c)]) + c.encode()
    if isinstance(c, tuple):
        assert len(c) <= 4
        return bytes([9, len(c)]) + b"".join(const(x) for x in c)
    raise TypeError(c)


def pattern(p):
    """('w',) ('l', const_index) ('v', slot) ('tp', [sub...]) ('e', enum, variant)."""
    kind = p[0]
    if kind == "w":
        return b"\x00"
    if kind == "l":
        return bytes([1, p[1]])
    if kind == "v":
        return bytes([2, p[1]])
    if kind == "tp":
        return bytes([4, len(p[1])]) + b"".join(pattern(s) + b"\x01" for s in p[1])
    if kind == "e":
        return b"\x06" + name_byte(p[1]) + name_byte(p[2])
    raise ValueError(kind)


def arg(a):
    if a < 0x80:
        return bytes([a])
    if a < 1 << 14:
        return bytes([0x80 | a >> 8, a & 0xFF])
    return b"\xc1" + struct.pack("<I", a)


def instructions(text):
    lines = [ln.split("#", 1)[0].strip() for ln in text.splitlines()]
    lines = [ln for ln in lines if ln]
    labels, ins = {}, []
    for ln in lines:
        if ln.endswith(":"):
            labels[ln[:-1]] = len(ins)
        else:
            ins.append(ln.split())
    out = b""
    for parts in ins:
        a = 0
        if len(parts) > 1:
            a = labels[parts[1][1:]] if parts[1].startswith("@") else int(parts[1], 0)
        out += bytes([OP[parts[0]] - 1]) + arg(a)
    return out, len(ins)


def code(c, nested=False):
    body, count = instructions(c.text)
    assert len(c.consts) <= 7 and len(c.varnames) <= 7 and c.nargs <= 3 and len(c.names) <= 7
    assert len(c.defaults) <= 3 and len(c.args) <= 3 and len(c.patterns) <= 3
    out = bytes([count]) if nested else b""
    assert not nested or count < 64
    out += bytes([len(c.varnames) | c.nargs << 3 | (0x40 if c.module else 0), len(c.consts)])
    out += b"".join(const(k) for k in c.consts)
    out += bytes([len(c.defaults) | len(c.args) << 2 | len(c.names) << 4])
    out += bytes(c.defaults) + bytes(c.args)
    out += b"".join(name_byte(n) for n in c.names)
    out += b"".join(name_byte(n) for n in c.varnames)
    out += bytes([len(c.patterns)]) + b"".join(pattern(p) for p in c.patterns)
    return out + body


SEEDS = {
    # local and constant arithmetic, a local copied, a dropped constant, the
    # counted test and branch, a dup-and-store, in a loop over one argument;
    # two locals into arithmetic, results stored straight into a local
    "fused_arith": Code("""
        top:
        LoadLocal 0
        LoadConst 0
        Add
        DupTop
        StoreLocal 0
        PopTop
        LoadLocal 0
        StoreLocal 1
        LoadConst 2
        PopTop
        LoadLocal 0
        LoadConst 1
        Lt
        JumpIfFalse @done
        Jump @top
        done:
        LoadLocal 1
        LoadLocal 0
        Mul
        StoreLocal 1
        LoadLocal 1
        LoadConst 3
        Div
        StoreLocal 0
        LoadLocal 1
        LoadConst 0
        Sub
        LoadLocal 1
        LoadConst 1
        Lt
        LoadLocal 0
        BuildTuple 3
        Return
    """, consts=(1, 40, None, 0.5), varnames=("x", "y"), nargs=1, args=(0,)),
    # a struct built, kept in a local, its field read and written; a field
    # read on a number, then on an instance whose other holder is gone
    "fused_attr": Code("""
        MakeStruct 0
        LoadScope 3
        LoadConst 1
        LoadConst 2
        Call 2
        StoreLocal 1
        LoadLocal 1
        GetAttr 0
        LoadLocal 1
        DupTop
        StoreLocal 2
        LoadConst 3
        SetAttr 1
        LoadConst 4
        StoreLocal 1
        LoadLocal 2
        GetAttr 1
        LoadConst 1
        StoreLocal 3
        LoadLocal 3
        GetAttr 2
        BuildTuple 3
        Return
    """, consts=(Struct("P", [("x", False), ("y", False)]), 5, 6, 7, None), names=("x", "y", "real", "P"),
        varnames=("v0", "v1", "count", "nope"), nargs=0),
    # arms on a tuple: one that binds, one that fails then binds, a wildcard
    "fused_match": Code("""
        LoadConst 0
        DupTop
        MatchPatternVM 0
        DupTop
        JumpIfNone @second
        BindMatch
        PopTop
        PopTop
        LoadLocal 0
        Return
        second:
        PopTop
        DupTop
        MatchPatternVM 1
        DupTop
        JumpIfNone @last
        BindMatch
        PopTop
        PopTop
        LoadLocal 1
        LoadLocal 0
        BuildTuple 2
        Return
        last:
        PopTop
        DupTop
        MatchPatternVM 2
        DupTop
        JumpIfNone @none
        PopTop
        PopTop
        LoadConst 1
        Return
        none:
        Return
    """, consts=((1, 2), 9), varnames=("x", "y"),
        patterns=(("tp", [("l", 1), ("v", 0)]), ("tp", [("v", 1), ("v", 0)]), ("w",))),
    # a function with a body block, called by a scope load that only feeds
    # the call, recursing and storing a module variable on the way
    "fused_call": Code("""
        LoadConst 0
        MakeFunction 0
        StoreScope 0
        LoadConst 2
        StoreScope 1
        LoadScope 0
        LoadConst 1
        Call 1
        LoadScope 1
        BuildTuple 2
        Return
    """, consts=(Code("""
        PushBlock 1
        LoadLocal 0
        LoadConst 0
        Lt
        JumpIfFalse @more
        LoadLocal 0
        Return
        more:
        LoadScope 1
        LoadConst 1
        Add
        StoreScope 1
        LoadScope 0
        LoadLocal 0
        LoadConst 1
        Sub
        Call 1
        LoadLocal 0
        Add
        PopBlock 0
        Return
    """, consts=(2, 1), names=("v0", "v1"), varnames=("x",), nargs=1), 12, 0), names=("v0", "v1"),
        varnames=("v1",), module=True),
    # a counter's remainder by a positive and a negative divisor, a float's;
    # two locals added, taken and multiplied as floats, then as an int and
    # a float; items read in place from a tuple and a list from the end,
    # then past the list's end
    "fused_local_pairs": Code("""
        LoadLocal 0
        LoadConst 0
        Mod
        LoadLocal 0
        LoadConst 1
        Mod
        LoadLocal 1
        LoadLocal 1
        Add
        LoadLocal 1
        LoadLocal 1
        Sub
        LoadLocal 1
        LoadLocal 1
        Mul
        LoadLocal 0
        LoadLocal 1
        Mul
        BuildTuple 6
        StoreLocal 3
        LoadLocal 3
        LoadLocal 2
        GetItem
        LoadConst 0
        LoadConst 1
        LoadConst 2
        BuildList 3
        StoreLocal 4
        LoadLocal 4
        LoadLocal 2
        GetItem
        LoadLocal 1
        LoadConst 1
        Mod
        LoadLocal 4
        LoadLocal 0
        GetItem
        BuildTuple 4
        Return
    """, consts=(3, -2, 0, 2.5, -1), varnames=("x", "y", "v0", "v1", "count"), nargs=3, args=(0, 3, 4)),
    # a function mapped over a list of small integers, floats and a string
    # (the items that leave the in-loop path), one raising part way through
    "map_in_loop": Code("""
        LoadConst 0
        MakeFunction 1
        StoreLocal 0
        LoadConst 1
        LoadConst 2
        LoadConst 3
        LoadConst 4
        BuildList 4
        LoadLocal 0
        Broadcast 0
        LoadConst 1
        LoadConst 5
        LoadConst 2
        BuildTuple 3
        LoadLocal 0
        Broadcast 0
        BuildTuple 2
        Return
    """, consts=(Code("""
        LoadLocal 0
        LoadConst 0
        Mul
        LoadConst 1
        LoadLocal 0
        FloorDiv
        PopTop
        Return
    """, consts=(2, 6), varnames=("x",), nargs=1), 1, 2.5, -3, "ab", 0), names=("v0",),
        varnames=("v0",)),
    # methods of strings and containers called on locals and constants, and
    # objects lent to `+`, an item read and an item store
    "fused_methods": Code("""
        LoadScope 0
        Call 0
        StoreLocal 0
        LoadConst 0
        StoreLocal 1
        LoadLocal 1
        CallMethod 131072
        StoreLocal 2
        LoadLocal 0
        LoadConst 1
        LoadLocal 1
        LoadConst 2
        Add
        SetItem
        LoadLocal 0
        LoadConst 1
        LoadConst 3
        CallMethod 65538
        LoadLocal 2
        LoadConst 3
        GetItem
        Add
        LoadLocal 2
        LoadLocal 1
        CallMethod 196609
        PopTop
        LoadLocal 1
        CallMethod 262144
        LoadLocal 2
        BuildTuple 3
        Return
    """, consts=("a b a", "k", "!", 0), names=("dict", "get", "split", "append", "upper"),
        varnames=("x", "y", "count"), module=True),
}


def main():
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vm_seeds")
    for name, c in SEEDS.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(code(c))


if __name__ == "__main__":
    main()
