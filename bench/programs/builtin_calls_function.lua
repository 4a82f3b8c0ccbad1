local function run(n)
  local xs = {3, 1, 4, 1, 5}
  local total = 0
  for i = 0, n - 1 do total = total + #tostring(i % 10) + #xs + math.abs(5 - i) + math.min(i, 7) end
  return total
end
print(run(400000))
