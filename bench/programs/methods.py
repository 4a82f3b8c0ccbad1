class Counter:
    def __init__(self, n=0):
        self.n = n

    def add(self, k):
        self.n = self.n + k


c = Counter(0)
for i in range(3000000):
    c.add(i % 10)
print(c.n)
