local function work(n)
  local s = 0.0
  for i = 0, n - 1 do s = s + i * 0.5 / (i + 1.0) end
  return s
end
RESULT = work(N)
