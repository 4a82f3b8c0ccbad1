# A loop that raises and catches a missing key on every pass, and re-raises
# every tenth through a finally to an outer handler, at module level.
d = dict()
caught = 0
again = 0
for i in range(300000):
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
print(caught * 10 + again)
