xs = [3, 1, 4, 1, 5]
total = 0
for i in range(400000):
    total = total + len(str(i % 10)) + len(xs) + abs(5 - i) + min(i, 7)
print(total)
