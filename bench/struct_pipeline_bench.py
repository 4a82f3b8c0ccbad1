"""A struct-heavy program run through the pipeline (a million small structs
built, combined through `op +`, their fields summed) against the same
program in CPython with a dataclass.

Run: ./dev python bench/struct_pipeline_bench.py [N]
"""
import dataclasses
import sys
import time

from ombrel import _engine as E

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000

SOURCE = """
struct V {
    x = 0
    op +(self, other) => { V(self.x + other.x) }
}
acc = V(0)
for i in range(%d) {
    acc = acc + V(i)
}
acc.x
""" % N


@dataclasses.dataclass
class V:
    x: int = 0

    def __add__(self, other):
        return V(self.x + other.x)


def python_program():
    acc = V(0)
    for i in range(N):
        acc = acc + V(i)
    return acc.x


def main():
    pipeline = E.Pipeline()
    t0 = time.perf_counter()
    ours = pipeline.execute(SOURCE)
    t1 = time.perf_counter()
    theirs = python_program()
    t2 = time.perf_counter()
    assert ours == theirs, (ours, theirs)
    print(f"N={N}: pipeline {t1 - t0:.3f}s, CPython dataclasses {t2 - t1:.3f}s, "
          f"ratio {(t1 - t0) / (t2 - t1):.2f} (goal <= 1.0)")


if __name__ == "__main__":
    main()
