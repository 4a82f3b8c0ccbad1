"""Cost of a method call through the binding layer (entry, borrow, call)
beside a plain Python method and a builtin method, in the same run."""
import timeit

import _ombrel_bindtest as bt


class Plain:
    def __init__(self):
        self.value = 0

    def get(self):
        return self.value


def main():
    c, p, lst = bt.Counter(5), Plain(), [1, 2, 3]
    fn = lambda s: None  # noqa: E731
    cases = {
        "binding  Counter.get()          ": lambda: c.get(),
        "binding  Counter.read_then_call(f)": lambda: c.read_then_call(fn),
        "binding  Counter.value (property)": lambda: c.value,
        "python   Plain.get()            ": lambda: p.get(),
        "builtin  list.__len__()         ": lambda: lst.__len__(),
    }
    n = 2_000_000
    for name, f in cases.items():
        best = min(timeit.repeat(f, number=n, repeat=5))
        print(f"{name}  {best / n * 1e9:6.1f} ns/call")


if __name__ == "__main__":
    main()
