local function count_words(rounds)
  local words = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"}
  local total = 0
  for r = 0, rounds - 1 do
    local line = ""
    for i = 0, 19 do line = line .. words[(r + i * i) % 7 + 1] .. " " end
    local counts = {}
    local seen = {}
    for w in string.gmatch(line, "%S+") do
      local n = counts[w] or 0
      if n == 0 then seen[#seen + 1] = w end
      counts[w] = n + 1
    end
    total = total + #seen + (counts["beta"] or 0)
  end
  return total
end
print(count_words(60000))
