"""Stand-in for the package's `ombrel.nd`: the empty-topos marker."""


class NDTopos:
    """The topos of ND work; `instance()` is the one empty marker."""

    _instance = None

    @classmethod
    def instance(cls):
        if cls._instance is None:
            cls._instance = cls()
        return cls._instance

    def __repr__(self):
        return "NDTopos()"
