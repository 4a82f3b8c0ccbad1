def a(i, j):
    return 1.0 / ((i + j) * (i + j + 1) / 2 + i + 1)
def mul_av(v, n):
    out = []
    for i in range(n):
        s = 0.0
        for j in range(n):
            s = s + a(i, j) * v[j]
        out.append(s)
    return out
def mul_atv(v, n):
    out = []
    for i in range(n):
        s = 0.0
        for j in range(n):
            s = s + a(j, i) * v[j]
        out.append(s)
    return out
def spectral(n):
    u = [1.0] * n
    v = u
    for k in range(10):
        v = mul_atv(mul_av(u, n), n)
        u = mul_atv(mul_av(v, n), n)
    vbv = 0.0
    vv = 0.0
    for i in range(n):
        vbv = vbv + u[i] * v[i]
        vv = vv + v[i] * v[i]
    return vbv / vv
RESULT = spectral(N)
