"""Records raised as errors and caught again and again, as a record parser
raises them: the message each carries (its first field's text), the
ancestry its handlers see (its own type's, a builtin parent's, that of a
type redefined since), and the error shown when none catches it. Events
matched against tuple patterns with str literals: short and long, one
content in two objects, and each width of character. Each program runs
through the runner, in a function and at module level, with the JIT off
and on."""
import unittest

from runner_util import run_file

TYPES = """struct Bad { reason = "" }
struct Coded { code = 0 }
struct Empty { }
struct Missing extends(KeyError) { key = "" }
struct Nul { reason = "" }
old = Bad("old")
seen = []
raise_one = (k, i) => {
  if k == 0 { raise Bad("bad " + str(i)) }
  if k == 1 { raise Coded(40 + i) }
  if k == 2 { raise Empty() }
  if k == 3 { raise Missing("k" + str(i)) }
  if k == 4 { raise Nul("a" + chr(0) + "b") }
  raise Bad(tuple(i, "x"))
}
"""

# Twice over every kind, so that each type is raised again after its first.
LOOP = """for i in range(2) {
  for k in range(6) {
    try { raise_one(k, i) } except {
      e: LookupError => { seen.append("lookup " + str(e)) }
      e: Bad => { seen.append("bad " + str(e)) }
      e: Exception => { seen.append("exc " + str(len(str(e))) + " " + str(e)) }
    }
  }
}
"""

AFTER = """for s in seen { print(s) }
struct Bad extends(ValueError) { reason = "" }
try { raise old } except { e: ValueError => { print("old as newest:", e) } }
try { raise Bad("new") } except { e: ValueError => { print("new:", e) } }
raise Coded(7)
"""

# A str field is its text up to a NUL, as before; any other field is its str.
WANT = "".join(f"bad bad {i}\nexc 2 4{i}\nexc 0 \nlookup k{i}\nexc 1 a\nbad ({i}, 'x')\n" for i in range(2)) + \
    "old as newest: old\nnew: new\n"


class RaisedRecords(unittest.TestCase):
    def test_message_and_ancestry_of_each_raise(self):
        function = "main = () => {\n" + LOOP + "}\nmain()\n"
        for form, body in (("function", function), ("module", LOOP)):
            source = TYPES + body + AFTER
            line = source.count("\n")
            for jit in (False, True):
                with self.subTest(form=form, jit=jit):
                    self.assertEqual(run_file(source, jit=jit),
                                     (1, WANT, f"main.omb: Coded: 7\n {line:3} | raise Coded(7)\n     |       ^\n"))


# Errors a callee raises and its caller catches, a frame or two up: a record's message read as a str of its own (not
# the program's), the module variable the callee stored before raising, a finally on the way, and a bare raise of a
# record caught from a callee.
LEFT_HEAD = """struct Bad { reason = "" }
struct Worse extends(Bad) { more = 1 }
msg = "a message longer than one"
n = 0
seen = []
raise_one = (k) => {
  n = n + 1
  if k == 0 { raise Bad(msg) }
  if k == 1 { raise Worse("héllo wörld " + str(n)) }
  int("x" + str(k))
}
deep = (k) => { raise_one(k) }
guarded = (k) => {
  try { raise_one(k) } finally { seen.append("finally") }
}
"""
LEFT_BODY = """for i in range(3) {
  try { deep(i) } except {
    e: Worse => { seen.append(tuple("worse", e, e is msg, e == msg, n)) }
    e: Bad => { seen.append(tuple("bad", e, e is msg, e == msg, n)) }
    e: ValueError => { seen.append(tuple("value", e, n)) }
  }
  try { guarded(i) } except { e: Exception => { seen.append(tuple("through finally", e, n)) } }
}
"""
LEFT_TAIL = """for s in seen { print(s) }
print(n)
again = () => {
  try { deep(0) } except { e: Bad => { raise } }
}
again()
"""
LEFT_OUT = """('bad', 'a message longer than one', False, True, 1)
finally
('through finally', 'a message longer than one', 2)
('worse', 'héllo wörld 3', False, False, 3)
finally
('through finally', 'héllo wörld 4', 4)
('value', "invalid literal for int() with base 10: 'x2'", 5)
finally
('through finally', "invalid literal for int() with base 10: 'x2'", 6)
6
"""


class CaughtFromCallees(unittest.TestCase):
    def test_records_and_errors_caught_from_callees(self):
        function = "main = () => {\n" + LEFT_BODY + "}\nmain()\n"
        for form, body in (("function", function), ("module", LEFT_BODY)):
            for jit in (False, True):
                with self.subTest(form=form, jit=jit):
                    self.assertEqual(run_file(LEFT_HEAD + body + LEFT_TAIL, jit=jit),
                                     (1, LEFT_OUT, "main.omb: Bad: a message longer than one\n"
                                                   "  8 |   if k == 0 { raise Bad(msg) }\n"
                                                   "    |                         ^\n"))


EVENTS = """subjects = [tuple("mo" + "ve", 1), tuple("movf", 2), tuple("", 3), tuple("a command name past sixteen letterz", 4),
  tuple("a command name past sixteen " + "letters", 5), tuple("caf" + "é", 6), tuple("cafe", 7),
  tuple("ωmega", 8), tuple("Ωmega", 9), tuple("é", 10), tuple("e", 11), tuple("mov", 12)]
out = []
for s in subjects {
  out.append(match s {
    ("move", n) => { f"move {n}" }
    ("", n) => { f"empty {n}" }
    ("a command name past sixteen letters", n) => { f"long {n}" }
    ("café", n) => { f"accent {n}" }
    ("ωmega", n) => { f"wide {n}" }
    ("é", n) => { f"one {n}" }
    (w, n) => { f"other {w} {n}" }
  })
}
print(out)
"""
EVENTS_OUT = ("['move 1', 'other movf 2', 'empty 3', 'other a command name past sixteen letterz 4', 'long 5', "
              "'accent 6', 'other cafe 7', 'wide 8', 'other Ωmega 9', 'one 10', 'other e 11', 'other mov 12']\n")


class MatchedEvents(unittest.TestCase):
    def test_str_literals_of_tuple_patterns(self):
        function = "main = () => {\n" + EVENTS + "}\nmain()\n"
        for form, source in (("function", function), ("module", EVENTS)):
            for jit in (False, True):
                with self.subTest(form=form, jit=jit):
                    self.assertEqual(run_file(source, jit=jit), (0, EVENTS_OUT, ""))


if __name__ == "__main__":
    unittest.main()
