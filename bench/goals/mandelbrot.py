def work(n):
    count = 0
    y = 0
    while y < n:
        ci = 2.0 * y / n - 1.0
        x = 0
        while x < n:
            cr = 2.0 * x / n - 1.5
            zr = 0.0
            zi = 0.0
            it = 0
            while it < 50 and zr * zr + zi * zi <= 4.0:
                t = zr * zr - zi * zi + cr
                zi = 2.0 * zr * zi + ci
                zr = t
                it = it + 1
            if it == 50:
                count = count + 1
            x = x + 1
        y = y + 1
    return count
print(work(500))
