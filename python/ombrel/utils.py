"""Stand-in for the package's utilities: the signature of a cache key."""
import hashlib


def compute_signature(text):
    """A hex digest of the text: deterministic and safe in a file name."""
    return hashlib.blake2b(text.encode("utf-8", "surrogatepass"), digest_size=16).hexdigest()
