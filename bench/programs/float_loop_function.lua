local function run(n)
  local x = 1.0
  local v = 0.0
  local e = 0.0
  for i = 0, n - 1 do
    v = v - x * 0.001
    x = x + v * 0.001
    e = e + x * x * 0.5
  end
  return e
end
print(math.floor(run(2000000) * 1000 + 0.5))
