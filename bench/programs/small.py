# The same small program in Python.
def square(x): return x * x
def cube(x): return x * square(x)
def clamp(x, lo, hi):
    return lo if x < lo else (hi if x > hi else x)
total = 0
for i in range(100):
    total = total + clamp(cube(i) % 97, 10, 80)
counts = {}
words = ["alpha", "beta", "gamma", "alpha", "delta", "beta", "alpha"]
for w in words:
    counts[w] = counts.get(w, 0) + 1
label = ""
for w in ["alpha", "beta", "gamma", "delta"]:
    label = label + w + "=" + str(counts[w]) + ";"
class Acc:
    __slots__ = ("n",)
    def __init__(self, n=0): self.n = n
    def add(self, k): return Acc(self.n + k)
acc = Acc(0)
for i in range(20): acc = acc.add(i)
result = [total, label, acc.n, len(words)]
