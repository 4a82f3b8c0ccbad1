def run(n):
    total = 0
    for i in range(n):
        total = total + i * i % 7
    return total


print(run(3000000))
