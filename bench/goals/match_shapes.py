from enum import Enum


class Color(Enum):
    Red = 1
    Green = 2
    Blue = 3


class Circle:
    __slots__ = ("r", "color")
    __match_args__ = ("r",)

    def __init__(self, r=0, color=Color.Red):
        self.r = r
        self.color = color


class Rect:
    __slots__ = ("w", "h", "color")

    def __init__(self, w=0, h=0, color=Color.Red):
        self.w = w
        self.h = h
        self.color = color


class Dot:
    __slots__ = ("color",)

    def __init__(self, color=Color.Red):
        self.color = color


def tally(n):
    shapes = [Circle(2, Color.Red), Rect(2, 3, Color.Green), Dot(Color.Blue), Rect(1, 5, Color.Blue),
              Circle(1, Color.Green)]
    area = 0
    reds = 0
    greens = 0
    blues = 0
    for i in range(n):
        s = shapes[i % 5]
        match s:
            case Circle(r=r):
                area = area + 3 * r * r
            case Rect(w=w, h=h):
                area = area + w * h
            case _:
                area = area + 1
        match s.color:
            case Color.Red:
                reds = reds + 1
            case Color.Green:
                greens = greens + 1
            case Color.Blue:
                blues = blues + 1
    print(area, reds, greens, blues)


tally(1000000)
