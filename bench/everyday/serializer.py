SIZE = 1500


def to_json(v, out):
    if v is None:
        out.append("null")
    elif isinstance(v, bool):
        out.append("true" if v else "false")
    elif isinstance(v, (int, float)):
        out.append(str(v))
    elif isinstance(v, str):
        out.append("\"" + v.replace("\"", "\\\"") + "\"")
    elif isinstance(v, list):
        out.append("[")
        first = True
        for item in v:
            if not first:
                out.append(",")
            first = False
            to_json(item, out)
        out.append("]")
    elif isinstance(v, dict):
        out.append("{")
        first = True
        for k, item in v.items():
            if not first:
                out.append(",")
            first = False
            out.append("\"" + k + "\":")
            to_json(item, out)
        out.append("}")
    else:
        raise TypeError(f"cannot serialize {v}")


def main(n):
    tags = ["red", "green", "blue", "say \"hi\"", "plain"]
    records = []
    for i in range(n):
        records.append({
            "id": i,
            "name": f"item{i}",
            "tags": [tags[i % 5], tags[(i * 3) % 5]],
            "score": (i % 100) / 8,
            "active": i % 3 == 0,
            "parent": None if i % 4 == 0 else i // 4,
            "dims": {"w": i % 7, "h": (i * 5) % 11, "ratio": (i % 7) / 4},
        })
    total = 0
    text = ""
    for round in range(4):
        parts = []
        to_json(records, parts)
        text = "".join(parts)
        total = total + len(text)
    print(total, len(records))
    print(text[:200])


main(SIZE)
