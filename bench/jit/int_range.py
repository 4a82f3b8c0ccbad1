def work(n):
    s = 0
    for i in range(n):
        s = (s + i * 7) % 1000003
    return s
RESULT = work(N)
