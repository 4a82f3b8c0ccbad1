-- Lua's strings do not grow in place: its idiom is a buffer of parts.
local function build(n)
  local parts = {}
  for i = 0, n - 1 do parts[#parts + 1] = tostring(i % 10) end
  return table.concat(parts)
end
print(#build(800000))
