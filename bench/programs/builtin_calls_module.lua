xs = {3, 1, 4, 1, 5}
total = 0
for i = 0, 400000 - 1 do total = total + #tostring(i % 10) + #xs + math.abs(5 - i) + math.min(i, 7) end
print(total)
