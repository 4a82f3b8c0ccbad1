import sys

sys.setrecursionlimit(40000)


def down(n):
    if n == 0:
        return 0
    return 1 + down(n - 1)


rounds = 640
total = 0
for r in range(rounds):
    total = total + down(500)
print(total)
