SIZE = 3000


def tokenize(src):
    toks = []
    i = 0
    n = len(src)
    while i < n:
        c = src[i]
        if c == " ":
            i = i + 1
        elif c.isdigit():
            j = i + 1
            while j < n and src[j].isdigit():
                j = j + 1
            toks.append(("num", int(src[i:j])))
            i = j
        elif c.isalpha():
            j = i + 1
            while j < n and src[j].isalnum():
                j = j + 1
            toks.append(("name", src[i:j]))
            i = j
        else:
            toks.append(("op", c))
            i = i + 1
    toks.append(("end", ""))
    return toks


def parse_atom(toks, pos, env):
    kind, text = toks[pos]
    if kind == "num":
        return text, pos + 1
    if kind == "name":
        return env[text], pos + 1
    if text == "-":
        value, pos = parse_atom(toks, pos + 1, env)
        return -value, pos
    if text == "(":
        value, pos = parse_expr(toks, pos + 1, env)
        if toks[pos][1] != ")":
            raise SyntaxError(f"expected ) at {pos}")
        return value, pos + 1
    raise SyntaxError(f"unexpected {text} at {pos}")


def parse_term(toks, pos, env):
    value, pos = parse_atom(toks, pos, env)
    while True:
        kind, text = toks[pos]
        if kind != "op":
            break
        if text == "*":
            right, pos = parse_atom(toks, pos + 1, env)
            value = value * right
        elif text == "/":
            right, pos = parse_atom(toks, pos + 1, env)
            value = value // right
        elif text == "%":
            right, pos = parse_atom(toks, pos + 1, env)
            value = value % right
        else:
            break
    return value, pos


def parse_expr(toks, pos, env):
    value, pos = parse_term(toks, pos, env)
    while True:
        kind, text = toks[pos]
        if kind != "op":
            break
        if text == "+":
            right, pos = parse_term(toks, pos + 1, env)
            value = value + right
        elif text == "-":
            right, pos = parse_term(toks, pos + 1, env)
            value = value - right
        else:
            break
    return value, pos


def main(n):
    sources = [
        "(x + 3) * (y - 2) / 4 + x * x - 7 % 3",
        "price * qty - discount * (qty / 3) + 12",
        "-(a + b) * (a - b) + a * a * a % 97",
        "((x * 31 + y) * 17 + 5) % 1009 - (y / 2)",
        "alpha + beta * gamma - (alpha - gamma) * 2 + 100 / (beta + 1)",
    ]
    total = 0
    count = 0
    for r in range(n):
        line = sources[r % 5]
        tokens = tokenize(line)
        env = {"x": r % 10, "y": r % 7 + 1, "price": 20 + r % 5, "qty": r % 13, "discount": 2,
               "a": r % 11, "b": 3, "alpha": r % 4, "beta": r % 6, "gamma": 7}
        result, used = parse_expr(tokens, 0, env)
        total = total + result
        count = count + len(tokens)
    print(total, count)
    print(tokenize(sources[0])[:6])


main(SIZE)
