s = 0
for i in range(N):
    s = (s + i * 7) % 1000003
RESULT = s
