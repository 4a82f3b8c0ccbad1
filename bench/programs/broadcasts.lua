local function run(rounds)
  local xs = {}
  for i = 0, 1999 do xs[#xs + 1] = i end
  local t = 0
  for k = 0, rounds - 1 do
    local ys = {}
    for i = 1, #xs do ys[i] = xs[i] * 3 end
    local zs = {}
    for i = 1, #ys do if ys[i] > 3000 then zs[#zs + 1] = ys[i] end end
    local ws = {}
    for i = 1, #zs do ws[i] = zs[i] + k end
    t = t + #zs + ws[1]
  end
  return t
end
print(run(3000))
