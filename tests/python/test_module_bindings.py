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

# Guarded arms over tuples in a loop: the guard's bindings, the arm's, a name only an arm's body binds (gone
# after it) and a variable an arm rebinds (kept), the same at module level and inside a function.
GUARDS = """dy = "kept"
events = [tuple("move", 3), tuple("move", -2), tuple("turn", "left"), tuple("jump", 0, 4), tuple("jump", 1, 2), 5]
x = 0
log = []
for ev in events {
  match ev {
    ("move", d) if d > 0 => { x = x + d }
    ("move", d) => {
      x = x - d
      back = d
    }
    ("jump", dx, dy) if dx != 0 and dy > dx => { x = x + dx * dy }
    ("jump", dx, dy) => { log.append(tuple(dx, dy)) }
    ("turn", way) if way == "right" => { log.append(way) }
    _ => { log.append(ev) }
  }
  log.append(x)
}
print(x, dy, log)
print(back)
"""
GUARDS_OUT = "7 2 [3, 5, ('turn', 'left'), 5, (0, 4), 5, 7, 5, 7]\n"


class ModuleBindings(unittest.TestCase):
    def test_guarded_arms_in_a_loop(self):
        in_function = "main = () => {\n" + "".join("  " + line + "\n" for line in GUARDS.splitlines()) + "}\nmain()\n"
        for form, source, line in (("module", GUARDS, 20), ("function", in_function, 21)):
            for jit in (False, True):
                with self.subTest(form=form, jit=jit):
                    status, out, err = run_file(source, jit=jit)
                    self.assertEqual((status, out), (1, GUARDS_OUT))
                    self.assertTrue(err.startswith("main.omb: NameError: name 'back' is not defined"), err)
                    self.assertIn(f"{line} |", err)

    def test_called_code_reads_what_the_statement_bound(self):
        for mode in ("sequential", "thread", "process"):
            for jit in (False, True):
                with self.subTest(mode=mode, jit=jit):
                    got = run_file(PROGRAM.replace("MODE", mode), files={"helper.py": HELPER}, jit=jit)
                    self.assertEqual(got, (0, OUT, ""))


if __name__ == "__main__":
    unittest.main()
