"""Struct operator methods: the VM's instructions and the Python proxy follow one rule. The left operand's
method runs with (left, right); when it is missing or answers NotImplemented, the right operand's method of
the same name runs with (right, left) (the mirrored one for orderings); then the operation's own fallback."""
import re
import unittest

from ombrel import _engine as E

DEFS = """
struct L { x = 0
  op +(self, o) => { "L+" }
  op <(self, o) => { "L<" } }
struct R { x = 0
  op +(self, o) => { "R+" }
  op >(self, o) => { "R>" } }
struct N { x = 0
  op +(self, o) => { NotImplemented }
  op <(self, o) => { NotImplemented }
  op ==(self, o) => { NotImplemented } }
struct P { x = 0 }
l = L()
r = R()
n = N(1)
n1 = N(1)
n2 = N(2)
p = P(1)
p1 = P(1)
p2 = P(2)
"""
NAMES = ["l", "r", "n", "n1", "n2", "p", "p1", "p2"]

# expression -> its value, or (error kind, message pattern)
CASES = {
    "l + 1": "L+", "1 + r": "R+", "l + r": "L+", "r + l": "R+",
    # a struct on the right answers + only when a number is on the left
    "n + r": ("TypeError", r"unsupported operand type\(s\) for \+: 'N' and 'R'"), "r + n": "R+",
    "n + n": ("TypeError", r"unsupported operand type\(s\) for \+"),
    "n + 1": ("TypeError", r"unsupported operand type\(s\) for \+"),
    "1 + n": ("TypeError", r"unsupported operand type\(s\) for \+"),
    "p + p": ("TypeError", r"unsupported operand type\(s\) for \+"),
    "l < r": "L<", "n < r": "R>", "1 < r": "R>", "r > l": "R>",
    "n < 1": ("TypeError", r"'<' not supported between instances"),
    "p < p1": ("TypeError", r"'<' not supported between instances"),
    "n == n1": True, "n == n2": False, "n != n1": False, "n == 1": False,
    "p == p1": True, "p == p2": False, "p != p2": True, "p == n": False, "p == 1": False, "1 == p": False,
}


def outcome(run):
    try:
        return run()
    except Exception as error:
        kind, text = type(error).__name__, str(error).split("\n", 1)[0]
        # The pipeline carries an error of the program as "Kind: message".
        if kind == "RuntimeError" and re.match(r"^\w+Error: ", text):
            kind, text = text.split(": ", 1)
        return (kind, text)


class OneRule(unittest.TestCase):
    def check(self, got, want):
        if isinstance(want, tuple):
            self.assertIsInstance(got, tuple)
            self.assertEqual(got[0], want[0])
            self.assertRegex(got[1], want[1])
        else:
            self.assertEqual(got, want)

    def test_vm_and_proxy_table(self):
        pipeline = E.Pipeline()
        pipeline.set_global("NotImplemented", NotImplemented)
        values = dict(zip(NAMES, pipeline.execute(DEFS + "[" + ", ".join(NAMES) + "]")))
        for expr, want in CASES.items():
            with self.subTest(expr, side="vm"):
                vm = E.Pipeline()
                vm.set_global("NotImplemented", NotImplemented)
                self.check(outcome(lambda: vm.execute(DEFS + expr)), want)
            with self.subTest(expr, side="proxy"):
                self.check(outcome(lambda: eval(expr, {}, values)), want)

    def test_each_method_is_asked_once(self):
        src = """
log = []
struct N { x = 0
  op +(self, o) => { log.append("N+")
    NotImplemented }
  op <(self, o) => { log.append("N<")
    NotImplemented } }
try { N() + N() } except { e: TypeError => { log.append(str(e)) } }
try { N() < 1 } except { e: TypeError => { log.append(str(e)) } }
log
"""
        vm = E.Pipeline()
        vm.set_global("NotImplemented", NotImplemented)
        self.assertEqual(vm.execute(src), [
            "N+", "unsupported operand type(s) for +: 'N' and 'N'",
            "N<", "'<' not supported between instances of 'N' and 'int'"])

    def test_method_errors_and_operands_survive_the_retry(self):
        # The right operand's method sees both operands intact after the left one answered NotImplemented;
        # an error inside the right method is the program's, catchable where the operator stands.
        src = """
struct N { v = 0
  op <(self, o) => { NotImplemented } }
struct M { v = 0
  op >(self, o) => { if o.v == 0 { raise ValueError("zero") }
   [self.v, o.v] } }
a = N(5) < M(7)
b = 0
try { N(0) < M(1) } except { e: ValueError => { b = "caught " + str(e) } }
[a, b]
"""
        vm = E.Pipeline()
        vm.set_global("NotImplemented", NotImplemented)
        self.assertEqual(vm.execute(src), [[7, 5], "caught zero"])


if __name__ == "__main__":
    unittest.main()
