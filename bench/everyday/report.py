SIZE = 20000


def main(n):
    regions = ["north", "south", "east", "west", "central"]
    products = ["apple", "pear", "plum", "fig", "kiwi", "lime", "date"]
    lines = []
    for i in range(n):
        lines.append(f"{regions[i % 5]},{products[(i * 3) % 7]},{(i * 37) % 100 + 1},{((i * 13) % 17) * 0.25 + 1.5:.2f}")
    text = "\n".join(lines)
    groups = {}
    for line in text.split("\n"):
        fields = line.split(",")
        key = fields[0] + "/" + fields[1]
        qty = int(fields[2])
        price = float(fields[3])
        if key not in groups:
            groups[key] = [0, 0, 0.0]
        g = groups[key]
        g[0] = g[0] + 1
        g[1] = g[1] + qty
        g[2] = g[2] + qty * price
    total = 0.0
    for key in sorted(groups):
        g = groups[key]
        total = total + g[2]
        print(f"{key:<16}{g[0]:>6}{g[1]:>9}{g[2]:>14.2f}{g[2] / g[1]:>8.3f}")
    print(f"{'total':<16}{len(lines):>6}{'':>9}{total:>14.2f}")


main(SIZE)
