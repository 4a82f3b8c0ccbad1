"""Control-flow graphs of generated Op lists from 1k to 64k blocks: build,
optimize, dominators and loops, as time per block. The program is a sequence
of fixed-shape chunks (a while loop holding an if/else with a nested if, then
a for loop with a break and a plain if), so the depth stays the same and the
time per block should stay flat as the size grows."""
import time

from ombrel._engine import Op, cfg

IF, WHILE, FOR, BLOCK, BREAK = 50, 51, 52, 54, 56


def op(ident, *args):
    return Op(ident, tuple(args), {})


def chunk():
    x = op(1)
    inner = op(IF, ((op(9), op(BLOCK, x, op(2))),))
    body = op(BLOCK, x, op(IF, ((op(9), op(BLOCK, inner, x)),), op(BLOCK, op(3), op(4))), x)
    loop = op(WHILE, op(9), body)
    for_loop = op(FOR, op(70), op(71), op(BLOCK, x, op(IF, ((op(9), op(BREAK)),)), x))
    tail = op(IF, ((op(9), x),), op(BLOCK))
    return [x, loop, for_loop, tail]


def program(blocks):
    one = chunk()
    per = cfg.build_cfg_from_ir(one, "probe").num_blocks - 2
    ops = []
    while len(ops) // len(one) * per < blocks:
        ops.extend(chunk())
    return ops


def run(ops, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        g = cfg.build_cfg_from_ir(ops, "bench")
        n = g.num_blocks
        g.optimize()
        g.compute_dominators()
        g.detect_loops()
        best = min(best, time.perf_counter() - t0)
    return n, best


def main():
    print("cfg: build + optimize + compute_dominators + detect_loops")
    base = None
    for k in (1, 2, 4, 8, 16, 32, 64):
        ops = program(k * 1000)
        n, t = run(ops, max(5, 200 // k))
        per = t / n * 1e9
        base = base or per
        print(f"  {n:>6} blocks  {t * 1e3:8.2f} ms  {per:7.0f} ns/block  x{per / base:4.2f} of 1k")


if __name__ == "__main__":
    main()
