-- Parses tokens of which a third are not numbers, catching each failure, at
-- the chunk's level.
local function parse(t)
  local v = tonumber(t)
  if v == nil then error("invalid literal") end
  return v
end

tokens = {}
for i = 0, 29 do
  if i % 3 == 2 then tokens[#tokens + 1] = "n" .. i else tokens[#tokens + 1] = tostring(i) end
end
total, bad = 0, 0
for r = 0, 10000 - 1 do
  for _, t in ipairs(tokens) do
    local ok, v = pcall(parse, t)
    if ok then total = total + v else bad = bad + 1 end
  end
end
print(string.format("%d %d", total, bad))
