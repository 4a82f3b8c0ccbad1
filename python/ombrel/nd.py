"""Stand-in for the package's ND execution: the empty topos, the engine's
scheduler, and the entry points of the worker processes of the Python
process pools."""

from ombrel._engine import NDScheduler  # noqa: F401  (the package's scheduler)

ND_MAX_DEPTH = 200
_DEPTH_MESSAGE = "maximum ND recursion depth exceeded"


class NDTopos:
    """The empty topos: one object for the whole process."""

    _instance = None

    @classmethod
    def instance(cls):
        if cls._instance is None:
            cls._instance = cls()
        return cls._instance

    def __repr__(self):
        return "~[]"


def _worker_init():
    """Runs once in each new pool process: a registry for the functions and
    lambdas that arrive pickled."""
    from ombrel import _engine

    _engine.set_global_registry(_engine.Registry(_engine.ContextBase()))


class _Handle:
    """The recur handle of one recursion: memo by equal argument, and at most
    ND_MAX_DEPTH nested calls."""

    __slots__ = ("fn", "memo", "depth")

    def __init__(self, fn):
        self.fn, self.memo, self.depth = fn, {}, 0

    def __call__(self, value):
        if self.depth >= ND_MAX_DEPTH:
            raise RecursionError(_DEPTH_MESSAGE)
        try:
            return self.memo[value]
        except (KeyError, TypeError):
            pass
        self.depth += 1
        try:
            result = self.fn(value, self)
        finally:
            self.depth -= 1
        try:
            self.memo[value] = result
        except TypeError:
            pass
        return result


def _worker_execute_simple(seed, fn):
    """The ND recursion of one seed in a pool process. As in the host's own
    recursion, the lambda's first recur is a declaration: each top-level call
    of it starts a handle with its own memo and depth."""
    def declaration(value):
        return fn(value, _Handle(fn))

    return fn(seed, declaration)
