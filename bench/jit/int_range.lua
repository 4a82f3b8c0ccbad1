local function work(n)
  local s = 0
  for i = 0, n - 1 do s = (s + i * 7) % 1000003 end
  return s
end
RESULT = work(N)
