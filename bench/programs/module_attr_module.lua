package.path = (arg[0]:match("(.*/)") or "./") .. "?.lua;" .. package.path
local c = require("module_attr_consts")
total = 0
for i = 0, 2000000 - 1 do total = total + c.K end
print(total)
