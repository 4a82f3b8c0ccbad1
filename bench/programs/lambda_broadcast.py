def run(rounds):
    xs = []
    for i in range(100000):
        xs.append(i)
    t = 0
    for k in range(rounds):
        f = lambda x: x * x % 7 + k
        ys = [f(x) for x in xs]
        t = t + ys[k] + len(ys)
    return t


print(run(8))
