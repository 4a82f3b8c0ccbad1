from enum import Enum


class Dir(Enum):
    North = 1
    East = 2
    South = 3
    West = 4


dirs = [Dir.North, Dir.East, Dir.South, Dir.West]
x = 0
y = 0
for i in range(1000000):
    match dirs[i % 4]:
        case Dir.North:
            y = y + 1
        case Dir.East:
            x = x + 1
        case Dir.South:
            y = y - 2
        case Dir.West:
            x = x - 2
    match (i % 3, i % 5):
        case (0, 0):
            x = x + 2
        case (0, k):
            y = y + k
        case (j, 0):
            x = x - j
        case _:
            y = y - 1
print(x * 1000 + y)
