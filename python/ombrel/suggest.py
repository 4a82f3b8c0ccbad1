"""Stand-in for the package's suggestions of similar names."""
import difflib


def suggest_name(name, candidates, n=1, cutoff=0.6):
    """The candidates most like `name`, best first; names starting with "_" are skipped."""
    visible = [c for c in dict.fromkeys(candidates) if isinstance(c, str) and not c.startswith("_")]
    return difflib.get_close_matches(name, visible, n=n, cutoff=cutoff)
