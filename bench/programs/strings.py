def count_words(rounds):
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"]
    total = 0
    for r in range(rounds):
        line = ""
        for i in range(20):
            line = line + words[(r + i * i) % 7] + " "
        counts = dict()
        seen = []
        for w in line.split():
            n = counts.get(w, 0)
            if n == 0:
                seen.append(w)
            counts[w] = n + 1
        total = total + len(seen) + counts.get("beta", 0)
    return total


print(count_words(60000))
