"""Big integer arithmetic in loops that make one integer and drop another at every step (a product kept under a
modulus, a growing total), through the runner, at module level and inside a function, JIT off and on: every result
exact, integers that cross the small range either way, negative floor division and modulo, mixed floats, and an
integer still held by a variable, a list or a dict while the loop goes on making others."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402

PROGRAM = """M = 2 ** 127 - 1
product = 1
total = 0
held = 0
saved = []
for p in range(2, 300) {
  product = product * p % M
  total = total + p ** 5 * 12345678901234567
  if p == 150 { held = product }
  if p % 50 == 0 { saved.append(total) }
}
print(product, total, held, saved)
edge = 2 ** 46 - 1
up = edge + 1
down = up - 1
print(up, down, -edge - 1, -edge - 2, (-edge - 2) + 1, up * 0, up - up, (2 ** 64 + 5) - 2 ** 64)
for b in [2 ** 64 + 7, -(2 ** 64) - 7, 2 ** 130 + 1] {
  r = []
  for d in [3, -3, 2 ** 65, -(2 ** 65), 1, -1] { r.append(b // d); r.append(b % d) }
  print(r)
}
print(2 ** 70 + 0.5, 2 ** 70 * 1.5, 2 ** 70 / 3, 2 ** 53 + 1 == 2 ** 53 + 1.0, 2 ** 80 < 2 ** 80 + 1, -(2 ** 80) > -(2 ** 81))
x = 3
laps = []
for k in range(6) { x = x * x; laps.append(x % 1000003) }
y = x
x = x - x + 1
print(laps, y % 99991, x, y // (2 ** 200) % 1000)
"""


def expected():
    m = 2 ** 127 - 1
    product, total, held, saved = 1, 0, 0, []
    for p in range(2, 300):
        product = product * p % m
        total = total + p ** 5 * 12345678901234567
        if p == 150:
            held = product
        if p % 50 == 0:
            saved.append(total)
    lines = [f"{product} {total} {held} {saved}"]
    edge = 2 ** 46 - 1
    up = edge + 1
    lines.append(" ".join(str(v) for v in (up, up - 1, -edge - 1, -edge - 2, (-edge - 2) + 1, up * 0, up - up,
                                           (2 ** 64 + 5) - 2 ** 64)))
    for b in (2 ** 64 + 7, -(2 ** 64) - 7, 2 ** 130 + 1):
        r = []
        for d in (3, -3, 2 ** 65, -(2 ** 65), 1, -1):
            r += [b // d, b % d]
        lines.append(str(r))
    lines.append(" ".join(str(v) for v in (2 ** 70 + 0.5, 2 ** 70 * 1.5, 2 ** 70 / 3, 2 ** 53 + 1 == 2 ** 53 + 1.0,
                                           2 ** 80 < 2 ** 80 + 1, -(2 ** 80) > -(2 ** 81))))
    x, laps = 3, []
    for _ in range(6):
        x = x * x
        laps.append(x % 1000003)
    lines.append(f"{laps} {x % 99991} 1 {x // 2 ** 200 % 1000}")
    return "\n".join(lines) + "\n"


def in_function(source):
    body = "".join("  " + line + "\n" for line in source.splitlines())
    return "main = () => {\n" + body + "}\nmain()\n"


class BigIntStepTests(unittest.TestCase):
    def test_results_exact_at_module_level_and_in_a_function(self):
        want = expected()
        for form, source in (("module", PROGRAM), ("function", in_function(PROGRAM))):
            for jit in (False, True):
                with self.subTest(form=form, jit=jit):
                    self.assertEqual(run_file(source, jit=jit), (0, want, ""))


if __name__ == "__main__":
    unittest.main()
