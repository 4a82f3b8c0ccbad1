"""Stand-in for the package's memoization: `standalone_cached` memoizes a
function by its (hashable) arguments."""


def standalone_cached(fn):
    cache = {}

    def wrapper(*args):
        try:
            return cache[args]
        except KeyError:
            value = cache[args] = fn(*args)
            return value
        except TypeError:  # unhashable arguments: no memo
            return fn(*args)

    # functools.wraps would cost every program start its import.
    for attr in ("__module__", "__name__", "__qualname__", "__doc__"):
        try:
            setattr(wrapper, attr, getattr(fn, attr))
        except AttributeError:
            pass
    wrapper.__wrapped__ = fn
    return wrapper
