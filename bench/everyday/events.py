SIZE = 60000


def main(n):
    events = [("move", 3), ("turn", "left"), ("move", -2), ("jump", 1, 2), ("turn", "right"),
              ("move", 0), ("wait", 5), ("jump", 0, 4), ("turn", "around"), ("move", 4)]
    x = 0
    y = 0
    heading = 0
    waited = 0
    ignored = 0
    for i in range(n):
        match events[i % 10]:
            case ("move", d) if d > 0:
                if heading == 0:
                    x = x + d
                elif heading == 1:
                    y = y + d
                elif heading == 2:
                    x = x - d
                else:
                    y = y - d
            case ("move", d) if d < 0:
                x = x + d
            case ("turn", "left"):
                heading = (heading + 3) % 4
            case ("turn", "right"):
                heading = (heading + 1) % 4
            case ("jump", dx, dy) if dx != 0:
                x = x + dx
                y = y + dy
            case ("wait", t):
                waited = waited + t
            case _:
                ignored = ignored + 1
    print(x, y, heading, waited, ignored)


main(SIZE)
