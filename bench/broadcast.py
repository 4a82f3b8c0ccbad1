"""Broadcast over 10^6 numbers on the Registry beside CPython's own loops:
arithmetic maps against the comprehension and the allocation floor
(array('q').tolist()), allocation-free maps and filters against the
comprehension, in the same run."""
import array
import sys
import timeit
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from ombrel_driver import Driver  # noqa: E402


def best(f, n=1, repeat=7):
    return min(timeit.repeat(f, number=n, repeat=repeat)) / n


def main():
    r = Driver().registry
    ints = list(range(1_000_000))
    floats = [x * 0.5 for x in ints]
    k = 500_000
    floors = {"ints": array.array("q", [x * 3 for x in ints]), "floats": array.array("d", [x * 3 for x in floats])}
    rows = []
    for name, xs in (("ints", ints), ("floats", floats)):
        comp = best(lambda: [x * 3 for x in xs])
        ours = best(lambda: r._apply_broadcast(xs, "*", 3))
        floor = best(floors[name].tolist)
        rows.append((f"xs.[* 3] {name}", ours, comp, floor))
    for name, xs, thr in (("ints", ints, k), ("floats", floats, k * 0.5)):
        comp = best(lambda: [x < thr for x in xs])
        ours = best(lambda: r._apply_broadcast(xs, "<", thr))
        rows.append((f"xs.[< k] {name}", ours, comp, None))
        comp = best(lambda: [x for x in xs if x > thr])
        ours = best(lambda: r._apply_broadcast(xs, ">", thr, True))
        rows.append((f"xs.[if > k] {name}", ours, comp, None))
    for name, ours, comp, floor in rows:
        extra = f"  floor {floor * 1e3:6.1f} ms  vs floor {ours / floor:4.2f}x" if floor else ""
        print(f"{name:22s} ours {ours * 1e3:6.1f} ms  comprehension {comp * 1e3:6.1f} ms  ratio {ours / comp:4.2f}x{extra}")


if __name__ == "__main__":
    main()
