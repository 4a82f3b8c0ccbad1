local function down(n)
  if n == 0 then return 0 end
  return 1 + down(n - 1)
end
local rounds = 640
local total = 0
for r = 1, rounds do total = total + down(500) end
print(total)
