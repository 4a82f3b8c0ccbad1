"""Version information the engine reads from the package."""
import datetime

__lang_id__ = "ombrel"
__version__ = "0.1.1"


def _get_build_date():
    return datetime.date.today().isoformat()
