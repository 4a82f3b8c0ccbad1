"""Everyday code on the VM's quick paths gives what the written code gives, through the runner (status,
standard output and standard error exactly, JIT off and on): counts kept in a dict."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402


def in_function(source):
    body = "".join("  " + line + "\n" for line in source.splitlines())
    return "main = () => {\n" + body + "}\nmain()\n"


PLACES = [("module", lambda source: source), ("function", in_function)]

PROGRAMS = [
    # counts kept in a dict, at module level and inside a function: a missing key, small, large and float
    # counts, a key that is no string, a sum past the small integers
    *[(f"dict_counts_{where}", wrap("""counts = dict()
for w in "a b a c a b".split() { counts[w] = counts.get(w, 0) + 1 }
counts["big"] = 2 ** 40
counts["f"] = 1.5
counts[7] = 1
for k in ["big", "f", 7, "new", "big"] { counts[k] = counts.get(k, 10) + 1 }
print(counts)
d = dict()
for i in range(3) { d["x"] = d.get("x", -2) + 3 }
d["m"] = 2 ** 62 - 2
for i in range(3) { d["m"] = d.get("m", 0) + 1 }
print(d)
"""), 0, "{'a': 3, 'b': 2, 'c': 1, 'big': 1099511627778, 'f': 2.5, 7: 2, 'new': 11}\n"
       "{'x': 7, 'm': 4611686018427387905}\n", "") for where, wrap in PLACES],
]


class FastPaths(unittest.TestCase):
    def test_programs(self):
        for name, source, status, out, err in PROGRAMS:
            for jit in (False, True):
                with self.subTest(name, jit=jit):
                    got = run_file(source, jit=jit)
                    self.assertEqual(got[0], status, got[2])
                    self.assertEqual(got[1], out)
                    if err is not None:
                        self.assertEqual(got[2], err)


if __name__ == "__main__":
    unittest.main()
