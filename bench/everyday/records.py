SIZE = 30000


class ParseError(Exception):
    pass


def parse_record(line):
    parts = line.split(";")
    if len(parts) != 3:
        raise ParseError(f"expected 3 fields, got {len(parts)}")
    name = parts[0].strip()
    if not name:
        raise ParseError("empty name")
    age = int(parts[1])
    score = float(parts[2])
    return (name, age, score)


def main(n):
    samples = ["ann;31;4.5", "bob;x;3.0", "cy;22", " ;40;1.0", "dee;27;2.25",
               "eve;35;abc", "fay;29;3.75", "gus;41;5.0", "hal;52;1.5;extra", "ivy;19;4.0"]
    ok = 0
    bad_value = 0
    bad_shape = 0
    ages = 0
    scores = 0.0
    last = ""
    for i in range(n):
        try:
            who, years, points = parse_record(samples[i % 10])
            ok = ok + 1
            ages = ages + years
            scores = scores + points
        except ParseError as e:
            bad_shape = bad_shape + 1
            last = str(e)
        except ValueError:
            bad_value = bad_value + 1
    print(ok, bad_value, bad_shape, ages, scores, last)


main(SIZE)
