class Counter:
    __slots__ = ("n",)

    def __init__(self, n=0):
        self.n = n

    def add(self, k):
        self.n = self.n + k


def run(count):
    c = Counter(0)
    for i in range(count):
        c.add(i % 10)
    print(c.n)


run(3000000)
