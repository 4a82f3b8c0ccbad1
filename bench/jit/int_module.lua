s = 0
for i = 0, N - 1 do s = (s + i * 7) % 1000003 end
RESULT = s
