"""Stand-in for the package's memoization: `standalone_cached` memoizes a
function by its (hashable) arguments; struct instances are not memo keys."""


def _struct_class():
    from ombrel._engine import OmbrelStruct

    return OmbrelStruct


def standalone_cached(fn):
    cache = {}
    struct = _struct_class()

    def wrapper(*args):
        # A struct instance stays mutable: keying the memo by it would
        # freeze it, so a call with one is not memoized.
        for a in args:
            if isinstance(a, struct):
                return fn(*args)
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
