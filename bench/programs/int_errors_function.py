# Parses tokens of which a third are not numbers, catching each failure.
def parse_all(rounds):
    tokens = []
    for i in range(30):
        if i % 3 == 2:
            tokens.append("n" + str(i))
        else:
            tokens.append(str(i))
    total = 0
    bad = 0
    for r in range(rounds):
        for t in tokens:
            try:
                total = total + int(t)
            except ValueError as e:
                bad = bad + 1
    print(total, bad)


parse_all(10000)
