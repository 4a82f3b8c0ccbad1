from functools import reduce

SIZE = 400


def make_scaler(k):
    return lambda x: x * k


def make_offset(k):
    return lambda x: x + k


def main(n):
    xs = []
    for i in range(300):
        xs.append((i * 37) % 101)
    total = 0
    for r in range(n):
        scale = make_scaler(r % 5 + 1)
        shift = make_offset(r % 3)
        ys = list(map(scale, xs))
        zs = list(filter(lambda y: y % 3 == 0, ys))
        ws = sorted(zs, key=lambda z: -shift(z))
        total = total + reduce(lambda a, b: a + b, ws, 0) + ws[0] + len(ws)
    print(total)


main(SIZE)
