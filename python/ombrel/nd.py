"""Stand-in for the package's ND execution: the empty topos and a scheduler
that runs ND recursion in order on the calling thread."""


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


class NDScheduler:
    def __init__(self, workers, mode, memoize):
        if not isinstance(workers, int) or not isinstance(mode, str) or not isinstance(memoize, bool):
            raise TypeError("NDScheduler(workers: int, mode: str, memoize: bool)")
        self.workers, self.mode, self.memoize = workers, mode, memoize

    def _run(self, seed, nd_lambda):
        memo = {} if self.memoize else None

        def recur(value):
            if memo is not None:
                try:
                    return memo[value]
                except (KeyError, TypeError):
                    pass
            result = nd_lambda(value, recur)
            if memo is not None:
                try:
                    memo[value] = result
                except TypeError:
                    pass
            return result

        return recur(seed)

    def execute_sync(self, seed, nd_lambda):
        return self._run(seed, nd_lambda)

    def execute_thread(self, seed, nd_lambda):
        return self._run(seed, nd_lambda)

    def execute_process(self, seed, nd_lambda):
        return self._run(seed, nd_lambda)
