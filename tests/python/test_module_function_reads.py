"""A function that calls another module-level function (a parser's `parse_term` calling `parse_atom`) or
builds a module-level struct reads the binding as it stands at each call, through the runner (status,
standard output and standard error exactly), at module level and inside a function, JIT off and on: a
binding replaced between calls, the module grown by many new variables after the first read, and a
binding made inside a loop's body."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402

MANY = "\n".join(f"v{i} = {i}" for i in range(60))
PROGRAM = f"""struct P {{ x = 0 }}
pick = (n) => {{ "first " + str(n) }}
use = (n) => {{ pick(n) }}
mk = (n) => {{ P(n).x }}
out = []
for i in range(3) {{
  out.append(use(i))
  if i == 1 {{ pick = (n) => {{ "second " + str(n) }} }}
}}
print(out, mk(4))
{MANY}
print(use(7), mk(5), v59)
reader = () => {{ later() }}
for k in range(2) {{
  later = () => {{ "inside " + str(k) }}
  print(reader())
}}
print(reader())
"""
# What the build before the reads kept their entry printed.
OUT = "['first 0', 'first 1', 'second 2'] 4\nsecond 7 5 59\ninside 0\ninside 1\ninside 1\n"


def in_function(source):
    body = "".join("  " + line + "\n" for line in source.splitlines())
    return "main = () => {\n" + body + "}\nmain()\n"


class ModuleFunctionReads(unittest.TestCase):
    def test_reads_follow_the_binding(self):
        for form, make in (("module", lambda s: s), ("function", in_function)):
            for jit in (False, True):
                with self.subTest(form=form, jit=jit):
                    self.assertEqual(run_file(make(PROGRAM), jit=jit), (0, OUT, ""))

    def test_a_missing_function_keeps_its_report(self):
        source = "use = () => { gone() }\nprint(use())\n"
        for jit in (False, True):
            with self.subTest(jit=jit):
                self.assertEqual(run_file(source, jit=jit), (1, "", MISSING))


MISSING = "main.omb: NameError: name 'gone' is not defined\n  1 | use = () => { gone() }\n    |               ^\n"

if __name__ == "__main__":
    unittest.main()
