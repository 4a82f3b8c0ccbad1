import module_attr_consts as c


def run(n):
    total = 0
    for i in range(n):
        total = total + c.K
    return total


print(run(2000000))
