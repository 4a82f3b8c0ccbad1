x = 1.0
v = 0.0
e = 0.0
for i in range(2000000):
    v = v - x * 0.001
    x = x + v * 0.001
    e = e + x * x * 0.5
print(round(e * 1000))
