def eval_a(i, j):
    return 1.0 / ((i + j) * (i + j + 1) // 2 + i + 1)


def times(u, n):
    out = []
    for i in range(n):
        s = 0.0
        for j in range(n):
            s = s + eval_a(i, j) * u[j]
        out.append(s)
    return out


def times_transposed(u, n):
    out = []
    for i in range(n):
        s = 0.0
        for j in range(n):
            s = s + eval_a(j, i) * u[j]
        out.append(s)
    return out


def spectral(n):
    u = []
    for i in range(n):
        u.append(1.0)
    v = u
    for k in range(10):
        v = times_transposed(times(u, n), n)
        u = times_transposed(times(v, n), n)
    vbv = 0.0
    vv = 0.0
    for i in range(n):
        vbv = vbv + u[i] * v[i]
        vv = vv + v[i] * v[i]
    return (vbv / vv) ** 0.5


print(round(spectral(200) * 1000000000))
