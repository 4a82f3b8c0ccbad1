"""Conversions between value words and Python objects, beside the bare
CPython calls measured in the same loops, and the object table's throughput
with several threads at once."""
import _ombrel_values as v

N = 2_000_000


def best(fn, *args, repeat=5):
    return min(fn(*args) for _ in range(repeat))


def main():
    print("to_py (ns/op)")
    for kind in ("int", "float"):
        ours, bare = best(v.bench_to_py, kind, N), best(v.bench_to_py, kind + "_bare", N)
        print(f"  {kind:8} {ours:6.2f}  bare {bare:6.2f}  ratio {ours / bare:4.2f}")
    print(f"  {'bigint':8} {best(v.bench_to_py, 'bigint', N):6.2f}  (2^63-1, a counted block)")

    print("from_py (ns/op)")
    for label, obj in (("int", 12345), ("float", 2.5)):
        ours, bare = best(v.bench_from_py, obj, N), best(v.bench_from_py, obj, N, True)
        print(f"  {label:8} {ours:6.2f}  bare {bare:6.2f}  ratio {ours / bare:4.2f}")
    for label, obj in (("str", "text"), ("2^63", 2**63), ("2^200", 2**200), ("10^300", 10**300)):
        print(f"  {label:8} {best(v.bench_from_py, obj, N // 4):6.2f}")

    print("ObjectTable insert+release, no interpreter lock (M ops/s)")
    for threads in (1, 2, 4, 8):
        print(f"  {threads} threads  {best(v.bench_table, threads, 200_000, repeat=3):7.2f}")


if __name__ == "__main__":
    main()
