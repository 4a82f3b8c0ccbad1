SIZE = 6000


def push(h, item):
    h.append(item)
    i = len(h) - 1
    while i > 0:
        p = (i - 1) // 2
        if h[i] < h[p]:
            tmp = h[i]
            h[i] = h[p]
            h[p] = tmp
            i = p
        else:
            break


def pop(h):
    top = h[0]
    last = h.pop()
    size = len(h)
    if size > 0:
        h[0] = last
        i = 0
        while True:
            left = 2 * i + 1
            right = left + 1
            m = i
            if left < size and h[left] < h[m]:
                m = left
            if right < size and h[right] < h[m]:
                m = right
            if m == i:
                break
            tmp = h[i]
            h[i] = h[m]
            h[m] = tmp
            i = m
    return top


def main(n):
    h = []
    order = []
    checksum = 0
    for i in range(n):
        push(h, ((i * 7919) % 1000, i % 7, f"job{i}"))
        if i % 3 == 2:
            prio, kind, name = pop(h)
            checksum = checksum + prio * 3 + kind
            if len(order) < 5:
                order.append(name)
    while len(h) > 0:
        prio, kind, name = pop(h)
        checksum = (checksum * 31 + prio + kind) % 1000000007
    print(checksum, order)


main(SIZE)
