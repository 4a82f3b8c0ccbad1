"""A module-level loop keeps its variables in the frame's locals and copies them into the module only when
something else may read it. Whatever reads the module mid-lap (a called function or method, an operator method,
a Python callback, an importer, an error leaving the loop, the debugger, a Python object's finaliser that a drop
sets off mid-instruction) sees the values the loop has stored so
far; a write from such code stands and the loop reads it back; and the loop's exits leave the module as the
loop left its variables. Each program runs as a script, JIT off and on, and must print exactly what it says."""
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

# Loops that call something: the copies are written as each call begins, and what the callee rebinds is
# read back. name: (source, files, status, stdout, stderr)
CALLING = {
    "a called function reads and rebinds": ("""
g = 0
seen = 0
f = () => { seen = seen + g; g = g + 1000 }
i = 0
while i < 4 {
  g = g + 1
  f()
  g = g + 10
  i = i + 1
}
print(g, seen, i)
""", None, 0, '4044 6070 4\n',
        ''),
    "a method reads and writes through its receiver": ("""
struct C {
  n = 0
  look(self) => { print("look", g, self.n); self.n = self.n + g }
}
c = C(0)
g = 0
for i in range(3) {
  g = i * 7
  c.look()
  g = g + 1
}
print(g, c.n)
""", None, 0, 'look 0 0\nlook 7 0\nlook 14 7\n15 21\n',
        ''),
    "operator methods and hash reached through builtins": ("""
struct K {
  v = 0
  op_hash(self) => { print("hash sees", g); self.v }
  op_eq(self, o) => { print("eq sees", g); self.v == o.v }
  op_lt(self, o) => { print("lt sees", g); self.v < o.v }
}
a = K(1)
b = K(2)
g = 0
h = 0
e = 0
for i in range(2) {
  g = i + 100
  h = hash(a)
  m = max([a, b])
  s = sorted([b, a])
  d = {a: 1}
  e = d.get(a, 0)
  g = g + 1
}
print(g, h, e)
""", None, 0, 'hash sees 100\nlt sees 100\nlt sees 100\nhash sees 100\nhash sees 100\neq sees 100\nhash sees 101\nlt sees 101\nlt sees 101\nhash sees 101\nhash sees 101\neq sees 101\n102 1 1\n',
        ''),
    "Python callbacks: a sort key and a map": ("""
k = 0
xs = [3, 1, 2]
out = []
ys = 0
key = (x) => { print("key sees", k); x + k }
add = (x) => { x + k }
for r in range(3) {
  k = r * 10
  ys = sorted(xs, key=key)
  for v in map(add, xs) { out.append(v) }
  k = k + 1
}
print(out, k, ys)
""", None, 0, 'key sees 0\nkey sees 0\nkey sees 0\nkey sees 10\nkey sees 10\nkey sees 10\nkey sees 20\nkey sees 20\nkey sees 20\n[3, 1, 2, 13, 11, 12, 23, 21, 22] 21 [1, 2, 3]\n',
        ''),
    "an importer reads the module's loop variable": ("""
m = import("import_mod")
print("out", m.g)
""", {'import_mod.omb': '\ng = 0\nf = () => { g }\nfor i in range(3) {\n  g = g + 5\n  print("in", f())\n}\n'}, 0, 'in 5\nin 10\nin 15\nout 15\n',
        ''),
    "an error in a callee caught in the loop": ("""
g = 0
f = (n) => { g = g + 100; if n % 2 == 1 { x = g / 0 }; g = g + 1 }
for i in range(4) {
  g = g + 1
  try { f(i) } except { e: ZeroDivisionError => { print("caught", i, g) } }
  g = g + 10
  print("lap", g)
}
print(g)
""", None, 0, 'lap 112\ncaught 1 213\nlap 223\nlap 335\ncaught 3 436\nlap 446\n446\n',
        ''),
    "an error in a callee ends the run": ("""
g = 0
f = (n) => { g = g + 100; if n == 2 { x = g / 0 } }
for i in range(5) {
  g = g + 1
  print("lap", i, g)
  f(i)
}
""", None, 1, 'lap 0 1\nlap 1 102\nlap 2 203\n',
        'main.omb: ZeroDivisionError: division by zero\n  3 | f = (n) => { g = g + 100; if n == 2 { x = g / 0 } }\n    |                                           ^\n'),
    "break and continue around calls": ("""
n = 0
t = 0
f = (x) => { t = t + x; t }
i = 0
while True {
  i = i + 1
  n = n + f(i)
  if i % 2 == 0 { continue }
  if i > 6 { break }
  n = n + 1
}
print(n, t, i)
s = 0
for j in [1, 2, 3, 4, 5] {
  s = s + j
  if j == 2 { continue }
  if f(s) > 100 { break }
}
print(s, t)
""", None, 0, '87 28 7\n15 60\n',
        ''),
    "nested loops call": ("""
acc = 0
row = 0
show = () => { print("row", row, "col", col, "acc", acc) }
while row < 2 {
  col = 0
  while col < 2 {
    acc = acc + row * 10 + col
    col = col + 1
    show()
  }
  row = row + 1
  show()
}
print(acc, row)
""", None, 0, 'row 0 col 1 acc 0\nrow 0 col 2 acc 1\nrow 1 col 2 acc 1\nrow 1 col 1 acc 11\nrow 1 col 2 acc 22\nrow 2 col 2 acc 22\n22 2\n',
        ''),
    "a name the loop bound first is gone after it": ("""
f = (x) => { x + 1 }
i = 0
while i < 2 {
  inner = f(i)
  i = i + 1
}
print(i)
print(inner)
""", None, 1, '2\n',
        "main.omb: NameError: name 'inner' is not defined\n  9 | print(inner)\n    |       ^\n"),
    "the callee rebound in the loop": ("""
a = () => { "a" }
b = () => { "b" }
f = a
for i in range(4) {
  print(f())
  f = if i % 2 == 0 { b } else { a }
}
print(f())
""", None, 0, 'a\nb\na\nb\na\n',
        ''),
    "a hot loop calls a reader": ("""
k = 0
add = (x) => { x + k }
t = 0
i = 0
while i < 30000 {
  k = i % 7
  t = t + add(i)
  i = i + 1
}
print(t, k)
sq = (x) => { x * x }
u = 0
for j in range(30000) { u = u + sq(j) + k }
print(u)
""", None, 0, '450074995 4\n8999550125000\n',
        ''),
    "an init method reads": ("""
struct P {
  x = 0
  init(self) => { self.x = g }
}
g = 0
ps = []
for i in range(3) {
  g = i + 40
  ps.append(P(0))
}
print(ps[0].x, ps[2].x, g)
""", None, 0, '40 42 42\n',
        ''),
    "a list append, and a dict method whose key's method reads": ("""
struct Q {
  v = 0
  op_eq(self, o) => { print("eq", g); self.v == o.v }
  op_hash(self) => { 1 }
}
xs = []
q = Q(1)
d = {Q(0): 0}
g = 0
for i in range(3) {
  g = i
  xs.append(g)
  d.get(q, 0)
  g = g + 10
}
print(xs, len(d), g)
""", None, 0, 'eq 0\neq 1\neq 2\n[0, 1, 2] 1 12\n',
        ''),
    "a builtin's argument from a call that rebinds": ("""
n = 0
count = (x) => { n = n + x; n }
for i in range(4) {
  n = n * 2
  print(str(count(i)), n)
}
print(n)
""", None, 0, '0 0\n1 1\n4 4\n11 11\n11\n',
        ''),
    "a range loop's variable rebound in its body": ("""
out = []
for i in range(4) {
  out.append(i)
  if i == 1 { i = "text" }
  if i == 2 { i = 2 ** 70 }
  if i == 3 { i = 1.5 }
  out.append(i)
}
print(out)
f = () => {
  got = []
  for j in range(3) { got.append(j); j = [j] ; got.append(j) }
  for k in range(10, 0, -3) { got.append(k) }
  got
}
print(f())
i = "before"
for i in range(2) { print(i) }
print(i)
""", None, 0, "[0, 0, 1, 'text', 2, 1180591620717411303424, 3, 1.5]\n[0, [0], 1, [1], 2, [2], 10, 7, 4, 1]\n0\n1\nbefore\n",
        ''),
}


# Module-level blocks take their names out of the module as they end, whatever bound them during the
# block. name: (source, status, stdout, stderr)
BLOCKS = {
    "a callee binds a name of the loop's block": ("""
f = () => { tmp = tmp + 5 }
look = () => { tmp }
for i in range(2) {
  tmp = i
  f()
  print("in", tmp, look())
}
print(look())
""", 1, 'in 5 5\nin 6 6\n',
        "main.omb: NameError: name 'tmp' is not defined\n  3 | look = () => { tmp }\n    |                ^\n"),
    "a callee binds a name of an inner block": ("""
set_x = () => { x = 42 }
look = () => { x }
for r in range(3) {
  for c in range(2) {
    x = r * c
    if r == 1 and c == 1 { set_x() }
  }
  print("row", r)
}
print(look())
""", 1, 'row 0\nrow 1\nrow 2\n',
        "main.omb: NameError: name 'x' is not defined\n  3 | look = () => { x }\n    |                ^\n"),
    "the names of blocks run many times leave with them": ("""
struct B { x = 0.0
 v = 0.0 }
bs = [B(1.0, 0.5), B(2.0, -0.5), B(3.0, 0.25)]
n = len(bs)
look = () => { dx }
for s in range(3) {
  for i in range(n) {
    a = bs[i]
    for j in range(i + 1, n) {
      b = bs[j]
      dx = a.x - b.x
      a.v = a.v - dx
      b.v = b.v + dx
      if s == 1 and j == 2 { print("dx", look()) }
    }
  }
  for b in bs { b.x = b.x + b.v }
}
print(bs[0].x, bs[1].x, bs[2].x)
print(look())
""", 1, 'dx 4.25\ndx 1.25\n1.25 2.25 3.25\n',
        "main.omb: NameError: name 'dx' is not defined\n  6 | look = () => { dx }\n    |                ^\n"),
}


# An ND map in a callee reads the variable the loop set, in each mode.
ND_MAP_IN_A_CALLEE = """
pragma("nd_mode", ND.{mode})
g = 0
work = () => {{ ~>([1, 2], (x) => {{ x + g }}) }}
for i in range(3) {{
  g = i * 100
  print(work())
}}
print(g)
"""
# Operations that run none of the program's code (exact dicts, lists and strings under plain keys, formats,
# builtins of numbers) leave the copies waiting: what reads the module next still sees the loop's values.
CALLING.update({
    "plain operations between the readers": ("""struct E {
  v = 0
  op ==(self, o) => { print("eq sees", g); self.v == o.v }
  op_hash(self) => { print("hash sees", g); self.v }
}
look = () => { print("look sees", g, total) }
d = dict()
xs = [0, 0, 0]
es = [E(7)]
total = 0
g = 0
for k in range(3) {
  g = k * 10
  d[str(k)] = g
  xs[k] = d[str(k)] + 1
  total = total + xs[k] + len(f"{g:>4}|{k}".strip())
  if "1" in d { total = total + 1 }
  words = "a b c".split(" ")
  line = "-".join(words)
  total = total + int(str(g)) + abs(-k) + max(k, 1)
  look()
  g = g + 1
  if E(7) in es { total = total + 100 }
  g = g + 1
  found = d.get(E(k), 0)
  print(sorted([2, 1], key=(x) => { print("key sees", g, total); x }), found, line)
}
print(g, total, xs)
""", None, 0,
        "look sees 0 5\neq sees 1\nhash sees 2\nkey sees 2 105\nkey sees 2 105\n[1, 2] 0 a-b-c\n"
        "look sees 10 133\neq sees 11\nhash sees 12\nkey sees 12 233\nkey sees 12 233\n[1, 2] 0 a-b-c\n"
        "look sees 20 283\neq sees 21\nhash sees 22\nkey sees 22 383\nkey sees 22 383\n[1, 2] 0 a-b-c\n"
        "22 383 [1, 11, 21]\n", ""),
    "a plain operation failing leaves the loop": ("""d = {"a": 1}
total = 0
try {
  for k in range(5) {
    total = total + k
    n = d[if k == 3 { "b" } else { "a" }]
  }
} except {
  e: KeyError => { print("caught", e, total) }
}
show = () => { total }
print(show())
""", None, 0, "caught 'b' 6\n6\n", ""),
    # Matches on tuples of scalars and arithmetic of big integers and strings wait too; a subject holding an
    # instance whose `==` reads the module, or an operand with an operator method, writes them first.
    "matches and arithmetic of scalars between the readers": ("""struct E {
  v = 0
  op ==(self, o) => { print("eq sees", g); False }
  op +(self, o) => { print("add sees", g); self }
}
look = () => { print("look sees", g, big % 1000, w) }
big = 2 ** 80
w = ""
g = 0
for k in range(2) {
  g = k * 10
  big = big * 3 + g
  w = w + str(k)
  match tuple("move", k) {
    ("move", 0) => { g = g + 1 }
    ("move", d) if d > 0 => { g = g + d * 2 }
    _ => { g = -1 }
  }
  look()
  g = g + 1
  match tuple(E(1), k) {
    ("x", _) => { g = -1 }
    _ => { g = g + 1 }
  }
  g = g + 1
  e = E(2) + k
  look()
}
print(g, big % 1000, w)
""", None, 0,
        "look sees 1 528 0\neq sees 2\nadd sees 4\nlook sees 4 528 0\n"
        "look sees 12 594 01\neq sees 13\nadd sees 15\nlook sees 15 594 01\n15 594 01\n", ""),
    # A callee that names no variable (a method here) is entered with the copies waiting: whatever it runs that
    # may read the module (a function held in a field, an operator method, a Python method, an error it raises)
    # sees the loop's values, and a write made there stands.
    "callees that name no variable": ("""struct P {
  v = 0
  f = None
  op +(self, o) => { print("add sees", g); self }
  bump(self, k) => {
    if k > 5 { self.v = self.v + k }
    self.v
  }
  call(self, x) => { self.f(x) }
  add(self, o) => { self + o }
  upper(self, s) => { s.upper() }
  fails(self, d) => { d["missing"] }
}
reader = (x) => { print("reader sees", g, x); g = g + 1000; x }
p = P(0, reader)
d = dict()
g = 0
for k in range(2) {
  q = p
  g = k * 10
  q.bump(g)
  g = g + 1
  q.call(k)
  g = g + 1
  q.add(q)
  g = g + 1
  print(q.upper(str(g)))
  g = g + 1
}
try {
  for k in range(3) {
    q = p
    dd = d
    g = g + 1
    q.fails(dd)
  }
} except { KeyError => { print("caught sees", g) } }
print(g, p.v)
""", None, 0,
        "reader sees 1 0\nadd sees 1002\n1003\nreader sees 11 1\nadd sees 1012\n1013\ncaught sees 1015\n1015 10\n",
        ""),
})
# Methods called on a loop's locals: those of exact strings, lists and dicts over plain arguments leave the
# copies waiting; a struct's method, a Python object's method calling back, a str method given a struct and a
# list's sort calling a key write them first.
CALLING.update({
    "methods of the loop's locals between the readers": ("""helper = import("helper")
struct S {
  n = 0
  peek(self) => { print("method sees", g, line) }
}
reader = (x) => { print("callback sees", g, line, x); x }
box = helper.Box(reader)
s = S(0)
g = 0
line = ""
parts = []
keyed = (x) => { print("key sees", g); x }
for k in range(2) {
  g = k * 10
  line = "a,b," + str(k)
  parts = line.split(",")
  up = line.upper()
  if line.startswith("a") and line.endswith(str(k)) { g = g + 1 }
  s.peek()
  g = g + 1
  box.run(k)
  g = g + 1
  parts.append(up)
  try { line.count(s) } except { TypeError => { print("count sees", g) } }
  g = g + 1
  parts.sort(key=keyed)
}
print(g, parts, line)
""", {"helper.py": "class Box:\n    def __init__(self, f):\n        self.f = f\n\n    def run(self, x):\n"
                   "        return self.f(x)\n"}, 0,
        "method sees 1 a,b,0\ncallback sees 2 a,b,0 0\ncount sees 3\nkey sees 4\nkey sees 4\nkey sees 4\n"
        "key sees 4\nmethod sees 11 a,b,1\ncallback sees 12 a,b,1 1\ncount sees 13\nkey sees 14\nkey sees 14\n"
        "key sees 14\nkey sees 14\n14 ['1', 'A,B,1', 'a', 'b'] a,b,1\n", ""),
    # A block's names bound again on each lap leave the caches of other names as they are; a builtin the
    # loop shadows is read afresh once it does.
    "a block shadows a builtin on some laps": ("""use = () => { abs(-3) * 100 + limit }
limit = 0
for i in range(4) {
  print("before", use())
  try {
    tmp = i * 2
    limit = limit + tmp
    if i % 2 == 1 { abs = int }
    print("in", use(), tmp)
  } except { ValueError => { print("never") } }
}
print("after", use(), limit)
""", None, 0, "before 300\nin 300 0\nbefore 300\nin -298 2\nbefore -298\nin -294 4\nbefore -294\nin -288 6\n"
        "after -288 12\n", ""),
    # A match guard at module level keeps what the functions it calls store.
    "guards of module-level matches": ("""moves = [tuple("move", 3), tuple("turn", 1), tuple("move", -2), tuple("move", 0)]
x = 0
seen = 0
look = () => { seen = seen + 1; x }
for i in range(4) {
  match moves[i] {
    ("move", d) if d > 0 and look() >= 0 => { x = x + d }
    ("move", d) if d < 0 => { x = x + d * 10 }
    ("turn", t) => { x = x + t * 100; print("sees", look(), seen) }
    _ => { print("rest", x, look()) }
  }
}
print(x, seen)
try { print(d) } except { NameError => { print("d unbound") } }
""", None, 0, "sees 103 2\nrest 83 83\n83 3\nd unbound\n", ""),
    # A guard's end takes back its arm's bindings, never what the code it calls stored, whether the guard
    # holds or fails; a match inside the guard leaves the arm's bindings to its BindMatch.
    "guards that call code rebinding a variable": ("""x = 0
bump = (r) => { x = x + 1; r }
match 5 { n if bump(False) => { print("no") } _ => { print("failed", x) } }
match 5 { n if bump(True) => { print("held", x, n) } }
for i in range(2) {
  match i { n if bump(n > 0) => { print("lap", x, n) } _ => { print("lap", x) } }
}
f = () => {
  y = 0
  inc = (r) => { y = y + 1; r }
  match 1 { k if inc(False) => { print("no") } k if inc(True) => { print("f", y, k) } }
  match 2 { k if (match k { m => { m > 1 } }) => { print("inner", k, m) } }
  y
}
print(f(), x)
""", None, 0, "failed 1\nheld 2 5\nlap 3\nlap 4 1\nf 2 1\ninner 2 2\n2 4\n", ""),
})
CALLING.update({f"an ND map in a callee, {mode}": (ND_MAP_IN_A_CALLEE.format(mode=mode), None, 0,
                                                    '[1, 2]\n[101, 102]\n[201, 202]\n200\n', '')
                for mode in ("sequential", "thread", "process")})

# A finaliser that calls the program back (`__del__` of a Python object) runs wherever the object's last
# reference goes: a store over a list item, a dict entry, a field, a variable or the loop's own, a block's end, a
# result left unused, a callee's store, a frame unwound by an error, a `with` block's exit, late in a loop the JIT
# takes. What it reads of the module is what the loop has stored so far, as in the same lines in CPython.
FINALISER_HELPER = """class Guard:
    def __init__(self, f, tag):
        self.f = f
        self.tag = tag

    def __del__(self):
        self.f(self.tag)


class Closing:
    def __init__(self, f):
        self.f = f

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.f("with exit")
        return False


def guards(f, n):
    for k in range(n):
        yield Guard(f, "yielded " + str(k))
"""
CALLING["finalisers set off by drops"] = ("""h = import("helper")
count = 0
show = (tag) => { print(tag, count) }
xs = [h.Guard(show, "list item")]
for i in range(1) {
  count = 1
  xs[0] = None
}
d = {"k": h.Guard(show, "dict entry")}
for i in range(1) {
  count = 2
  d["k"] = None
}
g = h.Guard(show, "module variable")
for i in range(1) {
  count = 3
  g = None
}
for i in range(2) {
  count = 4 + i
  x = h.Guard(show, "rebound " + str(i))
}
x = None
for i in range(1) {
  count = 7
  t = h.Guard(show, "block end")
}
struct Box { item = None }
b = Box(h.Guard(show, "struct field"))
k = 0
while k < 2 {
  k = k + 1
  count = 7 + k
  if k == 2 { b.item = None }
}
xs = [h.Guard(show, "popped")]
for i in range(1) {
  count = 10
  xs.pop()
}
for v in h.guards(show, 2) { count = count + 1 }
v = None
drop = (ys) => { ys[0] = None }
xs = [h.Guard(show, "in a callee")]
for i in range(1) {
  for j in range(2) { count = 20 + j }
  drop(xs)
}
boom = () => {
  t = h.Guard(show, "unwound")
  1 / 0
}
for i in range(1) {
  count = 30
  try { boom() } except { e: ZeroDivisionError => { failed = True } }
}
for i in range(1) {
  count = 31
  with r = h.Closing(show) { count = 32 }
}
xs = [None, h.Guard(show, "late in a long loop")]
for i in range(3000) {
  count = i
  if i == 2500 { xs[1] = None }
}
print("end", count)
""", {"helper.py": FINALISER_HELPER}, 0, """list item 1
dict entry 2
module variable 3
rebound 0 5
rebound 1 5
block end 7
struct field 9
popped 10
yielded 0 11
yielded 1 12
in a callee 21
unwound 30
with exit 32
late in a long loop 2500
end 2999
""", "")


# Loops that call and catch errors: a callee that reads none of the loop's variables is entered with the copies
# still due, and an error the loop's own handler catches leaves them due; anything that reads the module
# before then (a callee reading a loop variable, a finally on the way out, a handler outside the loop, a reader
# the handler calls) sees every value the loop stored, names its inner blocks bind first included.
CALLING.update({
    "a loop that calls and catches, with readers on every road": ("""struct Bad { reason = "" }
limit = 2
check = (v) => {
  if v > limit { raise Bad("big " + str(v)) }
  if v == 1 { return int("x") }
  tuple(v, seen)
}
peek = () => { print("peek", seen, last) }
seen = 0
last = ""
for i in range(5) {
  try {
    a, b = check(i)
    seen = seen + a + 10
    print("got", a, b)
  } except {
    e: Bad => {
      last = str(e)
      seen = seen + 100
      peek()
    }
    ValueError => {
      seen = seen + 1000
      peek()
    }
  }
}
print(seen, last)
""", None, 0, "got 0 0\npeek 1010 \ngot 2 1010\npeek 1122 big 3\npeek 1222 big 4\n1222 big 4\n", ""),
    "a name a match arm binds first, read by a callee in the arm and after it": ("""use = () => { abs(-3) * 100 + limit }
limit = 0
for i in range(4) {
  match i % 2 {
    1 => {
      abs = int
      limit = limit + 1
      print("in", use())
    }
    _ => { print("out", use()) }
  }
}
print("after", use(), limit)
""", None, 0, "out 300\nin -299\nout -299\nin -298\nafter -298 2\n", ""),
    "a name the opening lines leave unbound, bound by an arm and gone after it": ("""size = 2
flag = size > 5
if flag { late = 0 }
total = 0
for i in range(3) {
  match i {
    0 => { late = 10; total = total + late; print("in", late) }
    1 => { try { print(late) } except { NameError => { print("late unbound") } } }
    _ => { late = 20; total = total + 1 }
  }
}
try { print("after", late, total) } except { NameError => { print("after: late unbound", total) } }
""", None, 0, "in 10\nlate unbound\nafter: late unbound 11\n", ""),
    # Arms that bind no name of their own, every name bound before them: left through a continue, a break, an
    # arm nested in them, an error caught inside and one that leaves the loop.
    "arms that own no name, left every way": ("""show = (tag) => { print(tag, x) }
events = [tuple("add", 1), tuple("skip", 0), tuple("add", 2), tuple("nest", 3), tuple("bad", 0), tuple("nest", 2),
          tuple("add", 4), tuple("skip", 0), tuple("stop", 0), tuple("add", 8)]
x = 0
try {
  for ev in events {
    match ev {
      ("add", n) => { x = x + n }
      ("skip", _) => {
        if x > 0 { continue }
        x = x + 100
      }
      ("nest", n) => {
        match n % 2 {
          1 => { x = x * 10; show("nest") }
          _ => { x = x - 1 }
        }
      }
      ("bad", _) => { try { x = x + int("no") } except { ValueError => { show("bad") } } }
      ("stop", _) => { if x > 60 { break } }
      _ => { x = -1 }
    }
    x = x + 1
  }
  print("loop", x)
  for ev in events {
    match ev { ("bad", _) => { x = x + int("no") } _ => { x = x + 1 } }
  }
} except { ValueError => { show("caught") } }
match x { 0 => { print("none") } _ => { print("after", x) } }
""", None, 0, "nest 50\nbad 51\nloop 67\ncaught 71\nafter 71\n", ""),
    # A loop inside a `try` keeps no copies of its own: what it stores reaches the module at once, where a
    # callee reads it, however the loops around it keep theirs.
    "a loop inside a try inside a loop": ("""show = (tag) => { print(tag, x) }
x = 0
for r in range(2) {
  try {
    for i in range(3) {
      x = x + 5
      if i == 2 { show("for") }
    }
  } except { ValueError => { show("caught") } }
  w = 0
  while w < 2 {
    try {
      while w < 2 {
        w = w + 1
        x = x + 1
      }
      show("while")
    } except { ValueError => { } }
  }
  print(r, x)
}
show("end")
""", None, 0, "for 15\nwhile 17\n0 17\nfor 32\nwhile 34\n1 34\nend 34\n", ""),
    "an error through a callee's finally and out of the loop": ("""struct Stop { reason = "" }
show = (tag) => { print(tag, total) }
step = (n) => {
  try {
    if n == 2 { int("no") }
    if n == 4 { raise Stop("four") }
  } finally { show("finally") }
  n
}
total = 0
try {
  for i in range(10) {
    total = total + 1
    try { total = total + step(i) * 10 } except { ValueError => { total = total + 100 } }
  }
} except { e: Stop => { show("outside") } }
print(total)
""", None, 0, "finally 1\nfinally 2\nfinally 13\nfinally 114\nfinally 145\noutside 145\n145\n", ""),
})


class ModuleLoopCopies(unittest.TestCase):
    def test_programs(self):
        rows = [(name, jit, row[0], None, *row[1:]) for name, row in PROGRAMS.items() for jit in (False, True)]
        rows += [(name, jit, row[0], None, *row[1:]) for name, row in BLOCKS.items() for jit in (False, True)]
        rows += [(name, jit, *row) for name, row in CALLING.items() for jit in (False, True)]
        with ThreadPoolExecutor(3) as pool:
            got = list(pool.map(lambda row: run_file(row[2], files=row[3], jit=row[1]), rows))
        for (name, jit, _, _, status, stdout, stderr), outcome in zip(rows, got):
            with self.subTest(name, jit=jit):
                self.assertEqual(outcome, (status, stdout, stderr))

    def test_debugger_stop_in_the_loop(self):
        source = ADDER.replace("SEEN", "self") + "g = 0\ni = 0\nwhile i < 2 {\n  g = g + 5\n  c = a + a\n  i = i + 1\n}\n"
        line = source.splitlines().index("  c = a + a") + 1
        status, transcript, stdout = run_console(source, [line], "p g\nc\n" * 2)
        self.assertEqual(status, 0)
        shown = [text.split(" >   = ", 1)[1] for text in transcript.splitlines() if " >   = " in text]
        self.assertEqual(shown, ["5", "10"])

    def test_debugger_stop_in_a_callee(self):
        source = ("g = 0\nf = () => {\n  t = g * 2\n  t\n}\n"
                  "for i in range(3) {\n  g = g + 5\n  f()\n  g = g + 1\n}\nprint(g)\n")
        status, transcript, stdout = run_console(source, [3], "p g\nc\n" * 3)
        self.assertEqual((status, stdout), (0, b"18\n"))
        shown = [text.split(" >   = ", 1)[1] for text in transcript.splitlines() if " >   = " in text]
        self.assertEqual(shown, ["5", "11", "17"])


if __name__ == "__main__":
    unittest.main()
