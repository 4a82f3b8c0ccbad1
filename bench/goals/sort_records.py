class Rec:
    __slots__ = ("name", "age", "score")

    def __init__(self, name="", age=0, score=0.0):
        self.name = name
        self.age = age
        self.score = score


def run(n):
    recs = []
    for i in range(n):
        recs.append(Rec(f"n{i}", (i * 7919) % 97, ((i * 104729) % 1000) / 10.0))
    by_age = sorted(recs, key=lambda r: r.age)
    by_score = sorted(recs, key=lambda r: r.score)
    print(by_age[0].name, by_age[-1].name, by_score[0].name, by_score[-1].name, len(by_age))


run(200000)
