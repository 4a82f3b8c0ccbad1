def work(n):
    s = 0.0
    for i in range(n):
        s = s + i * 0.5 / (i + 1.0)
    return s
RESULT = work(N)
