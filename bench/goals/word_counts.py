def count(n):
    words = "the quick brown fox jumps over the lazy dog and the cat sat".split()
    counts = dict()
    for i in range(n):
        w = words[i % 13]
        counts[w] = counts.get(w, 0) + 1
        k = str(i % 101)
        counts[k] = counts.get(k, 0) + 1
    print(len(counts), counts["the"], counts["7"])


count(500000)
