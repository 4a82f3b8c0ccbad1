-- A loop that raises and catches a missing key on every pass, and re-raises
-- every tenth through a cleanup to an outer handler.
local function get(d, k)
  local v = d[k]
  if v == nil then error("KeyError") end
  return v
end

local function count(n)
  local d = {}
  local caught, again = 0, 0
  for i = 0, n - 1 do
    if not pcall(get, d, "k") then caught = caught + 1 end
    if i % 10 == 0 then
      local ok = pcall(function()
        local ok2, err = pcall(get, d, "k")
        again = again + 1
        if not ok2 then error(err, 0) end
      end)
      if not ok then caught = caught + 1 end
    end
  end
  return caught * 10 + again
end
print(count(300000))
