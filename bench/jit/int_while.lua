local function work(n)
  local s, i = 0, 0
  while i < n do s = (s + i * 7) % 1000003; i = i + 1 end
  return s
end
RESULT = work(N)
