North, East, South, West = 1, 2, 3, 4

dirs = {North, East, South, West}
x, y = 0, 0
for i = 0, 1000000 - 1 do
  d = dirs[i % 4 + 1]
  if d == North then y = y + 1
  elseif d == East then x = x + 1
  elseif d == South then y = y - 2
  elseif d == West then x = x - 2 end
  a, b = i % 3, i % 5
  if a == 0 and b == 0 then x = x + 2
  elseif a == 0 then y = y + b
  elseif b == 0 then x = x - a
  else y = y - 1 end
end
print(x * 1000 + y)
