SIZE = 60000


def main(n):
    flags = [True] * (n + 1)
    flags[0] = False
    flags[1] = False
    i = 2
    while i * i <= n:
        if flags[i]:
            j = i * i
            while j <= n:
                flags[j] = False
                j = j + i
        i = i + 1
    primes = []
    for k in range(n + 1):
        if flags[k]:
            primes.append(k)
    modulus = 2 ** 127 - 1
    product = 1
    powers = 0
    for p in primes:
        product = product * p % modulus
        powers = powers + p ** 5 * 12345678901234567
    print(len(primes), primes[-1], product, powers % 1000000007, len(str(powers)))


main(SIZE)
