package.path = (arg[0]:match("(.*/)") or "./") .. "?.lua;" .. package.path
local c = require("module_attr_consts")
local function run(n)
    local total = 0
    for i = 0, n - 1 do total = total + c.K end
    return total
end
print(run(2000000))
