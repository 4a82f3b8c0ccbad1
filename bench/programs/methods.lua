local Counter = {}
Counter.__index = Counter
function Counter.new(n) return setmetatable({n = n}, Counter) end
function Counter:add(k) self.n = self.n + k end

c = Counter.new(0)
for i = 0, 3000000 - 1 do c:add(i % 10) end
print(c.n)
