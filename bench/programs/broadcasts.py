def run(rounds):
    xs = []
    for i in range(2000):
        xs.append(i)
    t = 0
    for k in range(rounds):
        ys = [x * 3 for x in xs]
        zs = [y for y in ys if y > 3000]
        ws = [z + k for z in zs]
        t = t + len(zs) + ws[0]
    return t


print(run(3000))
