def parse_all(n):
    tokens = "12 x 7 31 y 5 8 z 100".split()
    total = 0
    bad = 0
    for i in range(n):
        t = tokens[i % 9]
        try:
            total = total + int(t)
        except ValueError as e:
            bad = bad + 1
    print(total, bad)


parse_all(300000)
