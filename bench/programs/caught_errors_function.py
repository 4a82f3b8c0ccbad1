# A loop that raises and catches a missing key on every pass, and re-raises
# every tenth through a finally to an outer handler.
def count(n):
    d = dict()
    caught = 0
    again = 0
    for i in range(n):
        try:
            d["k"]
        except KeyError as e:
            caught = caught + 1
        if i % 10 == 0:
            try:
                try:
                    d["k"]
                finally:
                    again = again + 1
            except KeyError as e:
                caught = caught + 1
    return caught * 10 + again


print(count(300000))
