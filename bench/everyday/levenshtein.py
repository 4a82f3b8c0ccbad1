SIZE = 60


def distance(a, b):
    prev = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        ca = a[i - 1]
        cur = [i]
        for j in range(1, len(b) + 1):
            cost = 0 if ca == b[j - 1] else 1
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost))
        prev = cur
    return prev[-1]


def main(n):
    words = ["kitten", "sitting", "saturday", "sunday", "rosettacode", "raisethysword",
             "intention", "execution", "algorithm", "altruistic", "levenshtein", "frankenstein"]
    total = 0
    best = 100
    pair = ""
    for r in range(n):
        for a in words:
            for b in words:
                d = distance(a, b)
                total = total + d
                if 0 < d < best:
                    best = d
                    pair = a + "/" + b
    print(total, best, pair)


main(SIZE)
