SIZE = 20000


def main(n):
    words = "alpha beta gamma delta epsilon zeta eta theta".split()
    total = 0
    kept = []
    for i in range(n):
        cols = [f"{words[i % 8]:<8}", f"{i:>6}", f"{i * 0.5:>9.2f}", f"{i % 97:03d}"]
        line = " | ".join(cols)
        parts = line.split("|")
        name = parts[0].strip().upper()
        code = parts[3].strip()
        total = total + len(line) + len(name) + int(code)
        if line.startswith("eta") or name.endswith("TA"):
            total = total + 1
        if i % 2000 == 0:
            kept.append(line.replace(" ", "."))
    print(total)
    print("\n".join(kept))


main(SIZE)
