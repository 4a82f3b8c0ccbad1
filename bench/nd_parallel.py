"""ND map and ND recursion in each mode against Python's own pools, in one
run, pools warm (start-up timed apart).

    ./dev python bench/nd_parallel.py [--quick]

Work kinds: a Python function handed in with `set_global` that hashes a
64 KiB buffer (hashlib lets the interpreter lock go while it hashes, but the
buffer's copy and the call hold it), an integer loop in the VM at two sizes
(200 laps, about 5 us an item, and 2,000 laps; it runs without the lock),
and tiny items (`x + 1`) for the per-item overhead. Each ND map and ND
recursion runs at module level and inside a function; the Python pools run
the same loops as the VM programs.

Other engineers' work loads this machine: every ratio is printed beside
what eight Python processes gain over one at that moment (the ceiling),
and CPU per item across all processes, which the load moves far less."""
import concurrent.futures
import hashlib
import multiprocessing
import os
import sys
import time

from ombrel import _engine as engine

QUICK = "--quick" in sys.argv
N = 1000 if QUICK else 10_000
BUFFER = os.urandom(64 * 1024)


def hash_work(x):
    return hashlib.sha256(BUFFER + x.to_bytes(8, "little")).digest()[0]


def loop_work(x):
    # The VM program's loop, step for step.
    total = 0
    for i in range(200):
        total = total + i * x % 7
    return total


def long_loop_work(x):
    total = 0
    for i in range(2000):
        total = total + i * x % 7
    return total


def burn(_):
    # About a quarter of a second: long enough that starting the processes
    # and handing out the burns do not weigh in the ceiling.
    total = 0
    for i in range(5_000_000):
        total += i
    return total


def tiny(x):
    return x + 1


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def pipeline(mode):
    p = engine.Pipeline()
    p.set_nd_mode(mode)
    p.set_global("hash_work", hash_work)
    p.set_global("n", N)
    return p


PROGRAMS = {
    "hash (Python function)": "xs = range(n)\nys = xs.[~> (x) => { hash_work(x) }]",
    "VM loop, 200 laps": ("xs = range(n)\nys = xs.[~> (x) => { t = 0\n for i in range(200) { t = t + i * x % 7 }\n t }]"),
    "VM loop, 2000 laps": ("xs = range(n)\nys = xs.[~> (x) => { t = 0\n for i in range(2000) { t = t + i * x % 7 }\n t }]"),
    "tiny x + 1": "xs = range(n)\nys = xs.[~> (x) => { x + 1 }]",
}
PYTHON_WORK = (("hash", hash_work), ("loop", loop_work), ("loop2k", long_loop_work), ("tiny", tiny))
IN_FUNCTION = {
    name: "run = () => {\n" + src.replace("ys = ", "return ") + "\n}\nys = run()"
    for name, src in PROGRAMS.items()
}
# Heavy nodes: each call's loop outweighs its recur calls, so the seeds'
# trees (memoised, about 2 * seed calls each) are the work to spread.
RECURSION = ("fib = (n, recur) => { if n < 2 { n } else { t = 0\n for i in range(20000) { t = t + i }\n"
             " recur(n - 1) + recur(n - 2) } }\nseeds = range(20, 52)\nys = seeds.[~~ fib]")
RECURSION_IN_FUNCTION = "run = () => {\n" + RECURSION.replace("ys = ", "return ") + "\n}\nys = run()"


def children_cpu():
    """Seconds on a CPU of this process's children (the workers, the
    Python pools' processes), from the scheduler's own count."""
    me, total = os.getpid(), 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) != me:
                    continue
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
    return total / 1e9


def cpu_per_item(fn, repeat=3):
    """Microseconds of CPU per item, this process and its children
    together: what the work costs, whatever the machine's load does to the
    wall clock."""
    c0, p0 = children_cpu(), time.process_time()
    for _ in range(repeat):
        fn()
    return ((children_cpu() - c0) + (time.process_time() - p0)) / (repeat * N) * 1e6


def ceiling():
    """What this machine gives eight processes now: other load shares its
    cores, so every ratio below is read against this one. The burns run one
    after another and then on eight warm processes, twice, best taken."""
    with multiprocessing.Pool(8) as mp:
        mp.map(tiny, range(8))
        seq = best(lambda: burn(0), 2) * 8
        par = best(lambda: mp.map(burn, range(8), chunksize=1), 2)
    return seq / par


def main():
    print(f"ceiling: 8 busy processes run {ceiling():.2f}x faster than one (load {os.getloadavg()[0]:.1f})")
    modes = ("sequential", "thread", "process")
    pipes = {}
    for mode in modes:
        t0 = time.perf_counter()
        pipes[mode] = pipeline(mode)
        pipes[mode].execute("warm = [1, 2].[~> (x) => { x }]")
        print(f"start-up {mode:10s} {time.perf_counter() - t0:7.3f} s (first ND map, pools started)")
    for where, table in (("module level", PROGRAMS), ("inside a function", IN_FUNCTION)):
        print(f"\nND map over {N} items, {where}")
        for name, src in table.items():
            seq = best(lambda: pipes["sequential"].execute(src))
            line = f"  {name:22s} sequential {seq:7.3f} s"
            for mode in ("thread", "process"):
                t = best(lambda: pipes[mode].execute(src))
                line += f" | {mode} {t:7.3f} s ({seq / t:5.2f}x)"
            print(line)
            cpu = {mode: cpu_per_item(lambda: pipes[mode].execute(src), 1) for mode in modes}
            print(f"  {'':22s} CPU per item, all processes: " +
                  " | ".join(f"{mode} {us:7.2f} us" for mode, us in cpu.items()))
    print("\nPython's pools, same work (module level); the last column is process mode's time over"
          " multiprocessing.Pool's (at most 1 is the goal)")
    with concurrent.futures.ThreadPoolExecutor(8) as tp, concurrent.futures.ProcessPoolExecutor(8) as pp, \
            multiprocessing.Pool(8) as mp:
        list(pp.map(tiny, range(8)))
        mp.map(tiny, range(8))
        for (name, fn), src in zip(PYTHON_WORK, PROGRAMS.values()):
            items = range(N)
            seq = best(lambda: [fn(x) for x in items])
            t_tp = best(lambda: list(tp.map(fn, items)))
            t_pp = best(lambda: list(pp.map(fn, items)))
            t_mp = best(lambda: mp.map(fn, items))
            t_nd = best(lambda: pipes["process"].execute(src))
            print(f"  {name:6s} python loop {seq:7.3f} s | ThreadPoolExecutor(8) {t_tp:7.3f} s"
                  f" | ProcessPoolExecutor(8) {t_pp:7.3f} s | multiprocessing.Pool(8) {t_mp:7.3f} s"
                  f" | process mode {t_nd:7.3f} s ({t_nd / t_mp:5.2f})")
            c_mp = cpu_per_item(lambda: mp.map(fn, items))
            c_nd = cpu_per_item(lambda: pipes["process"].execute(src))
            print(f"         CPU per item, all processes: multiprocessing.Pool(8) {c_mp:6.2f} us"
                  f" | process mode {c_nd:6.2f} us ({c_nd / c_mp:5.2f})")
    print("\nND recursion, 32 seeds of a memoised fib with heavy nodes")
    for where, src in (("module level", RECURSION), ("inside a function", RECURSION_IN_FUNCTION)):
        seq = best(lambda: pipes["sequential"].execute(src), 2)
        line = f"  {where:18s} sequential {seq:7.3f} s"
        for mode in ("thread", "process"):
            t = best(lambda: pipes[mode].execute(src), 2)
            line += f" | {mode} {t:7.3f} s ({seq / t:5.2f}x)"
        print(line)
    print(f"\nceiling at the end: {ceiling():.2f}x (load {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
