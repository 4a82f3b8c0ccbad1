count = 0
y = 0
while y < N:
    ci = 2.0 * y / N - 1.0
    x = 0
    while x < N:
        cr = 2.0 * x / N - 1.5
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
RESULT = count
