SIZE = 4000


def bfs(graph, start):
    dist = {start: 0}
    queue = [start]
    head = 0
    while head < len(queue):
        node = queue[head]
        head = head + 1
        d = dist[node] + 1
        for nxt in graph[node]:
            if nxt not in dist:
                dist[nxt] = d
                queue.append(nxt)
    return dist


def main(n):
    graph = {}
    for i in range(n):
        graph[f"n{i}"] = [f"n{(i * 7 + 1) % n}", f"n{(i * 13 + 5) % n}", f"n{(i + 1) % n}"]
    total = 0
    far = 0
    reached = 0
    for s in range(0, n, n // 8):
        found = bfs(graph, f"n{s}")
        reached = reached + len(found)
        total = total + sum(found.values())
        far = max(far, max(found.values()))
    print(reached, total, far)


main(SIZE)
