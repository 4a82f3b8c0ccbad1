"""Struct proxies and enum variants against their closest CPython peers.

Run: ./dev python bench/object_model_bench.py
"""
import enum
import sys
import timeit

sys.path.insert(0, "tests/python")
import _ombrel_objmodel as om  # noqa: E402

N = 1_000_000


def per_op(stmt, globs, number=N):
    return min(timeit.repeat(stmt, globals=globs, number=number, repeat=5)) / number * 1e9


class Slots:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x, self.y = x, y

    def norm(self):
        return self.x


class Color(enum.Enum):
    Red = 1
    Green = 2


def main():
    P = om.make_struct_type("P", ["x", "y"], [], {"norm": lambda s: s.x}, {}, [])
    OColor = om.make_enum_type("Color", ["Red", "Green"])
    p, s = P(1, 2), Slots(1, 2)
    g = dict(p=p, s=s, OColor=OColor, Color=Color, r1=OColor.Red, r2=OColor.Red, e1=Color.Red, e2=Color.Red)
    rows = [
        ("field read", "p.x", "s.x", 3.0),
        ("field write", "p.x = 1", "s.x = 1", 3.0),
        ("method call", "p.norm()", "s.norm()", None),
        ("bound copy", "p.norm", "s.norm", 5.0),
        ("variant read", "OColor.Red", "Color.Red", 3.0),
        ("variant ==", "r1 == r2", "e1 == e2", 1.0),
        ("variant hash", "hash(r1)", "hash(e1)", 0.5),
    ]
    print(f"{'operation':<14}{'ombrel ns':>11}{'cpython ns':>12}{'ratio':>8}  goal")
    for name, ours, peer, goal in rows:
        a, b = per_op(ours, g), per_op(peer, g)
        goal_text = "report" if goal is None else f"<= {goal}x"
        print(f"{name:<14}{a:>11.1f}{b:>12.1f}{a / b:>8.2f}  {goal_text}")


if __name__ == "__main__":
    main()
