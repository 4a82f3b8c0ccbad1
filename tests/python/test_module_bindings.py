"""At module level, the names a match arm, an except clause or a loop's unpacking binds are the module's
variables: the code the program calls (a function, a broadcast, an ND item in each mode, a Python callback)
reads what the statement bound, during the statement and after it, as it reads what an assignment stored.
Through the runner, JIT off and on."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402

HELPER = "def call(f):\n    return f()\n"
PROGRAM = """k = 0
a = 0
n = 0
e = "none"
show = (tag) => { print(tag, k, a, n, e) }
peek = (x) => { tuple(n, e) }
helper = import("helper")
for k, a in [tuple(2, 3)] { show("for-pair") }
match tuple(6, 7) { (a, n) => { show("arm") } }
match 8 { n if n > 0 => { show("arm-guard") } }
match 9 { n if peek(0)[0] == 9 => { show("guard-sees") } }
match 4 { n if peek(0)[0] == 0 => { } _ => { show("guard-failed") } }
try { raise "boom" } except { e: Exception => { show("handler") } }
print("broadcast", [1, 2].[peek])
pragma("nd_mode", ND.MODE)
print("nd", ~>([1], (x) => { tuple(n, e) }))
print("python", helper.call(() => { tuple(n, e) }))
for i in range(2) {
  match tuple(i, i * 10) { (a, n) if n >= 0 => { show("lap") } }
  try { raise str(i) } except { e: Exception => { } }
}
match tuple(1, 2, 3) { (k, *a) => { show("star") } }
show("end")
"""
OUT = """for-pair 2 3 0 none
arm 2 6 7 none
arm-guard 2 6 8 none
guard-sees 2 6 9 none
guard-failed 2 6 9 none
handler 2 6 9 boom
broadcast [(9, 'boom'), (9, 'boom')]
nd [(9, 'boom')]
python (9, 'boom')
lap 2 0 0 boom
lap 2 1 10 0
star 1 [2, 3] 10 1
end 1 [2, 3] 10 1
"""


class ModuleBindings(unittest.TestCase):
    def test_called_code_reads_what_the_statement_bound(self):
        for mode in ("sequential", "thread", "process"):
            for jit in (False, True):
                with self.subTest(mode=mode, jit=jit):
                    got = run_file(PROGRAM.replace("MODE", mode), files={"helper.py": HELPER}, jit=jit)
                    self.assertEqual(got, (0, OUT, ""))


if __name__ == "__main__":
    unittest.main()
