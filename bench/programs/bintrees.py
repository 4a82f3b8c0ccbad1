class Node:
    def __init__(self, left=None, right=None):
        self.left = left
        self.right = right


def make(d):
    if d == 0:
        return Node(None, None)
    return Node(make(d - 1), make(d - 1))


def check(t):
    if t.left is None:
        return 1
    return 1 + check(t.left) + check(t.right)


max_depth = 14
total = check(make(max_depth + 1))
long_lived = make(max_depth)
d = 4
while d <= max_depth:
    iters = 2 ** (max_depth - d + 4)
    for i in range(iters):
        total = total + check(make(d))
    d = d + 2
print(total + check(long_lived))
