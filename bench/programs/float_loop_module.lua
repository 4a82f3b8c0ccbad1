x = 1.0
v = 0.0
e = 0.0
for i = 0, 2000000 - 1 do
  v = v - x * 0.001
  x = x + v * 0.001
  e = e + x * x * 0.5
end
print(math.floor(e * 1000 + 0.5))
