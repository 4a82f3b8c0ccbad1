count = 0
y = 0
while y < N do
  ci = 2.0 * y / N - 1.0
  x = 0
  while x < N do
    cr = 2.0 * x / N - 1.5
    zr, zi = 0.0, 0.0
    it = 0
    while it < 50 and zr * zr + zi * zi <= 4.0 do
      t = zr * zr - zi * zi + cr
      zi = 2.0 * zr * zi + ci
      zr = t
      it = it + 1
    end
    if it == 50 then count = count + 1 end
    x = x + 1
  end
  y = y + 1
end
RESULT = count
