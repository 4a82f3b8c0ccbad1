local function work(n)
  local count = 0
  local y = 0
  while y < n do
    local ci = 2.0 * y / n - 1.0
    local x = 0
    while x < n do
      local cr = 2.0 * x / n - 1.5
      local zr, zi = 0.0, 0.0
      local it = 0
      while it < 50 and zr * zr + zi * zi <= 4.0 do
        local t = zr * zr - zi * zi + cr
        zi = 2.0 * zr * zi + ci
        zr = t
        it = it + 1
      end
      if it == 50 then count = count + 1 end
      x = x + 1
    end
    y = y + 1
  end
  return count
end
RESULT = work(N)
