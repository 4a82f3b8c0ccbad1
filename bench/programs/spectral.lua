local function eval_a(i, j) return 1.0 / ((i + j) * (i + j + 1) // 2 + i + 1) end

local function times(u, n)
  local out = {}
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do s = s + eval_a(i, j) * u[j + 1] end
    out[#out + 1] = s
  end
  return out
end

local function times_transposed(u, n)
  local out = {}
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do s = s + eval_a(j, i) * u[j + 1] end
    out[#out + 1] = s
  end
  return out
end

local function spectral(n)
  local u = {}
  for i = 1, n do u[i] = 1.0 end
  local v = u
  for k = 1, 10 do
    v = times_transposed(times(u, n), n)
    u = times_transposed(times(v, n), n)
  end
  local vbv, vv = 0.0, 0.0
  for i = 1, n do
    vbv = vbv + u[i] * v[i]
    vv = vv + v[i] * v[i]
  end
  return (vbv / vv) ^ 0.5
end
print(math.floor(spectral(200) * 1000000000 + 0.5))
