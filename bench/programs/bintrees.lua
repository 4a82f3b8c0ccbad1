local function Node(left, right) return {left = left, right = right} end

local function make(d)
  if d == 0 then return Node(nil, nil) end
  return Node(make(d - 1), make(d - 1))
end

local function check(t)
  if t.left == nil then return 1 end
  return 1 + check(t.left) + check(t.right)
end

max_depth = 14
total = check(make(max_depth + 1))
long_lived = make(max_depth)
d = 4
while d <= max_depth do
  iters = 2 ^ (max_depth - d + 4)
  for i = 1, iters do total = total + check(make(d)) end
  d = d + 2
end
print(math.floor(total + check(long_lived)))
