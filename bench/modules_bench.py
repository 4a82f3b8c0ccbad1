"""freeze/thaw, Memoization, DiskCache and a second import beside their
CPython peers, measured in the same run (./dev python bench/modules_bench.py)."""
import functools
import marshal
import os
import pickle
import shelve
import sys
import tempfile
import timeit

from ombrel import _engine as e


def best(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def best_of_each(fns, number, repeat=15):
    """The best time per call of each function, the functions taking turns in
    every round so that a busy machine slows them alike."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            times[i].append(timeit.timeit(fn, number=number) / number)
    return [min(t) for t in times]


def records(n=2000):
    return [{"id": i, "name": f"item{i}", "score": i * 0.5, "tags": ["a", "b", str(i)], "blob": b"\x00\x01" * 4,
             "child": {"ok": i % 2 == 0, "n": None, "pair": (i, -i)}} for i in range(n)]


def freeze_vs_pickle():
    data = records()
    frozen, pickled, marshalled = e.freeze(data), pickle.dumps(data, protocol=5), marshal.dumps(data)
    f, t, p, u, m, mu = best_of_each([lambda: e.freeze(data), lambda: e.thaw(frozen),
                                      lambda: pickle.dumps(data, protocol=5), lambda: pickle.loads(pickled),
                                      lambda: marshal.dumps(data), lambda: marshal.loads(marshalled)], 10)
    print(f"freeze {f*1e3:.2f} ms, thaw {t*1e3:.2f} ms, round trip {(f+t)*1e3:.2f} ms")
    print(f"pickle dumps {p*1e3:.2f} ms, loads {u*1e3:.2f} ms, round trip {(p+u)*1e3:.2f} ms")
    print(f"marshal dumps {m*1e3:.2f} ms, loads {mu*1e3:.2f} ms")
    print(f"ratio freeze/dumps {f/p:.2f}x, thaw/loads {t/u:.2f}x, round trip {(f+t)/(p+u):.2f}x")


PROGRAM = """
t0 = clock()
for i in range(ROUNDS) { b = freeze(data); v = thaw(b) }
top = clock() - t0
run = (k) => { for i in range(k) { b = freeze(data); v = thaw(b) }; return 0 }
t0 = clock()
run(ROUNDS)
[top, clock() - t0]
"""

PEER = """
t0 = clock()
for i in range(ROUNDS):
    b = pickle.dumps(data, protocol=5); v = pickle.loads(b)
top = clock() - t0
def run(k):
    for i in range(k):
        b = pickle.dumps(data, protocol=5); v = pickle.loads(b)
t0 = clock()
run(ROUNDS)
result = [top, clock() - t0]
"""


def programs_freeze_vs_pickle(rounds=20, repeat=7):
    """The round trip from a program (at module level and inside a function)
    beside the same loops in Python with pickle."""
    import time
    data = records()
    ours, peers = [], []
    for _ in range(repeat):
        p = e.Pipeline()
        p.globals()["data"] = data
        p.globals()["clock"] = time.perf_counter
        p.globals()["ROUNDS"] = rounds
        ours.append(p.execute(PROGRAM))
        ns = {"data": data, "clock": time.perf_counter, "ROUNDS": rounds, "pickle": pickle}
        exec(PEER, ns)
        peers.append(ns["result"])
    (mt, ft), (pm, pf) = [min(x[0] for x in r) / rounds for r in (ours, peers)], \
                         [min(x[1] for x in r) / rounds for r in (ours, peers)]
    print(f"program round trip: module level {mt*1e3:.2f} ms vs pickle {pm*1e3:.2f} ms ({mt/pm:.2f}x), "
          f"in a function {ft*1e3:.2f} ms vs {pf*1e3:.2f} ms ({ft/pf:.2f}x)")


def memo_vs_lru():
    m = e.Memoization()
    m.set("f", (7,), {}, 49)

    @functools.lru_cache(maxsize=None)
    def f(x):
        return x * x

    f(7)
    import importlib
    from ombrel import utils
    memo, lru, imports, sig = best_of_each([
        lambda: m.get("f", (7,), {}), lambda: f(7),
        lambda: (importlib.import_module("ombrel._version"), importlib.import_module("ombrel.utils")),
        lambda: utils.compute_signature("ombrel:0.1.1:0000-00-00-00:00:00|f(7)|result|false|false|")], 20000)
    print(f"Memoization hit {memo*1e6:.2f} us, lru_cache hit {lru*1e6:.3f} us, ratio {memo/lru:.1f}x")
    print(f"  a hit no longer pays two package imports (~{imports*1e6:.2f} us) nor a compute_signature call "
          f"(~{sig*1e6:.2f} us): modules come from sys.modules, signatures are kept per function")


def disk_vs_shelve():
    keys = [e.CacheKey(f"src{i}", e.CacheType.BYTECODE) for i in range(1000)]
    value = {"code": b"x" * 200, "consts": [1, 2, 3]}
    with tempfile.TemporaryDirectory() as d:
        c = e.DiskCache(d)
        import time
        t0 = time.perf_counter()
        for k in keys:
            c.set(k, value)
        dset = time.perf_counter() - t0
        t0 = time.perf_counter()
        for k in keys:
            c.get(k)
        dget = time.perf_counter() - t0
        with shelve.open(os.path.join(d, "shelf")) as s:
            t0 = time.perf_counter()
            for i in range(1000):
                s[f"src{i}"] = value
            s.sync()
            sset = time.perf_counter() - t0
            t0 = time.perf_counter()
            for i in range(1000):
                s[f"src{i}"]
            sget = time.perf_counter() - t0
    print(f"DiskCache set {dset*1e3:.1f} ms, get {dget*1e3:.1f} ms per 1,000; shelve set {sset*1e3:.1f} ms, "
          f"get {sget*1e3:.1f} ms; ratios set {dset/sset:.2f}x, get {dget/sget:.2f}x")
    for n in (1000, 10000):
        with tempfile.TemporaryDirectory() as d:
            filler = e.DiskCache(d)
            for i in range(n - 100):
                filler.set(e.CacheKey(f"fill{i}", e.CacheType.AST), 1)
            c = e.DiskCache(d, max_size_bytes=1 << 40)
            t0 = time.perf_counter()
            for i in range(100):
                c.set(e.CacheKey(f"x{i}", e.CacheType.AST), 1)
            per = (time.perf_counter() - t0) / 100
        print(f"DiskCache set with max_size_bytes at {n} entries: {per*1e3:.2f} ms")


def second_import():
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "m.omb"), "w") as f:
            f.write("".join(f"v{i} = {i} * 2\n" for i in range(100)))
        p = e.Pipeline()
        from ombrel.loader import ModuleLoader
        stand_in = ModuleLoader(None)
        loader = e.ImportLoader(p.globals(), omb_loader=lambda path, name: stand_in.load_ombrel_module(path, name))
        import time
        t0 = time.perf_counter()
        loader("m", caller_dir=d)
        first = time.perf_counter() - t0
        second = best(lambda: loader("m", caller_dir=d), 2000)
        import importlib
        again = best(lambda: importlib.import_module("json"), 20000)
        print(f"import of a 100-line module: first {first*1e3:.2f} ms, second {second*1e6:.1f} us "
              f"(1/{first/second:.0f}); importlib.import_module of a loaded module {again*1e6:.2f} us")


if __name__ == "__main__":
    freeze_vs_pickle()
    programs_freeze_vs_pickle()
    memo_vs_lru()
    disk_vs_shelve()
    second_import()
