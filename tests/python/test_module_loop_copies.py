"""A module-level loop that calls nothing keeps its variables in the frame's locals and copies them into the
module only when something else may read it. Whatever reads the module mid-lap (an operator method, a Python
callback driving the loop, an error leaving it, the debugger) sees the values the loop has stored so far; a
write from such code stands; and the loop's exits leave the module as the loop left its variables. Each
program runs as a script, JIT off and on, and must print exactly what it says."""
import unittest
from concurrent.futures import ThreadPoolExecutor

from runner_util import run_file
from test_debugger import run_console

ADDER = """
struct V {
  x = 0
  op +(self, o) => { SEEN; self }
}
a = V(1)
"""

# name: (source, status, stdout, stderr)
PROGRAMS = {
    "operator method reads": (ADDER.replace("SEEN", 'print("sees", g, i)') + """
g = 0
i = 0
while i < 3 {
  g = i * 10
  c = a + a
  i = i + 1
}
print(g, i)
""", 0, "sees 0 0\nsees 10 1\nsees 20 2\n20 3\n", ""),
    "operator method rebinds": (ADDER.replace("SEEN", "hits = hits + 1") + """
hits = 0
for k in range(3) {
  hits = hits + 10
  c = a + a
  hits = hits + 100
}
print(hits)
""", 0, "333\n", ""),
    "python callback drives the loop": ("""
k = 0
f = (x) => { x + k }
total = 0
for v in map(f, [1, 2, 3]) {
  k = k + 100
  total = total + v
}
print(total, k)
""", 0, "306 300\n", ""),
    "nested loops": ("""
struct P {
  v = 0
  op *(self, o) => { print("row", row, "col", col, "acc", acc); self }
}
p = P(0)
acc = 0
row = 0
while row < 2 {
  col = 0
  while col < 2 {
    acc = acc + row * 10 + col
    col = col + 1
  }
  q = p * p
  row = row + 1
}
print(acc, row)
""", 0, "row 0 col 2 acc 1\nrow 1 col 2 acc 22\n22 2\n", ""),
    "break and continue": ("""
n = 0
i = 0
while True {
  i = i + 1
  if i % 2 == 0 { continue }
  n = n + i
  if i > 8 { break }
}
s = 0
for j in [0, 1, 2, 3, 4, 5, 6, 7] {
  if j == 3 { continue }
  s = s + j
  if j == 6 { break }
}
print(n, i, s)
""", 0, "25 9 18\n", ""),
    "error caught around the loop": ("""
x = 0
try {
  while True {
    x = x + 1
    if x == 5 { y = 1 / 0 }
  }
} except {
  e: ZeroDivisionError => { print("caught", x, e) }
}
print(x)
""", 0, "caught 5 division by zero\n5\n", ""),
    "error leaves the loop": (ADDER.replace("SEEN", 'print("total", total)') + """
total = 0
i = 0
while i < 10 {
  total = total + i
  d = a + a
  if i == 2 { z = total / 0 }
  i = i + 1
}
""", 1, "total 0\ntotal 1\ntotal 3\n",
        "main.omb: ZeroDivisionError: division by zero\n"
        "  13 |   if i == 2 { z = total / 0 }\n"
        "     |                   ^\n"),
    "a name the loop bound first is gone after it": ("""
i = 0
while i < 2 {
  inner = i * 3
  i = i + 1
}
print(i)
print(inner)
""", 1, "2\n",
        "main.omb: NameError: name 'inner' is not defined\n"
        "  8 | print(inner)\n"
        "    |       ^\n"),
}


class ModuleLoopCopies(unittest.TestCase):
    def test_programs(self):
        rows = [(name, jit, *row) for name, row in PROGRAMS.items() for jit in (False, True)]
        with ThreadPoolExecutor(3) as pool:
            got = list(pool.map(lambda row: run_file(row[2], jit=row[1]), rows))
        for (name, jit, _, status, stdout, stderr), outcome in zip(rows, got):
            with self.subTest(name, jit=jit):
                self.assertEqual(outcome, (status, stdout, stderr))

    def test_debugger_stop_in_the_loop(self):
        source = ADDER.replace("SEEN", "self") + "g = 0\ni = 0\nwhile i < 2 {\n  g = g + 5\n  c = a + a\n  i = i + 1\n}\n"
        line = source.splitlines().index("  c = a + a") + 1
        status, transcript, stdout = run_console(source, [line], "p g\nc\n" * 2)
        self.assertEqual(status, 0)
        shown = [text.split(" >   = ", 1)[1] for text in transcript.splitlines() if " >   = " in text]
        self.assertEqual(shown, ["5", "10"])


if __name__ == "__main__":
    unittest.main()
