"""Stand-in for the package's memoization: `standalone_cached` memoizes a
function by its (hashable) arguments."""
import functools


def standalone_cached(fn):
    cache = {}

    @functools.wraps(fn)
    def wrapper(*args):
        try:
            return cache[args]
        except KeyError:
            value = cache[args] = fn(*args)
            return value
        except TypeError:  # unhashable arguments: no memo
            return fn(*args)

    return wrapper
