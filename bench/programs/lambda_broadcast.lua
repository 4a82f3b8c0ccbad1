local function run(rounds)
  local xs = {}
  for i = 0, 99999 do xs[#xs + 1] = i end
  local t = 0
  for k = 0, rounds - 1 do
    local f = function(x) return x * x % 7 + k end
    local ys = {}
    for i = 1, #xs do ys[i] = f(xs[i]) end
    t = t + ys[k + 1] + #ys
  end
  return t
end
print(run(8))
