"""Version information the engine reads from the package."""

__lang_id__ = "ombrel"
__version__ = "0.1.1"


def _get_build_date():
    # None rather than today's date: a date read at run time would change
    # every cache key at midnight.
    return None
