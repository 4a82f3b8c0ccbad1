"""Small structs on the VM (built, combined through op_add, field summed)
against the same program in CPython with a dataclass.

Run: ./dev python bench/struct_vm_bench.py [N]
"""
import dataclasses
import sys
import time

sys.path.insert(0, "tests/python")
from ombrel import _engine as E  # noqa: E402
from vm_asm import asm  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000

OP_ADD = asm("""
    LoadGlobal 0
    LoadLocal 0
    GetAttr 1
    LoadLocal 1
    GetAttr 1
    Add
    Call 1
    Return
""", names=("V", "x"), nargs=2, varnames=("a", "b"), name="op_add")

MAIN = asm("""
    MakeStruct 0
    LoadGlobal 0
    LoadConst 1
    Call 1
    StoreLocal 0
    LoadConst 1
    StoreLocal 1
loop:
    LoadLocal 1
    LoadConst 2
    Lt
    JumpIfFalse @end
    LoadLocal 0
    LoadGlobal 0
    LoadLocal 1
    Call 1
    Add
    StoreLocal 0
    LoadLocal 1
    LoadConst 3
    Add
    StoreLocal 1
    Jump @loop
end:
    LoadLocal 0
    GetAttr 1
    Return
""", consts=(("V", (("x", False),), 0, (), None, (("op_add", OP_ADD, False),)), 0, N, 1),
     names=("V", "x"), varnames=("acc", "i"))


@dataclasses.dataclass
class V:
    x: int

    def __add__(self, other):
        return V(self.x + other.x)


def python_program():
    acc = V(0)
    i = 0
    while i < N:
        acc = acc + V(i)
        i += 1
    return acc.x


class Ctx:
    def __init__(self):
        self.globals = {}


def main():
    vm = E.VM()
    vm.set_context(Ctx())
    t0 = time.perf_counter()
    ours = vm.execute(MAIN)
    t1 = time.perf_counter()
    theirs = python_program()
    t2 = time.perf_counter()
    assert ours == theirs, (ours, theirs)
    print(f"structs on the VM: {t1 - t0:.3f}s  CPython dataclasses: {t2 - t1:.3f}s  "
          f"ratio {(t1 - t0) / (t2 - t1):.2f} (goal <= 1.0)")


if __name__ == "__main__":
    main()
