"""Peak RSS growth of building a list of a million strings made in the loop:
the VM beside CPython, each measured in a fresh process (goal: at most 1.25x).

    ./dev python bench/vm_rss.py
"""
import os
import resource
import subprocess
import sys

N = 1_000_000


def build_vm():
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
    from vm_asm import E, asm
    code = asm("""
        BuildList 0
        StoreLocal 2        # out
        LoadConst 0
        StoreLocal 0        # i
        LoadConst 1
        StoreLocal 1        # stop
        PushBlock 3
      head:
        ForRangeInt 0x0001000c
        LoadLocal 2
        LoadConst 2
        LoadLocal 0
        FormatValue 0
        BuildString 2
        CallMethod 0x00000001
        PopTop
        ForRangeStep 0x00010007
        Nop
        Nop
        Nop
        PopBlock 0
        LoadLocal 2
        Return
    """, consts=(0, N, "item"), names=("append",), varnames=("i", "stop", "out"))
    return E.VM().execute(code)


def build_py():
    out = []
    for i in range(N):
        out.append(f"item{i}")
    return out


def measure(mode):
    if mode == "vm":
        from ombrel import _engine  # noqa: F401 - loaded before the baseline
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = build_vm() if mode == "vm" else build_py()
    assert len(result) == N and result[-1] == f"item{N - 1}"
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(after - before)


def main():
    if len(sys.argv) > 1:
        return measure(sys.argv[1])
    growth = {}
    for mode in ("vm", "py"):
        out = subprocess.run([sys.executable, __file__, mode], capture_output=True, text=True, check=True)
        growth[mode] = int(out.stdout.strip())
    print(f"peak RSS growth: VM {growth['vm'] / 1024:.1f} MB, CPython {growth['py'] / 1024:.1f} MB, "
          f"ratio {growth['vm'] / growth['py']:.2f}")


if __name__ == "__main__":
    main()
