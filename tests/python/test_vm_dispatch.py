"""The dispatch loop's machine code and the VM's cached paths: what they skip must never show."""
import contextlib
import gc
import io
import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

import ombrel._engine as engine
from vm_asm import CountsAtBaseline, asm

LOOP_SYMBOL = "_ZN6ombrel17run_dispatch_loopERNS_7VMStateERNS_6VMHostE"


def printed(source):
    """What a fresh pipeline prints for `source`, then the error it ends with."""
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            engine.Pipeline().execute(source)
    except Exception as e:  # the text is the point
        return out.getvalue() + type(e).__name__ + ": " + str(e)
    return out.getvalue()


def noting(log):
    """A class whose instances note their tag in `log` when they go."""
    class Noted:
        def __init__(self, tag):
            self.tag = tag

        def __del__(self):
            log.append(self.tag)

    return Noted


class MarkedRight(str):
    """A str subclass whose `__radd__` shows that it ran."""

    def __radd__(self, other):
        return other + "<" + str(self)


def assert_fails(test, source, prefix, snippet):
    """A program's run fails with an error whose text starts with prefix and quotes snippet, its source line."""
    with test.assertRaises(RuntimeError) as cm:
        engine.Pipeline().execute(source)
    text = str(cm.exception)
    test.assertTrue(text.startswith(prefix), text)
    test.assertIn(snippet, text)


def profiled_run(source):
    """The result of `source` on a VM counting the instructions it runs, and those counts by name."""
    pipeline = engine.Pipeline()
    pipeline.prepare(source)
    code = engine.Compiler().compile(pipeline.prepared_ir_to_op())
    profiled = engine.VM()
    profiled.set_profile(True)
    result = profiled.execute(code)
    return result, profiled.get_profile_counts()


class DispatchLoopSizeTest(unittest.TestCase):
    # Every line of the loop is code of one function that the compiler must
    # fit into the same few registers: once it grew past this, the current
    # frame's pointer went to the stack and every call and return paid for
    # it (a recursive call cost 12% more). A new body's bulk goes out of line
    # beside the operations it calls, as the helpers in loop_support.hpp do.
    LIMIT = 2600

    def test_the_loop_and_its_fragments_stay_under_the_limit(self):
        folder = os.path.join(os.path.dirname(__file__), "..", "..", "engine", "src", "vm", "dispatch")
        paths = [os.path.join(folder, "loop.cpp")] + sorted(glob.glob(os.path.join(folder, "loop_*.inc")))
        sizes = {}
        for path in paths:
            with open(path, encoding="utf-8") as fh:
                sizes[os.path.basename(path)] = fh.read().count("\n")
        self.assertGreater(len(sizes), 5)
        self.assertLess(sum(sizes.values()), self.LIMIT, sizes)


class DispatchJumpTest(unittest.TestCase):
    def test_every_inline_body_ends_in_its_own_indirect_jump(self):
        # Merged tails make one jump serve many bodies, and its prediction
        # then fails whenever the bodies alternate. About fifty bodies stay
        # inline; a merging compiler leaves well under twenty jumps.
        objdump = shutil.which("objdump")
        if not objdump:
            self.skipTest("objdump is not installed")
        so = engine.__file__
        out = subprocess.run([objdump, "-d", "--no-show-raw-insn", f"--disassemble={LOOP_SYMBOL}", so],
                             capture_output=True, text=True, check=True).stdout
        if LOOP_SYMBOL not in out:
            self.skipTest("the loop's symbol is not in the module's symbol table")
        jumps = [line for line in out.splitlines() if "\tjmp " in line and "*" in line.split("jmp", 1)[1]]
        self.assertGreaterEqual(len(jumps), 40, f"{len(jumps)} indirect jumps in the dispatch loop")

    def test_every_body_ends_in_its_own_dispatch(self):
        # A body that runs on into the next label runs that instruction on a
        # stack laid out for another: at best a misleading TypeError far from
        # the fault. The loop is compiled again with a call before each body
        # that the compiler must find unreachable, so every path through the
        # body before ends in a jump of its own, or this copy does not build.
        build = os.path.dirname(os.path.dirname(os.path.dirname(engine.__file__)))
        commands = os.path.join(build, "compile_commands.json")
        if not os.path.exists(commands):
            self.skipTest("the build keeps no compile commands")
        with open(commands, encoding="utf-8") as fh:
            entry = next(e for e in json.load(fh) if e["file"].endswith("/vm/dispatch/loop.cpp"))
        label = re.compile(r"^\s*(L_\w+)\s*:(?!:)")
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, "engine", "src", "vm", "dispatch")
            os.makedirs(copy)
            guards = []
            for path in glob.glob(os.path.join(os.path.dirname(entry["file"]), "loop*.inc")) + [entry["file"]]:
                out, after_label, falls = [], False, False
                with open(path, encoding="utf-8") as fh:
                    for line in fh.read().split("\n"):
                        body = line.strip()
                        m = label.match(line)
                        # A label sharing the body above, or one that body says it falls into, needs none.
                        if m and not after_label and not falls:
                            guards.append(f'[[gnu::error("the body before {m.group(1)} does not end in its own '
                                          f'dispatch")]] void fell_into_{m.group(1)}();')
                            out.append(f"fell_into_{m.group(1)}();")
                        falls = body.startswith("// falls through")
                        if body and not body.startswith("//"):
                            after_label = bool(m) and not line[m.end():].strip()
                        out.append(line)
                text = "\n".join(out)
                if path == entry["file"]:
                    text = text.replace("std::expected<Value, VmError> run_dispatch_loop(",
                                        "\n".join(guards) + "\nstd::expected<Value, VmError> run_dispatch_loop(", 1)
                with open(os.path.join(copy, os.path.basename(path)), "w", encoding="utf-8") as fh:
                    fh.write(text)
            self.assertGreater(len(guards), 100)
            # The build's own command, at -O0 (unreachable code goes at any
            # level), writing nothing, the copy found first.
            args = [a for a in shlex.split(entry["command"]) if not a.startswith("-O")]
            for flag in ("-o", "-c"):
                at = args.index(flag)
                del args[at:at + 2]
            args[1:1] = ["-I" + tmp]
            args += ["-O0", "-S", "-o", os.devnull, os.path.join(copy, "loop.cpp")]
            done = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
        errors = [line.split("error: ", 1)[1] for line in done.stderr.splitlines() if "error: " in line]
        self.assertEqual(errors, [])
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])


class ModuleVariableTest(CountsAtBaseline, unittest.TestCase):
    # Each store resolves its name once per code; the cached entry must never
    # outlive the exports' or the globals' layout.
    PROGRAMS = [
        # a callee binds a new global while the module loop's store is cached
        ("x = 0\nmk = () => { struct Q { v = 1 }\n Q(2).v }\nfor i in range(3) { x = x + mk() }\nx", 6),
        # the same code run in two pipelines: a hint of one run's maps never matches the other's
        ("y = 1\nfor i in range(3) { y = y * 2 }\ny", 8),
        # module stores between calls that store the same variable
        ("a = 1\nf = () => { a = a * 10 }\na = 2\nf()\na = a + 1\nf()\na", 210),
        # a function reads a module variable rebound, then moved by a new global, between its calls
        ("K = 1\nf = () => { K }\na = f()\nK = 5\nb = f()\nZ = 0\n[a, b, f()]", [1, 5, 5]),
        # a struct type read from the module by a function, with and without defaults
        ("struct P { x = 1; y = 2 }\nmk = (v) => { P(v) }\n[mk(3).x, mk(4).y, P(5, 6).y]", [3, 2, 6]),
        # a struct type replaced under the same name between constructions
        ("struct P { x = 1 }\nmk = () => { P() }\na = mk().x\nstruct P { x = 2 }\nb = mk().x\n"
         "struct Q { x = 3 }\n[a, b, mk().x, Q().x]", [1, 2, 2, 3]),
        # a callee writes one module variable many times
        ("a = 0\nb = 0\nf = () => { b = a\n for i in range(40) { a = a + 1 } }\nfor k in range(3) { f() }\n[a, b]",
         [120, 80]),
    ]

    def test_stores_through_changing_layouts(self):
        for source, expected in self.PROGRAMS:
            with self.subTest(source):
                for _ in range(2):
                    self.assertEqual(engine.Pipeline().execute(source), expected)

    def test_stores_while_loop_bodies_bind_and_unbind_names(self):
        # Entries added and removed (names a loop body binds) between two runs
        # of one store; `t` is unbound again after each loop.
        source = "x = 0\nfor i in range(3) { t = i * 2\n u = t + 1\n x = x + u }\nfor j in range(2) { t = 10\n x = x + t }\nx"
        self.assertEqual(engine.Pipeline().execute(source), 29)

    def test_globals_shared_by_two_runs(self):
        pipeline = engine.Pipeline()
        pipeline.execute("n = 1\nfor i in range(3) { n = n + 1 }")
        self.assertEqual(pipeline.execute("m = 10\nn = n + m\nfor i in range(2) { n = n + m }\nn"), 34)

    # A name a module-level block binds first is a module variable while the block runs and none once it ends,
    # however often the block runs again and rebinds it through the same cached entries.
    BLOCK_NAMES = [
        ('read_by_a_callee',
         'f = () => { t }\nfor i in range(3) {\n  t = i * 10\n  print(f())\n}\nprint(f())',
         "0\n10\n20\nRuntimeError: NameError: name 't' is not defined\n  1 | f = () => { t }\n    |             ^"),
        ('written_by_a_callee',
         'bump = () => { n = n + 1 }\nfor i in range(3) {\n  n = i * 10\n  bump()\n  print(n)\n}\nprint(n)',
         "1\n11\n21\nRuntimeError: NameError: name 'n' is not defined\n  7 | print(n)\n    |       ^"),
        ('inner_blocks_each_round',
         'keep = 0\nseen = []\nlook = () => { seen.append(b) }\nfor i in range(3) {\n  for j in range(i) {\n'
         '    b = i * 10 + j\n    look()\n  }\n  keep = keep + i\n}\nprint(keep, seen)\nlook()',
         "3 [10, 20, 21]\nRuntimeError: NameError: name 'b' is not defined\n  3 | look = () => { seen.append(b) }\n"
         "    |                            ^"),
        ('match_arms_bind_and_guard_raises',
         'enum D { N; E }\nout = []\nfor i in range(5) {\n  try {\n    match tuple(i % 3, [D.N, D.E][i % 2]) {\n'
         '      (0, D.N) => { out.append("n") }\n      (k, D.E) if 10 / (k - 1) > 0 => { out.append(k) }\n'
         '      (j, _) => { out.append(-j) }\n    }\n  } except { _ => { out.append("z") } }\n}\nprint(out)\nprint(k)',
         "['n', 'z', -2, 0, -1]\nRuntimeError: NameError: name 'k' is not defined\n  13 | print(k)\n     |       ^"),
        ('bound_again_by_a_later_body',
         'f = () => { t }\nfor i in range(2) { t = i }\nfor j in range(2) {\n  t = j * 10\n  print(f())\n}\nprint(f())',
         "0\n10\nRuntimeError: NameError: name 't' is not defined\n  1 | f = () => { t }\n    |             ^"),
        ('many_names',
         'base = 7\nf = () => { base + a0 + a39 }\nr = []\nfor i in range(3) {\n'
         + ''.join('  a%d = i + %d\n' % (k, k) for k in range(40))
         + '  r.append(f())\n}\nbase = 1\nfor i in range(2) {\n  a0 = 0\n  a39 = 0\n  r.append(f())\n}\nprint(r)\nprint(a5)',
         "[46, 48, 50, 1, 1]\nRuntimeError: NameError: name 'a5' is not defined\n  54 | print(a5)\n     |       ^"),
    ]

    # Struct instances stored into module variables, in and out of loop bodies: each store drops
    # what the variable held, and a body's end drops what its names hold.
    STRUCT_STORES = [
        ('rebound_in_a_body',
         'struct P { v = 0 }\nps = [P(1), P(2), P(3)]\nget = () => { a.v + b.v }\nr = []\n'
         'for i in range(3) {\n  a = ps[i]\n  b = ps[2 - i]\n  t = a.v\n  u = t\n  w = u\n  r.append(get() + w)\n}\n'
         'print(r)\nprint(a)',
         "[5, 6, 7]\nRuntimeError: NameError: name 'a' is not defined\n  14 | print(a)\n     |       ^"),
        ('a_number_then_an_instance_then_a_number',
         'struct P { v = 0 }\nx = 1\nf = () => { x }\nr = [f()]\nx = P(4)\nr.append(f().v)\nx = P(5)\n'
         'r.append(f().v)\nx = 2.5\nr.append(f())\nprint(r)',
         "[1, 4, 5, 2.5]\n"),
    ]

    def test_instances_stored_into_module_variables(self):
        for name, source, expected in self.STRUCT_STORES:
            with self.subTest(name):
                self.assertEqual(printed(source), expected)

    def test_instances_a_module_variable_drops(self):
        # The instance a store replaces goes at once, and the last one when its body ends; Python's view of
        # the globals holds the one stored.
        log = []
        pipeline = engine.Pipeline()
        view = pipeline.globals()
        pipeline.set_global("Noted", noting(log))
        pipeline.set_global("seen", lambda: [list(log), view["q"].o.tag if "q" in view else None])
        self.assertEqual(pipeline.execute(
            "struct P { o = None }\nr = []\nfor i in range(3) {\n  p = P(Noted(i))\n  q = p\n  r.append(seen())\n}\n"
            "r.append(seen())\nr"), [[[], 0], [[0], 1], [[0, 1], 2], [[0, 1, 2], None]])
        pipeline.set_global("seen", None)

    def test_names_set_from_python_during_a_body(self):
        # A body's names leave the module at its end even when Python bound them; a name bound before the
        # body stays, holding what the body stored last.
        pipeline = engine.Pipeline()
        view = pipeline.globals()
        pipeline.set_global("poke", lambda k: view.__setitem__("c", k))
        pipeline.execute("keep = 0\nfor i in range(3) {\n  a = i\n  b = a + 1\n  c = b + 1\n  d = c\n  e = d\n"
                         "  poke(i * 10)\n  keep = c\n}")
        self.assertEqual(view["keep"], 20)
        for name in "abcde":
            self.assertNotIn(name, view)
        pipeline.set_global("poke", None)

    def test_block_names_leave_the_module(self):
        for name, source, expected in self.BLOCK_NAMES:
            with self.subTest(name):
                self.assertEqual(printed(source), expected)

    def test_block_names_seen_from_python(self):
        pipeline = engine.Pipeline()
        view = pipeline.globals()
        looks = []
        pipeline.set_global("look", lambda: looks.append(sorted(k for k in view.keys() if len(k) == 1)))
        pipeline.execute("k = 0\nfor i in range(2) {\n  t = i\n  k = k + t\n  look()\n}\nlook()")
        self.assertEqual(looks, [["k", "t"], ["k", "t"], ["k"]])
        self.assertNotIn("t", view)
        self.assertEqual(len(view), len(list(view.keys())))
        self.assertEqual(dict(view.items())["k"], 1)
        pipeline.set_global("t", 5)
        self.assertEqual(pipeline.execute("f = () => { t + k }\nfor i in range(2) { t = i }\n[t, f()]"), [1, 2])
        # The view's globals hold a function that holds the view: a cycle the owner breaks.
        pipeline.set_global("look", None)


class FusedFormsTest(CountsAtBaseline, unittest.TestCase):
    # Pairs and triples run as one step where they can (a local read into a
    # field access, a local and a constant into small-integer arithmetic);
    # everything observable stays as for the instructions as written.
    def test_values_errors_and_holders(self):
        cases = [
            # the local is the instance's last holder
            ("struct P { x = 0 }\nget = () => { q = P(5)\n p = q\n q = None\n p.x }\n[get(), get()]", [5, 5]),
            # one site, two types, then a field of another position
            ("struct A { x = 1 }\nstruct B { y = 0; x = 2 }\nf = (o) => { o.x }\n[f(A()), f(B()), f(A()), f(B(x=7))]",
             [1, 2, 1, 7]),
            # a field holding a struct: the read value is counted, the instance is not
            ("struct N { v = 0; next = None }\nf = (n) => { n.next }\nn = f(N(1, N(2)))\nn.v", 2),
            # not a struct: the host answers
            ("f = (d) => { d.real }\n[f(3), f(2.5)]", [3, 2.5]),
        ]
        for source, expected in cases:
            with self.subTest(source):
                self.assertEqual(engine.Pipeline().execute(source), expected)

    def test_local_constant_arithmetic_at_the_small_range_edges(self):
        # The fused forms take two small integers only; the rest runs as written.
        top, bottom = 2 ** 46 - 1, -(2 ** 46)
        cases = [("a + 1", top), ("a - 1", bottom), ("a + 1", -3), ("a - 2", 1), ("a < 2", 1), ("a < 2", 2),
                 ("a < 2", 1.5), ("a + 1", 0.5), ("a < 2", 2 ** 50), ("a + 1", 2 ** 60), ("a - 1", True),
                 ("a % 3", -7), ("a % -2", 5), ("a % 3", bottom), ("a % 3", 2.5), ("a % 3", 2 ** 60), ("a % 3", True),
                 # the remainder of a value on the stack by a constant
                 ("(a + 0) % 7", -7), ("(a + 0) % -2", 5), ("(a - 0) % 3", bottom), ("(a + 0) % 3", 2.5),
                 ("(a + 0) % 3", 2 ** 60), ("(a + 0) % 3.5", 8), ("(a * 1) % 3", True)]
        for expr, arg in cases:
            with self.subTest(expr=expr, arg=arg):
                source = f"f = (a) => {{ {expr} }}\n[f({arg!r}), f({arg!r})]"
                expected = eval(expr, {"a": arg})
                self.assertEqual(engine.Pipeline().execute(source), [expected, expected])
        with self.assertRaises(RuntimeError) as cm:
            engine.Pipeline().execute("f = (a) => {\n (a + 1) % 0\n}\nf(2)")
        self.assertTrue(str(cm.exception).startswith("ZeroDivisionError"), str(cm.exception))
        self.assertIn("(a + 1) % 0", str(cm.exception))

    def test_local_constant_test_and_branch(self):
        # LoadLocal; LoadConst; Lt; JumpIfFalse runs at once on two small
        # integers only; every other operand takes the instructions as written.
        source = "f = (a) => {\n if a < 2 { return 1 }\n 0\n}\n[f(1), f(2), f(1.5), f(2 ** 50), f(-(2 ** 46)), f(True)]"
        self.assertEqual(engine.Pipeline().execute(source), [1, 0, 1, 0, 1, 1])
        with self.assertRaises(RuntimeError) as cm:
            engine.Pipeline().execute("f = (a) => {\n if a < 2 { return 1 }\n 0\n}\nf(1)\nf(\"s\")")
        self.assertTrue(str(cm.exception).startswith("TypeError"), str(cm.exception))
        self.assertIn("if a < 2", str(cm.exception))

    def test_a_reused_frame_starts_with_its_locals_unbound(self):
        # A plain return leaves the frame's locals unbound for the next call.
        source = "g = (k) => {\n if k { y = 5 }\n y\n}\na = g(True)\ng(False)"
        with self.assertRaises(RuntimeError) as cm:
            engine.Pipeline().execute(source)
        self.assertTrue(str(cm.exception).startswith("NameError: name 'y' is not defined"), str(cm.exception))

    def test_unbound_locals_read_as_written(self):
        # A fused read of a local that holds nothing reads the name outside,
        # or fails naming the local, as a plain LoadLocal does.
        source = "p = 3\nf = (k) => { if k { p = 1 }\n p.real }\n[f(False), f(True), f(False)]"
        self.assertEqual(engine.Pipeline().execute(source), [3, 1, 1])
        with self.assertRaises(RuntimeError) as cm:
            engine.Pipeline().execute("f = (k) => { if k { p = 1 }\n p.real }\nf(False)")
        self.assertTrue(str(cm.exception).startswith("NameError: name 'p' is not defined"), str(cm.exception))
        # crafted code: a local read into a field access, and one copied into another local
        for source in ("LoadLocal 0\nGetAttr 0\nReturn", "LoadLocal 0\nStoreLocal 1\nLoadLocal 1\nReturn"):
            with self.subTest(source):
                with self.assertRaises(NameError) as cm:
                    engine.VM().execute(asm(source, varnames=("p", "q"), names=("real",)), ())
                self.assertEqual(str(cm.exception), "p")

    def test_sequence_items_read_in_the_loop(self):
        # Numbers come out of exact lists and tuples inline; every other item
        # and index takes the general path with the same result.
        source = ("f = (s, i) => { s[i] }\nt = tuple(3, 4)\n"
                  "[f([1.5, 2], 1), f([1.5, 2], -2), f(t, 0), f([2 ** 60], 0), f([True], 0), f([\"x\"], 0)]")
        self.assertEqual(engine.Pipeline().execute(source), [2, 1.5, 3, 2 ** 60, True, "x"])
        # struct instances kept in a list come back as the same instances
        source = ("struct P { x = 0 }\nps = [P(1), P(2)]\nf = (s, i) => { s[i] }\n"
                  "q = f(ps, 0)\nq.x = 7\n[f(ps, 0).x, f(ps, -1).x, f(ps, 1) is ps[1], f(tuple(ps[0]), 0).x]")
        self.assertEqual(engine.Pipeline().execute(source), [7, 2, True, 7])
        with self.assertRaises(RuntimeError) as cm:
            engine.Pipeline().execute("f = (s, i) => { s[i] }\nf([1], 0)\nf([1], 5)")
        self.assertTrue(str(cm.exception).startswith("IndexError"), str(cm.exception))

    def test_items_of_a_for_loop_read_in_place(self):
        # Floats, small integers and instances come off an exact list or tuple
        # in the loop; any other item, a list changed by the body and every
        # other iterable take the general path with the same result.
        cases = [
            ("t = 0\nfor x in [1.5, 2, 2 ** 60, True, \"s\", None] { t = [t, x] }\nt",
             [[[[[[0, 1.5], 2], 2 ** 60], True], "s"], None]),
            ("xs = [1, 2]\nys = []\nfor x in xs { ys.append(x)\n if x < 3 { xs.append(x + 2) } }\nys", [1, 2]),
            ("struct P { x = 0 }\nps = tuple(P(1), P(2))\nfor p in ps { p.x = p.x * 10 }\n[ps[0].x, ps[1].x]", [10, 20]),
            ("n = 0\nfor x in [1, 2] { for y in [10, 20] { n = n + x * y } }\nn", 90),
        ]
        for source, expected in cases:
            with self.subTest(source):
                self.assertEqual(engine.Pipeline().execute(source), expected)
        # the loop took the list's length when it began
        with self.assertRaises(RuntimeError) as cm:
            engine.Pipeline().execute("xs = [1, 2, 3]\nfor x in xs { if x == 1 { xs.pop() } }")
        self.assertTrue(str(cm.exception).startswith("IndexError"), str(cm.exception))

    def test_instances_read_back_from_a_list(self):
        # A list keeps proxies: an instance of the running registry comes back
        # as itself, counted, whoever else still holds it; a proxy of another
        # pipeline enters as the general path lets it (a copy under a type of
        # that name, else the proxy).
        cases = [
            ("struct P { x = 0 }\nmk = () => { [P(1), P(2)] }\nps = mk()\nf = (s) => {\n t = 0\n"
             " for p in s { t = t + p.x }\n a = s[0]\n a.x = 5\n [t, s[0].x, a is s[0]]\n}\nf(ps)", [3, 5, True]),
            ("struct P { x = 0 }\nps = [P(1), P(2), P(3)]\nseen = []\n"
             "for p in ps { if p.x == 1 { ps[1] = P(9) }\n seen.append(p.x) }\nseen", [1, 9, 3]),
            # a store through one alias shows through the other, the receiver's own read too
            ("struct P { x = 0 }\nps = [P(1)]\nf = (s) => {\n a = s[0]\n b = s[0]\n b.x = 3\n r = [a.x]\n"
             " a.x = a.x + 1\n r.append(b.x)\n r\n}\nf(ps)", [3, 4]),
            ("struct P { x = 0 }\nstruct Q { y = 0; x = 0 }\nf = (o) => {\n o.x = o.x + 1\n o.x\n}\n"
             "[f(P(1)), f(Q(5, 7)), f(P(2))]", [2, 8, 3]),
        ]
        for source, expected in cases:
            with self.subTest(source):
                self.assertEqual(engine.Pipeline().execute(source), expected)
        self.assertEqual(printed("struct P { x = 0 }\nf = (o) => {\n o.y = o.y + 1\n}\nf(P(1))"),
                         "RuntimeError: AttributeError: 'P' has no attribute 'y'\n  3 |  o.y = o.y + 1\n"
                         "    |        ^")
        walk = "f = (s) => {\n q = s[0]\n q.x = q.x + 1\n t = 0\n for p in s { t = t + p.x }\n [q.x, t]\n}\nf(ps)"
        for defines, expected in (("struct P { x = 0 }\n", [5, 10]), ("", None)):
            with self.subTest(defines=defines):
                owner = engine.Pipeline()
                ps = owner.execute("struct P { x = 0 }\n[P(4), P(5)]")
                other = engine.Pipeline()
                other.set_global("ps", ps)
                if expected:
                    self.assertEqual(other.execute(defines + walk), expected)
                else:
                    # the proxies stay objects, whose fields are read only
                    self.assertEqual(other.execute(walk.replace(" q.x = q.x + 1\n", "")), [4, 9])
                    del owner
                    gc.collect()
                    self.assertEqual(other.execute(walk.replace(" q.x = q.x + 1\n", "")), [4, 9])
                del ps, other
                gc.collect()

    def test_two_locals_into_arithmetic_and_indexing(self):
        # LoadLocal; LoadLocal; Add/Sub/Mul take two floats at once and
        # LoadLocal; LoadLocal; GetItem an exact list or tuple; anything else
        # runs as written.
        nan = float("nan")
        f = "f = (a, b) => {\n [a + b, a - b, a * b]\n}\n"
        for a, b in [(1.5, 2.25), (2, 3), (2 ** 46 - 1, 1), (-(2 ** 46), 1), (2 ** 24, 2 ** 23), (True, 3),
                     (1.5, 2), (1e308, 1e308), (nan, 1.0), ("a", "b")]:
            with self.subTest(a=a, b=b):
                source = f + f"[f(x, y), f(x, y)]"
                pipeline = engine.Pipeline()
                pipeline.set_global("x", a)
                pipeline.set_global("y", b)
                if isinstance(a, str):
                    with self.assertRaises(RuntimeError) as cm:
                        pipeline.execute(source)
                    self.assertIn("a - b", str(cm.exception))
                    continue
                got = pipeline.execute(source)
                want = [a + b, a - b, a * b]
                self.assertEqual(repr(got), repr([want, want]))
        g = "struct P { x = 0 }\ng = (s, i) => {\n s[i]\n}\n"
        source = g + "ps = [P(4)]\n[g([1.5, 2], 1), g(tuple(3, 4), -1), g(\"ab\", 1), g({1: 5}, 1), g(ps, 0).x, g([[7]], 0)]"
        self.assertEqual(engine.Pipeline().execute(source), [2, 4, "b", 5, 4, [7]])
        for call, kind in [("g([1], 5)", "IndexError"), ("g([1], 0.5)", "TypeError")]:
            with self.assertRaises(RuntimeError) as cm:
                engine.Pipeline().execute(g + call)
            self.assertTrue(str(cm.exception).startswith(kind), str(cm.exception))
            self.assertIn("s[i]", str(cm.exception))
        with self.assertRaises(RuntimeError) as cm:
            engine.Pipeline().execute("h = (a) => {\n if a { b = 1.0 }\n a * b\n}\nh(0.0)")
        self.assertTrue(str(cm.exception).startswith("NameError"), str(cm.exception))

    def test_arithmetic_stored_straight_into_a_local(self):
        # Add/Sub/Mul/Div; StoreLocal write two numbers' result into the local
        # at once, over whatever it held; every other operand runs as written.
        nan, inf = float("nan"), float("inf")
        f = "f = (a, b) => {\n r = \"old\"\n r = a + b\n s = a - b\n t = a * b\n u = a / b\n [r, s, t, u]\n}\n"
        for a, b in [(1.5, 0.25), (3, 2), (7, -2), (2 ** 46 - 1, 1), (-(2 ** 46), 1), (2 ** 23, 2 ** 24),
                     (2 ** 60, 3), (5, 0.5), (False, True), (True, 2.0), (inf, 2.0), (inf, inf), (nan, 1.0),
                     (-0.0, 2.0), (0.0, -2.0), (1e308, 1e308), ("a", "b")]:
            with self.subTest(a=a, b=b):
                pipeline = engine.Pipeline()
                pipeline.set_global("x", a)
                pipeline.set_global("y", b)
                if isinstance(a, str):
                    with self.assertRaises(RuntimeError) as cm:
                        pipeline.execute(f + "[f(x, y), f(x, y)]")
                    self.assertTrue(str(cm.exception).startswith("TypeError"), str(cm.exception))
                    self.assertIn("s = a - b", str(cm.exception))
                    continue
                want = [a + b, a - b, a * b, a / b]
                self.assertEqual(repr(pipeline.execute(f + "[f(x, y), f(x, y)]")), repr([want, want]))
        for b in ("0.0", "0", "-0.0"):
            with self.subTest(divisor=b), self.assertRaises(RuntimeError) as cm:
                engine.Pipeline().execute(f + f"f(1.0, 2.0)\nf(1.0, {b})")
            self.assertTrue(str(cm.exception).startswith("ZeroDivisionError"), str(cm.exception))
            self.assertIn("u = a / b", str(cm.exception))
        # a result stored over the local's last holder of an instance frees it
        self.assertEqual(engine.Pipeline().execute(
            "struct P { x = 1 }\nf = () => { p = P(2)\n q = p.x * 3\n p = q - 1\n p }\n[f(), f()]"), [5, 5])

    def test_released_instances_free_in_order(self):
        # Fields go depth-first, an instance's own before its outer one's
        # next; slots keep their storage for the next instance, and defaults
        # are counted for each instance.
        order = []
        source = ("struct N { a = None; b = None }\nmk = () => { N(N(note(1), N(note(2))), note(3)) }\n"
                  "t = mk()\nt = None\nstruct D { v = 0; xs = [] }\nds = [D(1), D(2), D(3, [5])]\n"
                  "ds[0].xs.append(4)\nds = [D(9)]\nt = mk()\n[ds[0].xs, ds[0].v]")
        pipeline = engine.Pipeline()
        pipeline.set_global("note", noting(order))
        # (each instance has its own copy of the list default)
        self.assertEqual(pipeline.execute(source), [[], 9])
        self.assertEqual(order, [1, 2, 3])

    def test_small_integer_tuples(self):
        # Up to four small integers make their tuple in the loop; bools, big
        # integers and other values, and longer tuples, go out of line.
        import gc
        import _ombrel_values as values
        source = ("f = (a, b) => { tuple(a, b) }\ng = (a) => { tuple(a, a + 1, a + 2, a + 3) }\n"
                  "[f(1, -2), f(2 ** 46 - 1, -(2 ** 46)), f(True, 1), f(2 ** 60, 1), f(1.5, None), g(7),"
                  " tuple(1, 2, 3, 4, 5), f(f(1, 2), 3)]")
        expected = [(1, -2), (2 ** 46 - 1, -(2 ** 46)), (True, 1), (2 ** 60, 1), (1.5, None), (7, 8, 9, 10),
                    (1, 2, 3, 4, 5), ((1, 2), 3)]
        result = engine.Pipeline().execute(source)
        self.assertEqual(result, expected)
        self.assertIs(result[2][0], True)
        # tuples made and dropped in a loop leave nothing in the object table
        loop = "n = 0\nfor i in range(200) { t = tuple(i % 3, i)\n n = n + t[0] }\nn"
        engine.Pipeline().execute(loop)
        gc.collect()
        before = values.table_stats(engine.__file__)[1]
        self.assertEqual(engine.Pipeline().execute(loop), 199)
        gc.collect()
        self.assertEqual(values.table_stats(engine.__file__)[1], before)

    def test_error_inside_a_pair_names_its_line(self):
        source = "struct P { x = 0 }\nf = (p) => {\n p.x + p.y\n}\nf(P(1))\nf(P(1))"
        assert_fails(self, source, "AttributeError", "p.x + p.y")
        assert_fails(self, "f = (a) => {\n a + 1\n}\nf(2)\nf(\"s\")", "TypeError", "a + 1")
        assert_fails(self, "f = (a) => {\n a % 0\n}\nf(2)\nf(3)", "ZeroDivisionError", "a % 0")

    def test_method_call_on_locals_as_written(self):
        # The receiver's load, the argument loads and the CallMethod run as
        # one step: its error names the call's line, hooks see all of them.
        assert_fails(self, 'f = (d, k) => {\n d.get(k, 0)\n}\nf(dict(), "a")\nf(dict(), [1])', "TypeError: unhashable type: 'list'", "d.get(k, 0)")
        result, counts = profiled_run("f = (xs, v) => { xs.append(v)\n xs.append(1) }\nys = []\nf(ys, 2)\nf(ys, 3)\nys")
        self.assertEqual(result, [2, 1, 3, 1])
        self.assertEqual((counts["LoadLocal"], counts["LoadConst"], counts["CallMethod"]), (11, 5, 4))

    def test_list_append_as_the_method_call(self):
        # `append` on an exact list stores without the checked C call; a
        # subclass (its own `append` or the inherited one), a wrong count and
        # the other one-argument methods keep Python's call and its errors.
        class Logged(list):
            def append(self, v):
                super().append(("logged", v))

        class Plain(list):
            pass

        grow = "f = (xs, n) => { for i in range(n) { xs.append(i * i) }\n xs }\n"
        for source, given, expected in [
            (grow + "ys = f([], 40)\n[len(ys), ys[0], ys[39], f(['a'], 2)]", {}, [40, 0, 1521, ["a", 0, 1]]),
            ("f = (xs) => { xs.append('s' * 2)\n xs.append([1])\n xs.append(xs[0])\n xs }\nf([])", {},
             ["ss", [1], "ss"]),
            (grow + "f(l, 2)", {"l": Logged()}, [("logged", 0), ("logged", 1)]),
            (grow + "f(p, 3)", {"p": Plain([9])}, [9, 0, 1, 4]),
            ("f = (xs) => { xs.append() }\nf([])", {},
             "TypeError: list.append() takes exactly one argument (0 given)"),
            ("f = (xs) => { xs.append(1, 2) }\nf([])", {},
             "TypeError: list.append() takes exactly one argument (2 given)"),
            ("f = (xs) => { xs.remove(5) }\nf([1])", {}, "ValueError: list.remove(x): x not in list"),
            # The item read straight from a local or a constant, as a statement:
            # every kind of word, and those the call converts itself.
            ("f = (xs, a, b) => { xs.append(a)\n xs.append(b)\n xs.append(2.5)\n xs.append(True)\n"
             " xs.append(None)\n xs.append('s')\n xs.append(2 ** 70)\n xs }\nf([], 7, [1])", {},
             [7, [1], 2.5, True, None, "s", 2 ** 70]),
            ("struct P { x = 1 }\ng = (v) => { v }\nf = (xs, a, b) => { xs.append(a)\n xs.append(b)\n xs.append(xs)\n"
             " xs }\nys = f([], P(3), g)\n[len(ys), ys[0].x, ys[1](4), ys[2] == ys]", {}, [3, 3, 4, True]),
            ("f = (xs, n) => { for i in range(n) { xs.append(i) }\n xs }\nys = f([], 100)\n[len(ys), ys[0], ys[99]]",
             {}, [100, 0, 99]),
            ("f = (xs, v) => { r = xs.append(v)\n [r, xs] }\nf([1], 2)", {}, [None, [1, 2]]),
            ("f = (xs, v) => { for i in range(v) { if i % 2 == 0 { xs.append(i) } }\n xs }\nf([], 5)", {}, [0, 2, 4]),
            ("f = (xs, v) => { xs.append(v)\n xs }\nf(l, 2)", {"l": Logged([1])}, [1, ("logged", 2)]),
            ("f = (xs, v) => { for i in range(v) { xs.append(i) }\n xs }\nf(tuple([1]), 2)", {},
             "AttributeError: 'tuple' object has no attribute 'append'"),
        ]:
            with self.subTest(source):
                p = engine.Pipeline()
                for k, v in given.items():
                    p.set_global(k, v)
                try:
                    got = p.execute(source)
                except RuntimeError as e:
                    got = str(e).splitlines()[0]
                self.assertEqual(got, expected)

    def test_receiver_lent_by_its_local(self):
        # `p.f = expr` pushes the instance without a count while nothing can
        # rebind the local; an operator method, an error or a hook in the
        # expression gets it counted first.
        class Tracked:
            live = 0

            def __init__(self):
                Tracked.live += 1

            def __del__(self):
                Tracked.live -= 1

        head = ("struct P { x = 0; t = None }\nhook = None\nstruct W { v = 0\n op_add(self, o) => { hook()\n 100 } }\n"
                "f = () => {\n a = P(1, tracked())\n")
        cases = [
            # the operator method rebinds the local: the old instance gets the field
            (head + " keep = [a]\n hook = () => { a = P(7) }\n w = W()\n a.x = w + 1\n hook = None\n"
             " [a.x, keep[0].x]\n}\n[f(), f()]", [[7, 100], [7, 100]]),
            # the operator method drops the instance's last holder
            (head + " hook = () => { a = None }\n w = W()\n a.x = w + 1\n hook = None\n a\n}\n[f(), f()]",
             [None, None]),
            # an error inside the expression, caught; then the same store succeeds
            (head + " b = a\n try { a.x = a.x + \"s\" } except { _ => { 0 } }\n a.x = a.x * 2 + 1\n [a.x, b.x]\n}\n"
             "[f(), f()]", [[3, 3], [3, 3]]),
            # a local holding no instance: the general path
            ("f = (o) => {\n o.v = o.v + 1\n o.v\n}\n[f(ns), f(ns)]", [2, 3]),
        ]
        import types
        for source, expected in cases:
            with self.subTest(source):
                pipeline = engine.Pipeline()
                pipeline.set_global("tracked", Tracked)
                pipeline.set_global("ns", types.SimpleNamespace(v=1))
                self.assertEqual(pipeline.execute(source), expected)
                del pipeline
                gc.collect()
                self.assertEqual(Tracked.live, 0)
        assert_fails(self, "struct P { x = 0 }\nf = (p) => {\n p.x = p.x + \"s\"\n}\nf(P(1))", "TypeError", "p.x = p.x + \"s\"")

    def test_float_field_updates(self):
        # `p.f = p.f OP x` and `p.f = p.f OP (x OP y)` store a float result
        # straight into the field; any other value runs the instructions as
        # written, and so does an error, in place.
        head = ("struct P { x = 0.0; v = 0.0 }\nstruct Q { v = 0.0; x = 0.0 }\n"
                "struct W { v = 0.0\n op_add(self, o) => { self.v + o + 100.0 }\n op_mul(self, o) => { 10.0 } }\n")
        cases = [
            # each operand kind and operation, an operand field of the
            # receiver itself and of another instance
            ("f = (a, b, dt) => {\n a.x = a.x - dt * b.v\n a.v = a.v + dt / a.x\n b.v = b.v * 0.5\n"
             " a.x = a.x / dt\n b.x = b.x + dt * b.v\n}\np = P(2.0, 2.0)\nq = P(3.0, 4.0)\n"
             "for i in range(3) { f(p, q, 0.25) }\n[p.x, p.v, q.x, q.v]", [55.0, 2.3396103896103897, 3.875, 0.5]),
            # signed zero, NaN and overflow to infinity
            ("f = (a, k) => {\n a.x = a.x * k\n a.x\n}\n[f(P(0.0), -1.0), f(P(inf), 0.0), f(P(1e308), 10.0)]",
             [-0.0, float("nan"), float("inf")]),
            # integers, big results and booleans keep their own arithmetic
            ("f = (a, k) => {\n a.x = a.x + k * 2\n a.x\n}\n"
             "[f(P(1), 3), f(P(1.5), 3), f(P(1), 1.5), f(P(2 ** 46 - 1), 2 ** 45), f(P(True), 1.0)]",
             [7, 7.5, 4.0, 2 ** 47 - 1, 3.0]),
            # fields holding Python objects
            ("f = (a, s) => {\n a.x = a.x + s\n a.x\n}\n[f(P('a'), 'b'), f(P([1]), [2]), f(P(1.0), 2)]",
             ["ab", [1, 2], 3.0]),
            # the operand's holder: an integer field, another type, a Python object
            ("f = (a, o) => {\n a.x = a.x + 2.0 * o.v\n a.x\n}\n"
             "[f(P(1.0), P(0.0, 3.0)), f(P(1.0), P(0.0, 3)), f(P(1.0), Q(3.0)), f(P(1.0), ns)]",
             [7.0, 7.0, 7.0, 7.0]),
            # one site, the field at another position
            ("f = (a, d) => {\n a.x = a.x + d\n a.x\n}\n[f(P(1.0), 1.0), f(Q(0.0, 5.0), 1.0), f(P(2.0), 1.0)]",
             [2.0, 6.0, 3.0]),
            # operator methods of a struct in the field and in the operand
            ("f = (a, w) => {\n a.v = a.v + w * 2.0\n a.x = a.x + 1.0\n [a.x, a.v]\n}\n"
             "[f(P(W(1.0), 0.5), W()), f(P(1.0, 0.5), 2.0)]", [[102.0, 10.5], [2.0, 4.5]]),
            # the same instance read through another local and from its list
            ("f = (a, d) => {\n b = a\n a.x = a.x - d * a.v\n [a.x, b.x, b is a]\n}\nps = [P(1.0, 2.0)]\n"
             "[f(ps[0], 0.5), ps[0].x]", [[0.0, 0.0, True], 0.0]),
        ]
        for source, expected in cases:
            with self.subTest(source):
                pipeline = engine.Pipeline()
                pipeline.set_global("ns", types.SimpleNamespace(v=3.0))
                pipeline.set_global("inf", float("inf"))
                self.assertEqual(repr(pipeline.execute(head + source)), repr(expected))
        errors = [
            ("f = (a, d) => {\n a.x = a.x - d\n}\np = P(1.0)\nf(p, 2.0)\nf(p, \"x\")",
             "TypeError: unsupported operand type(s) for -: 'float' and 'str'\n  7 |  a.x = a.x - d\n"
             "    |              ^"),
            ("f = (a) => {\n a.x = a.x - \"x\"\n}\nf(P(1.0))",
             "TypeError: unsupported operand type(s) for -: 'float' and 'str'\n  7 |  a.x = a.x - \"x\"\n"
             "    |        ^"),
            ("f = (a, d) => {\n a.x = a.x - d * a.w\n}\nf(P(1.0), 2.0)",
             "AttributeError: 'P' has no attribute 'w'\n  7 |  a.x = a.x - d * a.w\n    |                  ^"),
            ("f = (a, d) => {\n a.x = a.x + 1.0 / d\n}\np = P(1.0)\nf(p, 2.0)\nf(p, 0.0)",
             "ZeroDivisionError: division by zero\n  7 |  a.x = a.x + 1.0 / d\n    |                    ^"),
            ("f = (a) => {\n a.x = a.x + 1.0\n}\np = P(1.0)\nd = dict()\nf(p)\nd[p] = 1\nf(p)",
             "cannot mutate 'P' after it has been hashed (used as dict/set key)\n  7 |  a.x = a.x + 1.0\n"
             "    |        ^"),
        ]
        for source, expected in errors:
            with self.subTest(source):
                self.assertEqual(printed(head + source), "RuntimeError: " + expected)


class LenCallTest(CountsAtBaseline, unittest.TestCase):
    # `len(local)` reads the size at once only while `len` is still the
    # builtin; every other resolution and argument runs the call as written.
    known_leaks = {"test_bound_in_enclosing_functions": "a lambda made and called inside a function keeps 84 "
                                                          "object-table slots (also without `len`)"}

    def test_values_and_rebindings(self):
        cases = [
            ('f = (x) => { len(x) }\nprint(f([1, 2, 3]), f("h\u00e9llo"), f(tuple(1, 2)), f(dict(a=1)), f(""))',
             "3 5 2 1 0\n"),
            # rebound at module level after the call has run
            ('f = (x) => { len(x) }\nprint(f([1]))\nlen = (x) => { 99 }\nprint(f([1]))', "1\n99\n"),
            # objects of other types go to the builtin
            ('f = (x) => { len(x) }\nprint(f(range(4)), f(b"ab"))', "4 2\n"),
            ('f = (x) => {\n  t = 0\n  for i in range(3) { t = t + len(x) }\n  t\n}\nprint(f([1, 2]))\nprint(f(3))',
             "6\nRuntimeError: TypeError: object of type 'int' has no len()\n"
             "  3 |   for i in range(3) { t = t + len(x) }\n    |                                   ^"),
            ('f = (x) => { len(x) }\nprint(f(y))', "RuntimeError: NameError: name 'y' is not defined\n"
             "  2 | print(f(y))\n    |         ^"),
        ]
        for source, expected in cases:
            with self.subTest(source):
                self.assertEqual(printed(source), expected)

    def test_bound_in_enclosing_functions(self):
        cases = [
            # a closure's own binding, and the builtin again outside it
            ('g = (xs) => { len(xs) }\nouter = () => {\n  len = (x) => { -1 }\n  h = (xs) => { len(xs) }\n'
             '  h([1, 2, 3])\n}\nprint(g([1, 2]), outer(), g([1, 2, 3, 4]))', "2 -1 4\n"),
            # bound in the enclosing function after the nested one has run
            ('mk = () => {\n  h = (xs) => { len(xs) }\n  a = h([1])\n  len = (x) => { 7 }\n  [a, h([1])]\n}\n'
             'print(mk())', "[1, 7]\n"),
        ]
        for source, expected in cases:
            with self.subTest(source):
                self.assertEqual(printed(source), expected)

    def test_rebound_through_the_globals_from_python(self):
        pipeline = engine.Pipeline()
        view = pipeline.globals()

        def rebind():
            view["len"] = lambda x: 42
        pipeline.set_global("rebind", rebind)
        self.assertEqual(pipeline.execute("f = (x) => { len(x) }\na = f([1])\nrebind()\n[a, f([1])]"), [1, 42])
        pipeline.set_global("len", lambda x: -7)
        self.assertEqual(pipeline.execute("f([1, 2])"), -7)
        # The view keeps the globals, and the globals hold a function that holds the view: a cycle the
        # program's owner breaks.
        pipeline.set_global("rebind", None)


class LoopBlockTest(CountsAtBaseline, unittest.TestCase):
    # A loop's block whose body stores only a few locals, those past its slot
    # unbound and those below it bound when it begins, unbinds just those at
    # its end, however the block is left; anything else runs as written.
    def test_block_ends_as_written(self):
        cases = [
            ('after_loop',
             'f = (xs) => {\n  for x in xs { y = x * 2 }\n  y\n}\nprint(f([1, 2]))',
             "RuntimeError: NameError: name 'y' is not defined\n  3 |   y\n    |   ^"),
            ('loop_var_after',
             'f = (xs) => {\n  for x in xs { }\n  x\n}\nprint(f([1, 2]))',
             "RuntimeError: NameError: name 'x' is not defined\n  3 |   x\n    |   ^"),
            ('rebound_before',
             'f = (xs) => {\n  t = 0\n  last = -1\n  for x in xs { t = t + x\n last = x }\n  [t, last]\n}\nprint(f([1, 2, 3]), f([]))',
             '[6, 3] [0, -1]\n'),
            ('break_continue_return',
             'f = (xs) => {\n  t = 0\n  for x in xs {\n    if x == 3 { break }\n    if x == 1 { continue }\n    t = t + x\n  }\n  for i in range(5) { if i == 2 { return [t, i] } }\n  t\n}\nprint(f([0, 1, 2, 3, 4]))',
             '[2, 2]\n'),
            ('bound_on_one_path',
             'f = (c) => {\n  if c { t = 5 }\n  for i in range(2) { t = i }\n  t\n}\nprint(f(1))\nprint(f(0))',
             "1\nRuntimeError: NameError: name 't' is not defined\n  4 |   t\n    |   ^"),
            ('caught_outside',
             'f = (xs) => {\n  r = 0\n  try {\n    for x in xs { w = 10 / x\n r = r + w }\n  } except { _ => { r = r + 100 } }\n  r\n}\ng = (xs) => {\n  try {\n    for x in xs { w = 10 / x }\n  } except { _ => { } }\n  w\n}\nprint(f([1, 2]), f([1, 0]))\nprint(g([1, 0]))',
             "15.0 110.0\nRuntimeError: NameError: name 'w' is not defined\n  13 |   w\n     |   ^"),
            ('caught_inside',
             'f = (xs) => {\n  r = 0\n  for x in xs {\n    try { r = r + 10 / x } except { _ => { r = r + 100 } }\n  }\n  r\n}\nprint(f([1, 0, 2]))',
             '115.0\n'),
            ('rounds_keep_outer',
             'f = (n) => {\n  total = 0\n  for r in range(n) {\n    line = ""\n    for i in range(3) { line = line + str(r + i) }\n    seen = []\n    for c in line { seen.append(c) }\n    total = total + len(seen)\n  }\n  total\n}\nprint(f(3))',
             '9\n'),
            ('mutated_while_walked',
             'f = (xs) => {\n  out = []\n  for x in xs {\n    if x < 3 { xs.append(x + 10) }\n    out.append(x)\n  }\n  out\n}\nprint(f([1, 2, 5]))',
             '[1, 2, 5]\n'),
            ('module_level',
             'acc = 0\nfor i in range(4) { k = i * 2\n acc = acc + k }\nprint(acc, k)',
             "RuntimeError: NameError: name 'k' is not defined\n  4 | print(acc, k)\n    |            ^"),
            ('error_line',
             'f = (xs) => {\n  t = 0\n  for x in xs {\n    t = t + x\n  }\n  t\n}\nprint(f([1, "a"]))',
             "RuntimeError: TypeError: unsupported operand type(s) for +: 'int' and 'str'\n  4 |     t = t + x\n    |             ^"),
            ('nested_fn_call',
             'g = (v) => { v * 3 }\nf = (xs) => {\n  s = 0\n  for x in xs { for y in xs { s = s + g(x * y) } }\n  s\n}\nprint(f([1, 2, 3]))',
             '108\n'),
            # The loop stores the frame's last locals: unbound again after each round, the next round starting fresh.
            ('last_locals_each_round',
             'f = (n) => {\n  out = []\n  for r in range(n) {\n    for x in [r, r + 1] { w = x * 2 }\n    try { out.append(w) } except { _ => { out.append("unbound") } }\n    for y in [r] { z = y }\n  }\n  out\n}\nprint(f(2), f(0))',
             "['unbound', 'unbound'] []\n"),
        ]
        for name, source, expected in cases:
            with self.subTest(name):
                self.assertEqual(printed(source), expected)


class FunctionSlotTest(unittest.TestCase):
    def test_float_zero_is_never_taken_for_a_free_function_slot(self):
        # 0.0 has the word of a free function slot: the collection at a
        # program's end took a global 0.0 for that function and freed its
        # slot again, so two later functions shared one slot (a wrong callee,
        # or "no longer live"). Which slots are free depends on what ran
        # before, so the programs run in a process of their own.
        script = (
            "import ombrel._engine as engine\n"
            "def run(src, **g):\n"
            "    p = engine.Pipeline()\n"
            "    for k, v in g.items(): p.set_global(k, v)\n"
            "    try: return p.execute(src)\n"
            "    except RuntimeError as e: return str(e).splitlines()[0]\n"
            "run('f = (n) => {\\n if n == 0 { try { 1 / 0 } except { _ => { 0 } } \\n return 0 }\\n f(n - 1) + 1\\n}\\n'\n"
            "    'x = f(30) + f(40)\\nf = (n) => {\\n if n == 0 { return 1 / 0 }\\n f(n - 1) + 1\\n}\\nf(2)')\n"
            "f = 'f = (a, b) => {\\n r = \"old\"\\n r = a + b\\n s = a - b\\n t = a * b\\n u = a / b\\n [r, s, t, u]\\n}\\n'\n"
            "for a, b in [(1.5, 0.25), (-0.0, 2.0), (0.0, -2.0), (1e308, 1e308)]:\n"
            "    run(f + '[f(x, y), f(x, y)]', x=a, y=b)\n"
            "print(run('struct W { v = 0\\n op_add(self, o) => { hook()\\n o } }\\nhook = () => { 0 }\\n'\n"
            "          'f = () => {\\n w = W()\\n s = \"ab\" * 2\\n hook = () => { s = None }\\n'\n"
            "          ' r = s + (w + \"!\")\\n r }\\n[f(), f()]'))\n")
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
        self.assertEqual(r.stdout.strip(), "['abab!', 'abab!']", r.stderr)


class LentObjectTest(CountsAtBaseline, unittest.TestCase):
    # A Python object read only by `+` or an item read or store goes on the
    # stack without a count; an operator method in between may rebind its
    # local or drop its last holder, and an error may unwind past it.
    HEAD = ("struct W { v = 0\n op_add(self, o) => { hook()\n o } }\nhook = () => { 0 }\n"
            "f = () => {\n w = W()\n")

    def run_table(self, table):
        for source, expected in table:
            with self.subTest(source):
                self.assertEqual(engine.Pipeline().execute(source), expected)

    def test_lent_objects_through_operator_methods(self):
        # An operator method runs VM code between a lent load and its
        # consumer: the lent words are counted before it runs.
        self.run_table([
            (self.HEAD + ' s = "ab" * 2\n r = s + (w + "!")\n r }\n[f(), f()]', ["abab!", "abab!"]),
            (self.HEAD + ' d = dict()\n k = "k" * 2\n d[k] = w + 1\n xs = [5, 6]\n [d, xs[w + 1]] }\n[f(), f()]',
             [[{"kk": 1}, 6], [{"kk": 1}, 6]]),
            (self.HEAD + ' d = dict()\n k = "a"\n d[k] = w + 1\n [d, "c" + (w + "d"), k] }\n[f(), f()]',
             [[{"a": 1}, "cd", "a"], [{"a": 1}, "cd", "a"]]),
        ])

    def test_lent_objects_through_errors(self):
        self.run_table([
            # errors inside, caught, then the same reads and stores succeed
            ('f = (s, d) => {\n out = []\n try { out.append(s + (s - 1)) } except { _ => { out.append("e1") } }\n'
             ' try { d[s] = d[s - 1] } except { _ => { out.append("e2") } }\n'
             ' try { out.append(d[s + s]) } except { _ => { out.append("e3") } }\n d[s] = s + s\n'
             ' out.append(d[s] + s)\n out }\ng = dict()\n[f("x", g), f("y", g), len(g)]',
             [["e1", "e2", "e3", "xxx"], ["e1", "e2", "e3", "yyy"], 2]),
            # numbers and containers of other kinds through the same instructions
            ('f = (a, b, xs) => { [a + b, xs[a] + b, xs[b - a], xs + xs] }\n[f(1, 2, [7, 8, 9]), f(0, 1, tuple(1, 2))]',
             [[3, 10, 8, [7, 8, 9, 7, 8, 9]], [1, 2, 2, (1, 2, 1, 2)]]),
            # loads lent in pairs (container and key, string and sequence), either one not an object
            ('f = (d, k, s, xs) => { d[k] = s + xs[0]\n [d, s + xs[1]] }\n'
             '[f(dict(), "k", "a", ["b", "c"]), f([0, 0], 1, 2, [3, 4]), f(dict(), 5, "a", tuple("b", "c")),'
             ' f(dict(), "k", 1.5, [2, 3])]',
             [[{"k": "ab"}, "ac"], [[0, 5], 6], [{5: "ab"}, "ac"], [{"k": 3.5}, 4.5]]),
        ])
        assert_fails(self, 'f = (s) => {\n s + (s - 1)\n}\nf("a")', "TypeError", "s + (s - 1)")


class StringAppendTest(CountsAtBaseline, unittest.TestCase):
    # `s + t + u` appends `u` to the string the first `+` made when nothing
    # but the stack holds it; a string anything else holds never changes.
    def test_chains_give_the_same_strings(self):
        wide = "\u20ac\U0001f600"
        cases = [
            ('f = (a, b) => { a + b + "!" + b }\n'
             '[f("x", "y"), f("", ""), f("", "z"), f("z", ""), f("\u00e9", "ab"), f("ab", "\u20ac"), f("\u20ac", "\U0001f600")]',
             ["xy!y", "!", "z!z", "z!", "\u00e9ab!ab", "ab\u20ac!\u20ac", "\u20ac\U0001f600!\U0001f600"]),
            # the loop the in-place append is for, with every kind of character
            ('f = (ws) => {\n line = ""\n for i in range(12) { line = line + ws[i % 3] + " " }\n line }\n'
             f'[f(["a", "bc", "d"]), f(["a", "\u00e9", "{wide}"])]',
             ["a bc d " * 4, ("a \u00e9 " + "".join(c for c in wide) + " ") * 4]),
        ]
        for source, expected in cases:
            with self.subTest(source):
                self.assertEqual(engine.Pipeline().execute(source), expected)

    def test_strings_held_elsewhere_stay_as_they_are(self):
        # Each left operand is a fresh word that only the stack counts, but
        # a list, a dict, a Python function's global, a module variable or
        # a closure holds its string.
        kept = ["ab" * 2]
        p = engine.Pipeline()
        p.set_global("py_kept", lambda: kept[0])
        p.set_global("py_list", kept)
        source = (
            'g = "gh" * 2\n'
            'f = (xs, d) => {\n c = "cl" * 2\n h = () => { c }\n'
            ' [xs[0] + "!" + "?", d.get("k") + "!" + "?", py_kept() + "!" + "?", py_list[0] + "!" + "?",\n'
            '  g + "!" + "?", h() + "!" + "?", xs[0], d["k"], g, h()] }\n'
            'd = dict()\nd["k"] = "cd" * 2\n[f(["ef" * 2], d), f(["ef" * 2], d), d["k"], py_list[0]]')
        row = ["efef!?", "cdcd!?", "abab!?", "abab!?", "ghgh!?", "clcl!?", "efef", "cdcd", "ghgh", "clcl"]
        self.assertEqual(p.execute(source), [row, row, "cdcd", "abab"])
        self.assertEqual(kept, ["abab"])

    def test_items_joined_from_their_sequence(self):
        # `s + xs[k]` joins the item without a word of its own; every other
        # operand, a missing item and hooks take GetItem and Add as written.
        class S(str):
            def __radd__(self, other):
                return other + "<" + str(self)

        p = engine.Pipeline()
        p.set_global("S", S)
        kept = ["ab", "c\u20ac"]
        p.set_global("kept", kept)
        source = ('f = (xs, t) => {\n s = "s"\n [s + xs[0], s + xs[-1], s + t[1], s + kept[1], s + xs[1] + xs[0],'
                  ' S("p") + xs[0], s + xs[2], 1 + t[0]] }\n'
                  'f(["x", "\u00e9", S("q")], tuple(2, "y"))')
        self.assertEqual(p.execute(source), ["sx", "s<q", "sy", "sc\u20ac", "s\u00e9x", "px", "s<q", 3])
        self.assertEqual(kept, ["ab", "c\u20ac"])
        for source, kind in [('f = (xs) => {\n s = "s"\n s + xs[5]\n}\nf(["a"])', "IndexError"),
                             ('f = (xs) => {\n s = "s"\n s + xs[0]\n}\nf([1])', "TypeError")]:
            with self.subTest(source), self.assertRaises(RuntimeError) as cm:
                engine.Pipeline().execute(source)
            text = str(cm.exception)
            self.assertTrue(text.startswith(kind), text)
            self.assertIn("s + xs[", text)
        result, counts = profiled_run('f = (xs) => { s = "s"\n s + xs[0] + xs[1] }\n[f(["a", "b"]), f(["c", "d"])]')
        self.assertEqual(result, ["sab", "scd"])
        self.assertEqual((counts["GetItem"], counts["Add"]), (4, 4))

    def test_item_and_string_constant_joined_at_once(self):
        # `s + xs[k] + "c"` is made in one string; empty parts, other
        # operands and hooks take the joins as written.
        class S(str):
            def __radd__(self, other):
                return other + "<" + str(self)

        parts = ["", "a", "\u00e9", "\u20ac", "\U0001f600"]
        consts = ["", "!", "\u00e9", "\U0001f600"]
        source = "f = (s, xs) => { [" + ", ".join(f's + xs[{k}] + "{c}"' for c in consts for k in range(len(parts)))
        source += "] }\nxs.[(a) => { f(a, xs) }]"
        p = engine.Pipeline()
        p.set_global("xs", parts)
        expected = [[a + b + c for c in consts for b in parts] for a in parts]
        self.assertEqual(p.execute(source), expected)
        p.set_global("S", S)
        self.assertEqual(p.execute('g = (s, t) => { s + t[0] + "!" }\n[g("s", [S("q")]), g("s", ["q"])]'),
                         ["s<q!", "sq!"])
        assert_fails(self, 'f = (xs) => {\n s = "s"\n s + xs[0] + 1\n}\nf(["a"])', "TypeError", "s + xs[0] + 1")
        result, counts = profiled_run('f = (xs) => { s = "s"\n s + xs[0] + "!" }\n[f(["a"]), f(["b"])]')
        self.assertEqual(result, ["sa!", "sb!"])
        self.assertEqual((counts["GetItem"], counts["Add"]), (2, 4))

    def test_local_extended_by_item_and_constant(self):
        # `s = s + xs[k] + "c"` grows the string `s` alone holds; a string
        # held anywhere else, parts of another width, a subclass, another
        # target and hooks take the joins as written.
        starts = ["", "x", "\u00e9", "\u20ac", "\U0001f600"]
        parts = ["a", "\u00e9", "\u20ac", "\U0001f600"]
        p = engine.Pipeline()
        p.set_global("starts", starts)
        p.set_global("parts", parts)
        # every start grown by each part twice, the start itself a fresh string
        got = p.execute('f = (s, xs) => {\n s = s * 1\n for i in range(8) { s = s + xs[i % 4] + "|" }\n s }\n'
                        'starts.[(a) => { [f(a, parts), f(a, ["b", "c", "d", "e"])] }]')
        self.assertEqual(got, [[a + "".join(parts[i % 4] + "|" for i in range(8)), a + "b|c|d|e|" * 2] for a in starts])
        kept = []
        p.set_global("kept", kept)
        p.set_global("S", MarkedRight)
        cases = [
            # a Python list, another local and a closure hold earlier strings
            ('f = (xs) => {\n s = "ab" * 2\n ys = []\n for i in range(3) { ys.append(s)\n s = s + xs[i] + "!" }\n'
             ' [s, ys] }\nf(["p", "q", "r"])', ["ababp!q!r!", ["abab", "ababp!", "ababp!q!"]]),
            ('f = (xs) => {\n s = "ab" * 2\n t = s\n for i in range(2) { t = s\n s = s + xs[i] + "!" }\n [s, t] }\n'
             'f(["p", "q"])', ["ababp!q!", "ababp!"]),
            ('f = (xs) => {\n s = "ab" * 2\n h = () => { s }\n g = h()\n s = s + xs[0] + "!"\n [s, g, h()] }\n'
             'f(["p"])', ["ababp!", "abab", "abab"]),
            ('f = (xs) => {\n s = "ab" * 2\n for i in range(2) { kept.append(s)\n s = s + xs[i] + "!" }\n s }\n'
             'f(["p", "q"])', "ababp!q!"),
            # a subclass item, another target, a missing item caught outside the loop, a break
            ('f = (xs) => {\n s = "ab" * 2\n for i in range(2) { s = s + xs[i] + "!" }\n s }\nf([S("p"), "q"])',
             "abab<p!q!"),
            ('f = (xs) => {\n s = "ab" * 2\n t = ""\n for i in range(2) { t = s + xs[i] + "!" }\n [s, t] }\n'
             'f(["p", "q"])', ["abab", "ababq!"]),
            ('f = (xs) => {\n s = "ab" * 2\n try { for i in range(5) { s = s + xs[i] + "," } } except { _ => { s = s + "E" } }\n'
             ' s }\nf(["p", "q"])', "ababp,q,E"),
            ('f = (xs) => {\n s = "ab" * 2\n for i in range(9) { s = s + xs[i % 2] + "-"\n if len(s) > 8 { break } }\n'
             ' s }\nf(["p", "q"])', "ababp-q-p-"),
            # at module level the variable is also the module's
            ('s = "m" * 2\nxs = ["p", "q"]\nfor i in range(2) { s = s + xs[i] + "." }\ns', "mmp.q."),
        ]
        for source, expected in cases:
            with self.subTest(source):
                self.assertEqual(p.execute(source), expected)
        self.assertEqual(kept, ["abab", "ababp!"])
        result, counts = profiled_run('f = (xs) => { s = "s" * 2\n for i in range(3) { s = s + xs[i] + "!" }\n s }\n'
                                      'f(["a", "b", "c"])')
        self.assertEqual(result, "ssa!b!c!")
        self.assertEqual((counts["GetItem"], counts["Add"], counts["StoreLocal"] >= 4), (3, 6, True))

    def test_subclasses_and_errors_take_the_written_path(self):
        class S(str):
            def __add__(self, other):
                return S(str.__add__(self, other) + "+")

            def __radd__(self, other):
                return S(other + "<" + str(self))

        p = engine.Pipeline()
        p.set_global("S", S)
        self.assertEqual(p.execute('f = (a, b) => { [a + b + S("s"), a + S("s") + b, S("s") + a + b] }\nf("x", "y")'),
                         ["xy<s", "x<sy+", "sx+y+"])
        assert_fails(self, 'f = (a) => {\n x = 1\n a + a + x\n}\nf("q")', "TypeError", "a + a + x")


class StoredStraightIntoALocalTest(CountsAtBaseline, unittest.TestCase):
    # ForIter; StoreLocal puts the item straight into the local, over the
    # table slot of an object only the local holds; a method call's result
    # that holds no count goes straight into the local stored next.
    known_leaks = {"test_words_captured_by_closures": "a lambda kept past its function's return keeps 88 "
                                                        "object-table slots (also without the loop)"}
    LOOPS = [
        # every word through one local, kept by a list and by a dict
        ('f = (line) => {\n counts = dict()\n seen = []\n for w in line.split() {\n'
         '  n = counts.get(w, 0)\n  if n == 0 { seen.append(w) }\n  counts[w] = n + 1\n }\n [seen, counts] }\n'
         '[f("b a b c a b"), f("x")]',
         [[["b", "a", "c"], {"b": 3, "a": 2, "c": 1}], [["x"], {"x": 1}]]),
        # the word held elsewhere too: another local, a closure, the loop's
        # saved binding of the name
        ('f = (xs) => {\n prev = None\n out = []\n for w in xs {\n'
         '  if prev != None { out.append(prev + w) }\n  prev = w\n }\n [out, prev] }\n'
         'f(["a", "b", "c"])', [["ab", "bc"], "c"]),
        ('f = (xs) => {\n w = "before"\n out = []\n for w in xs { out.append(w) }\n [out, w] }\n'
         'f(["p", "q"])', [["p", "q"], "before"]),
        ('f = (xss) => {\n out = []\n for xs in xss { for x in xs { out.append(x) }\n out.append(xs) }\n out }\n'
         'f([["a"], tuple("b", "c")])', ["a", ["a"], "b", "c", ("b", "c")]),
        # items of every kind through one local
        ('struct P { x = 1 }\nf = (xs) => {\n out = []\n for w in xs { out.append(w) }\n out }\n'
         'f(["s", 2, 1.5, [3], dict(), tuple(4), 2 ** 60, "t", None, P(7).x])',
         ["s", 2, 1.5, [3], {}, (4,), 2 ** 60, "t", None, 7]),
        # a string built in a local, stored by its last `+`
        ('f = (ws) => {\n line = ""\n for i in range(6) { line = line + ws[i % 3] + " "\n line = line + "|" }\n'
         ' line.split() }\nf(["a", "bc", "d"])', ["a", "|bc", "|d", "|a", "|bc", "|d", "|"]),
        # range loops whose step passes the header at once: down, nested,
        # a stop changed by the body, a break
        ('f = (n) => {\n out = []\n for i in range(n, 0, -2) { for j in range(i) { out.append(i * 10 + j) } }\n'
         ' m = 3\n for k in range(m) { m = 0\n out.append(k) }\n for k in range(5) { if k == 2 { break }\n out.append(k) }\n'
         ' out }\n[f(3), f(0)]', [[30, 31, 32, 10, 0, 1, 2, 0, 1], [0, 1, 2, 0, 1]]),
        # leaving the loop early: break, return, an error caught outside
        ('f = (xs) => {\n last = "none"\n for w in xs { last = w\n if w == "b" { break } }\n last }\n'
         '[f(["a", "b", "c"]), f(["a"])]', ["b", "a"]),
        ('f = (xs) => {\n for w in xs { if w == "b" { return w + "!" } }\n "none" }\n[f(["a", "b"]), f([])]',
         ["b!", "none"]),
        ('f = (xs) => {\n got = []\n try { for w in xs { got.append(w + "!") } } except { _ => { got.append("e") } }\n'
         ' got }\n[f(["a", 1, "c"]), f(["d"])]', [["a!", "e"], ["d!"]]),
        # results of method calls stored over objects, numbers and nothing
        ('f = (d, xs) => {\n n = "old"\n n = d.get("k")\n m = [1]\n m = xs.index(3)\n u = 0\n'
         ' u = "ab".upper()\n c = xs.count(9)\n [n, m, u, c] }\n[f(dict(), [2, 3]), f({"k": "v"}, [3])]',
         [[None, 1, "AB", 0], ["v", 0, "AB", 0]]),
    ]

    def test_values_as_written(self):
        # hooks on run every instruction as written: the same values both ways
        for source, expected in self.LOOPS:
            with self.subTest(source):
                self.assertEqual(engine.Pipeline().execute(source), expected)
                pipeline = engine.Pipeline()
                pipeline.prepare(source)
                profiled = engine.VM()
                profiled.set_profile(True)
                self.assertEqual(profiled.execute(engine.Compiler().compile(pipeline.prepared_ir_to_op())), expected)

    def test_words_captured_by_closures(self):
        source = ('f = (xs) => {\n fs = []\n for w in xs { fs.append(() => { w + "!" }) }\n [fs[0](), fs[1]()] }\n'
                  '[f(["p", "q"]), f(["r", "s"])]')
        self.assertEqual(engine.Pipeline().execute(source), [["p!", "q!"], ["r!", "s!"]])

    def test_released_objects_and_errors(self):
        # the object a local held goes when the item or result replaces it
        freed = []
        p = engine.Pipeline()
        p.set_global("Noted", noting(freed))
        p.set_global("freed", freed)
        self.assertEqual(p.execute('f = () => {\n n = Noted("n")\n log = []\n'
                                   ' for w in [Noted("a"), "b", Noted("c"), "d"] { log.append(len(freed)) }\n'
                                   ' log.append(len(freed))\n n = dict().get("k", 4)\n log.append(len(freed))\n'
                                   ' [log, n] }\nf()'),
                         [[0, 0, 0, 0, 2, 3], 4])
        self.assertEqual(freed, ["c", "a", "n"])  # the list drops its items last first
        assert_fails(self, 'f = (d, xs) => {\n for w in xs {\n  n = d.get(w, 0)\n }\n}\nf(dict(), ["a", [1]])', "TypeError: unhashable type: 'list'", "n = d.get(w, 0)")


class StructMethodCallTest(CountsAtBaseline, unittest.TestCase):
    # A struct's own method taking every parameter is called from the loop
    # through the call's cache; every other call takes the general path.
    def test_calls_through_the_cache(self):
        cases = [
            # the type replaced under the same name between two calls of one site
            ("struct C { v = 1\n get(self) => { self.v } }\ncall = (o) => { o.get() }\na = call(C())\n"
             "struct C { v = 2\n get(self) => { self.v * 10 } }\n[a, call(C()), call(C(3))]", [1, 20, 30]),
            # one site, two types in turn, one of them without the method
            ("struct A { m(self, k) => { k + 1 } }\nstruct B { m(self, k) => { k * 2 } }\n"
             "r = []\nfor o in [A(), B(), A(), B()] { r.append(o.m(5)) }\nr", [6, 10, 6, 10]),
            # defaults left out, then given
            ("struct D { m(self, a, b = 10) => { a + b } }\nd = D()\n[d.m(1), d.m(1, 2), d.m(1)]", [11, 3, 11]),
            # a field holding a function, beside a method of another type at the same site
            ("struct F { m = None }\nstruct G { m(self) => { 2 } }\nf = F((x) => { x * 3 })\n"
             "r = []\nfor o in [G(), F(() => { 7 }), G()] { r.append(o.m()) }\nr", [2, 7, 2]),
            # a type with parents: `super` reaches the parent's method
            ("struct P { m(self) => { 1 } }\nstruct K extends(P) { m(self) => { super().m() + 1 } }\nk = K()\n[k.m(), k.m()]",
             [2, 2]),
            # recursion through the same site, deeper than the frame pool starts
            ("struct T { down(self, k) => { if k == 0 { return 0 }\n 1 + self.down(k - 1) } }\nT().down(3000)", 3000),
            # the method drops the receiver's last other holder (a module variable the module had before
            # the method): its own local keeps it
            ("c = None\nstruct R { v = 5\n drop(self) => { c = None\n self.v + 1 } }\nc = R()\n[c.drop(), c]",
             [6, None]),
            # a missing method and a wrong argument count
            ("struct M { m(self, a) => { a } }\no = M()\ntry { o.n() } except { e: AttributeError => { 'n' } }\n"
             "try { o.m() } except { e: TypeError => { 'm' } }", "m"),
        ]
        for source, expected in cases:
            with self.subTest(source):
                for _ in range(2):
                    self.assertEqual(engine.Pipeline().execute(source), expected)

    def test_receivers_lent_to_methods(self):
        # A receiver read from a caller's local may reach the method without
        # a count of its own: nothing may free it early, and every count
        # taken is given back (the class checks), JIT off and on. Each
        # program runs its call twice: the second takes the call's cache.
        # `c` is a module variable before the methods: `drop` stores into it.
        struct = ("c = None\nstruct R { v = 5\n"
                  " run(self, f) => { f()\n x = R(99)\n y = R(98)\n self.v + x.v }\n"
                  " bump(self) => { self.v = self.v + 1\n self.twice() }\n"
                  " twice(self) => { t = self.v\n t * 2 }\n"
                  " boom(self, k) => { self.v + k }\n"
                  " me(self) => { self }\n"
                  " keep(self, xs) => { xs.append(self)\n xs }\n"
                  " swap(self) => { self = R(7)\n self.v }\n"
                  " drop(self) => { c = None\n x = R(99)\n self.v + x.v } }\n")
        cases = [
            # a closure the caller made drops the caller's hold during the call:
            # the instance lives on while its method runs (new ones take fresh slots)
            ("g = () => { c = R()\n reset = () => { c = None }\n r = c.run(reset)\n [r, c] }", [104, None]),
            # a method that raises, caught by the caller, again and again
            ("g = () => { c = R(1)\n n = 0\n for i in range(20) { try { c.boom('s') } except { e: TypeError => "
             "{ n = n + 1 } } }\n [n, c.v] }", [20, 1]),
            # one method calling another on the same receiver; a receiver returned and called on
            ("g = () => { c = R(1)\n [c.bump(), c.me().me().v, c.v] }", [4, 2, 2]),
            # the receiver stored past the call, its caller's local dropped after
            ("g = () => { c = R(3)\n xs = c.keep([])\n c = None\n y = R(8)\n [xs[0].v, y.v] }", [3, 8]),
            # the receiver rebound inside its own method: the caller's is untouched
            ("g = () => { c = R(2)\n [c.swap(), c.v] }", [7, 2]),
            # at module level, in a loop, and from an ND item
            ("g = () => { c = R(0)\n for i in range(5) { c.bump() }\n c.v }", 5),
            ("c = R(0)\nfor i in range(5) { c.bump() }\ng = () => { c.bump()\n c.v }", None),
            # the method drops the module's hold on its receiver, which the module frame lent
            ("c = 0\nr = []\nfor i in range(3) { c = R(i)\n r.append(c.drop()) }\ng = () => { [r, c] }", [[99, 100, 101], None]),
            ("g = () => { ~>([1, 2], (x) => { c = R(x)\n c.bump()\n c.bump() }) }", [6, 8]),
        ]
        for source, expected in cases:
            for jit in (False, True):
                with self.subTest(source, jit=jit):
                    p = engine.Pipeline()
                    p.set_jit_enabled(jit)
                    p.set_jit_threshold(2)
                    got = p.execute(struct + source + "\n[g(), g()]")
                    if expected is None:
                        self.assertEqual(got, [6, 7])
                    else:
                        self.assertEqual(got, [expected, expected])

    def test_errors_name_their_lines(self):
        source = "struct E { m(self, a) => {\n a + 1\n} }\ne = E()\ne.m(1)\ne.m(\"s\")"
        assert_fails(self, source, "TypeError", "a + 1")
        with self.assertRaises(RuntimeError) as cm:
            engine.Pipeline().execute("struct E { m(self, a) => { a } }\ne = E()\ne.m(1)\ne.m(1, 2)")
        self.assertTrue(str(cm.exception).startswith("TypeError"), str(cm.exception))

    def test_call_stack_at_an_error_inside_methods(self):
        # Methods entered from the loop between plain calls, each returning
        # plainly: the context lists every frame in call order.
        source = ("struct S {\n m(self, n) => { r = g(n)\n r } }\ng = (n) => {\n if n == 0 { return 1 / 0 }\n"
                  " x = S().m(n - 1)\n x\n}\nh = (n) => { y = g(n)\n y }\nh(2)")
        pipeline = engine.Pipeline()
        with self.assertRaisesRegex(RuntimeError, "^ZeroDivisionError"):
            pipeline.execute(source)
        names = [name for name, _ in pipeline.get_last_error_context()["call_stack"]]
        self.assertEqual(names, ["h", "g", "m", "g", "m", "g"])

    def test_instances_freed_after_calls(self):
        class Tracked:
            live = 0

            def __init__(self):
                Tracked.live += 1

            def __del__(self):
                Tracked.live -= 1

        source = ("struct S { t = None\n n = 0\n add(self, k) => { self.n = self.n + k\n self } }\n"
                  "f = () => { s = S(tracked())\n for i in range(50) { s.add(i).add(1) }\n s.n }\n[f(), f()]")
        pipeline = engine.Pipeline()
        pipeline.set_global("tracked", Tracked)
        self.assertEqual(pipeline.execute(source), [1275, 1275])
        del pipeline
        gc.collect()
        self.assertEqual(Tracked.live, 0)


class StructConstructTest(CountsAtBaseline, unittest.TestCase):
    # A call of the struct type the VM built last is served in the loop;
    # every other call of a type takes the general path.
    def test_calls_of_a_remembered_type(self):
        cases = [
            # the type replaced under the same name between two calls of one site
            ("struct N { a = 0 }\nmk = (x) => { N(x) }\np = mk(1)\nstruct N { a = 0\n b = 5 }\nq = mk(2)\n"
             "[p.a, q.a, q.b, mk(3).b]", [1, 2, 5, 5]),
            # two types in turn at one site, in tail position
            ("struct A { v = 0\n k(self) => { 'A' } }\nstruct B { v = 0\n k(self) => { 'B' } }\n"
             "mk = (t, x) => { t(x) }\nr = []\nfor t in [A, B, A, A] { o = mk(t, 1)\n r.append(o.k()) }\nr",
             ["A", "B", "A", "A"]),
            # defaults left out, then given
            ("struct D { a = 1\n b = 2 }\nr = []\nfor k in range(3) { d = D(k)\n e = D(k, k)\n r.append([d.a, d.b, e.b]) }\nr",
             [[0, 2, 0], [1, 2, 1], [2, 2, 2]]),
            # a type with `init` after a plain one
            ("struct P { a = 0 }\nstruct I { a = 0\n init(self) => { self.a = self.a * 10 } }\n"
             "[P(1).a, I(2).a, P(3).a, I(4).a]", [1, 20, 3, 40]),
            # instances moved into fields of the next: their counts go with them
            ("struct L { next = None }\nbuild = (n) => { if n == 0 { return None }\n L(build(n - 1)) }\n"
             "c = 0\nt = build(2000)\nwhile t is not None { c = c + 1\n t = t.next }\nc", 2000),
            # too many arguments, after a call that built the type
            ("struct M { a = 0 }\nx = M(1)\ntry { M(1, 2) } except { e: TypeError => { 'many' } }", "many"),
            # an object field and a big integer keep their values
            ("struct O { s = ''\n n = 0 }\nr = []\nfor k in range(3) { r.append(O('x' + str(k), 2 ** 70 + k)) }\n"
             "[r[0].s, r[2].s, r[1].n - 2 ** 70]", ["x0", "x2", 1]),
        ]
        for source, expected in cases:
            with self.subTest(source):
                for _ in range(2):
                    self.assertEqual(engine.Pipeline().execute(source), expected)

    def test_errors_and_hooks_see_the_written_call(self):
        source = "struct R { a\n b = 1 }\nx = R(1)\ny = R(2, 3)\nz = R()"
        with self.assertRaises(RuntimeError) as cm:
            engine.Pipeline().execute(source)
        self.assertTrue(str(cm.exception).startswith("TypeError"), str(cm.exception))
        self.assertIn("z = R()", str(cm.exception))
        result, counts = profiled_run("struct S { a = 0 }\nf = (k) => { S(k) }\nf(1)\nf(2)\nS(3).a")
        self.assertEqual(result, 3)
        self.assertEqual((counts.get("Call"), counts.get("TailCall")), (3, 2))


class ForOverSequenceTest(CountsAtBaseline, unittest.TestCase):
    # An exact list or tuple gets its iterator in the loop; subclasses and
    # other iterables get theirs from Python, as before.
    def test_iterators_of_each_kind(self):
        class Items(list):
            pass

        cases = [
            ("r = []\nfor x in [1, 'a', 2.5] { r.append(x) }\nr", [1, "a", 2.5]),
            ("r = 0\nfor x in tup { r = r + x }\nr", 6),
            ("r = 0\nfor x in [] { r = 1 }\nr", 0),
            ("r = 0\nfor x in sub { r = r + x }\nr", 6),
            ("r = []\nfor x in 'ab' { r.append(x) }\nr", ["a", "b"]),
            # the list grows in the loop: the iterator keeps the length it began with
            ("xs = [1, 2]\nfor x in xs { xs.append(x) }\nxs", [1, 2, 1, 2]),
            # nested loops over one list, instances read in place
            ("struct P { v = 0 }\nps = [P(1), P(2)]\nr = 0\nfor a in ps { for b in ps { r = r + a.v * b.v } }\nr", 9),
            ("for x in 5 { x }", "TypeError"),
        ]
        for source, expected in cases:
            with self.subTest(source):
                p = engine.Pipeline()
                p.set_global("sub", Items([1, 2, 3]))
                p.set_global("tup", (1, 2, 3))
                try:
                    got = p.execute(source)
                except RuntimeError as e:
                    got = str(e).split(":")[0]
                self.assertEqual(got, expected)


class RangeLoopBoundsTest(CountsAtBaseline, unittest.TestCase):
    # Range loops whose bounds are not small integers leave the inline test:
    # they run as `range` would, with or without the JIT, and fail as it fails.
    def test_bounds_past_small_integers_and_of_other_types(self):
        top = 2 ** 46
        cases = [
            ("r = []\nfor k in range(2 ** 46 - 2, 2 ** 46 + 1) { r.append(k) }\nr", [top - 2, top - 1, top]),
            # a step that would wrap the small range leaves the loop
            ("n = 0\nfor k in range(2 ** 46 - 2, 2 ** 46 - 1, 100) { n = n + 1 }\nn", 1),
            ("f = () => { n = 0\n for k in range(2 ** 46 - 500, 2 ** 46 + 500) { n = n + 1 }\n n }\nf()", 1000),
            ("r = []\nfor k in range(-2 ** 46 + 1, -2 ** 46 - 1, -1) { r.append(k) }\nr", [1 - top, -top]),
            ("r = []\nfor k in range(True, 3) { r.append(k) }\nr", [1, 2]),
            ("for k in range(2.5) { 1 }", "TypeError: 'float' object cannot be interpreted as an integer\n"
                                          "  1 | for k in range(2.5) { 1 }"),
            ("x = 0\nfor k in range(0, None) { 1 }", "TypeError: 'NoneType' object cannot be interpreted as an integer\n"
                                                    "  2 | for k in range(0, None) { 1 }"),
        ]
        for source, expected in cases:
            for jit in (False, True):
                with self.subTest(source, jit=jit):
                    p = engine.Pipeline()
                    p.set_jit_enabled(jit)
                    p.set_jit_threshold(2)
                    try:
                        got = p.execute(source)
                    except RuntimeError as e:
                        got = "\n".join(str(e).splitlines()[:2])
                    self.assertEqual(got, expected)


class MatchArmTest(CountsAtBaseline, unittest.TestCase):
    def test_arm_blocks_left_out_or_kept(self):
        # An arm's block whose body only stores a local bound before it saves and restores nothing;
        # one that binds a local first, sits in the module frame or in code making closures, or that an
        # error leaves, keeps its block. Output and error texts are those of the block run as written.
        cases = [
            ('arms', 'enum Dir { N; E }\nwalk = (n) => {\n  dirs = [Dir.N, Dir.E, Dir.E]\n  x = 0\n  y = 0\n  for i in range(n) {\n    match dirs[i % 3] {\n      Dir.N => { y = y + 1 }\n      Dir.E => { x = x + 1 }\n    }\n    match tuple(i % 3, i % 5) {\n      (0, 0) => { x = x + 2 }\n      (0, k) => { y = y + k }\n      (j, 0) => { x = x - j }\n      _ => { y = y - 1 }\n    }\n  }\n  x * 1000 + y\n}\nprint(walk(40))',
             '24021\n'),
            ('bound_in_arm', 'f = (v) => {\n  match v {\n    1 => { t = 5 }\n    _ => { t = 6 }\n  }\n  t\n}\nprint(f(1))',
             "RuntimeError: NameError: name 't' is not defined\n  6 |   t\n    |   ^"),
            ('first_bound_then_read', 'f = (v) => {\n  s = 0\n  for i in range(3) {\n    match i {\n      0 => { w = 1 }\n      _ => { s = s + w }\n    }\n  }\n  s\n}\nprint(f(0))',
             "RuntimeError: NameError: name 'w' is not defined\n  6 |       _ => { s = s + w }\n    |                      ^"),
            ('caught_in_arm', 'f = (xs) => {\n  total = 0\n  for x in xs {\n    try {\n      match x {\n        0 => { total = total + 1 / x }\n        _ => { total = total + x }\n      }\n    } except { _ => { total = total + 100 } }\n    match x { a => { total = total + a } }\n  }\n  total\n}\nprint(f([1, 0, 2, 0, 3]))',
             '212\n'),
            ('operator_in_arm', 'struct V {\n  n = 0\n  op +(self, k) => { V(self.n + k) }\n}\nf = (xs) => {\n  acc = V(0)\n  for x in xs {\n    match x {\n      1 => { acc = acc + 10 }\n      _ => { acc = acc + x }\n    }\n  }\n  acc.n\n}\nprint(f([1, 2, 1, 3]))',
             '25\n'),
            ('module_level', 'acc = 0\nfor i in range(6) {\n  match i % 2 {\n    0 => { acc = acc + 1 }\n    _ => { acc = acc + 10 }\n  }\n}\nprint(acc)',
             '33\n'),
            ('callee_writes_module', 'acc = 0\nbump = () => { acc = acc + 100 }\nfor i in range(3) {\n  match i {\n    0 => { acc = acc + bump() }\n    _ => { acc = acc + 1 }\n  }\n}\nprint(acc)',
             '102\n'),
            ('arm_error_uncaught', 'f = (x) => {\n  y = 1\n  match x {\n    0 => { y = y / x }\n    _ => { y = 2 }\n  }\n  y\n}\nprint(f(3))\nprint(f(0))',
             '2\nRuntimeError: ZeroDivisionError: division by zero\n  4 |     0 => { y = y / x }\n    |                    ^'),
        ]
        for name, source, expected in cases:
            with self.subTest(name):
                self.assertEqual(printed(source), expected)

    def test_arm_block_in_code_making_closures(self):
        # A closure the function made could store into its locals from anywhere.
        source = 'h = (xs) => {\n  c = 0\n  inc = () => { c = c + 1 }\n  for x in xs {\n    match x {\n      1 => { c = c + 10 }\n      _ => { inc() }\n    }\n  }\n  c\n}\nprint(h([1, 2, 1, 2]))'
        self.assertEqual(printed(source), '2\n')

    # An arm's test runs where the subject stands when the words and exact
    # tuples and lists decide it; anything else goes through Python as written.
    def test_arms_decided_with_and_without_python(self):
        class Pair(tuple):
            pass
        cases = [
            # a second enum with the same variant names: symbols, not names
            ("enum A { X; Y }\nenum B { X; Y }\nf = (v) => { match v { B.X => { \"bx\" } A.X => { \"ax\" } _ => { 0 } } }"
             "\n[f(A.X), f(B.X), f(A.Y), f(A.X)]", ["ax", "bx", 0, "ax"]),
            # exact tuple, exact list, a tuple subclass (iterated), numbers and text (not matched)
            ("f = (v) => { match v { (0, k) => { k } (j, 0) => { -j } _ => { 99 } } }"
             "\n[f(tuple(0, 5)), f([3, 0]), f(tuple(1, 1)), f(7), f(\"ab\"), f(pair), f([0, 4, 5])]",
             [5, -3, 99, 99, 99, 4, 99]),
            # text and True against literals go to Python's ==; an alternative that binds, then fails
            ("f = (v) => { match v { (1, \"a\") => { \"s\" } (True, b) => { b } (1, z) | (z, 1) => { z * 10 } _ => { 0 } } }"
             "\n[f(tuple(1, \"a\")), f(tuple(1, 4)), f(tuple(2, 1)), f(tuple(True, 4)), f(tuple(1.0, 2)), f(tuple(3, 3))]",
             ["s", 4, 20, 4, 2, 0]),
            # integer literals written as floats or past the compact range, a nested tuple, a bool item
            ("f = (v) => { match v { (1.0, k) => { k } (1152921504606846976, k) => { -k } (j, k, 0) => { j + k }"
             " (j, (a, b)) => { a } _ => { 9 } } }\n[f(tuple(1, 2)), f(tuple(2 ** 60, 3)), f(tuple(2 ** 60 + 1, 3)),"
             " f(tuple(1, 2, 0)), f(tuple(7, tuple(5, 6))), f(tuple(2, 2)), f(tuple(True, 4))]", [2, -3, 9, 3, 5, 9, 4]),
            # nested tuples, a star, a subject that is no sequence
            ("f = (v) => { match v { ((a, b), c) => { a + b + c } (a, *rest) => { rest } _ => { 0 } } }"
             "\n[f(tuple(tuple(1, 2), 3)), f([1, 2, 3]), f(5)]", [6, [2, 3], 0]),
            # a guard that grows the list the next arm looks at
            ("xs = [1, 2]\nmatch xs { (a, b) if xs.append(3) == None and False => { 2 } (a, b, c) => { c } _ => { 0 } }", 3),
            # a failed guard puts back the name it shadowed; the next arm binds afresh
            ("x = 5\nmatch tuple(1, 2) { (x, y) if x > 1 => { 0 } (p, q) => { [x, p, q] } }", [5, 1, 2]),
            ("f = (v) => { match v { (a, b) if a > b => { a } (a, b) => { b } } }\n[f(tuple(3, 1)), f(tuple(1, 3)), f([2, 2])]",
             [3, 3, 2]),
        ]
        for source, expected in cases:
            with self.subTest(source):
                pipeline = engine.Pipeline()
                pipeline.set_global("pair", Pair((0, 4)))
                self.assertEqual(pipeline.execute(source), expected)

    def test_enum_variants_read_from_lists(self):
        # A variant object converts to its symbol in the running table: read
        # inline only when the object has it cached for that very table.
        m = "m = (v) => { match v { D.A => { 1 } D.B => { 2 } _ => { 3 } } }\nf = (s, i) => { s[i] }\n"
        first = engine.Pipeline()
        xs = first.execute("enum D { A; B }\n[D.A, D.B, D.A]")
        first.set_global("xs", xs)
        self.assertEqual(first.execute(m + "ys = [D.B, D.A, 5]\n[m(f(ys, 0)), m(f(ys, 1)), m(f(ys, 2)), m(f(xs, 0))]"),
                         [2, 1, 3, 1])
        self.assertEqual(first.execute(m + "[f(xs, 0) == D.A, f(xs, 1) == D.B, f(xs, -1)]")[:2], [True, True])
        # another pipeline: its own table, the same enum declared in another order, and another enum
        second = engine.Pipeline()
        second.set_global("xs", xs)
        self.assertEqual(second.execute("enum D { B; A }\n" + m + "[m(f(xs, 0)), m(f(xs, 1)), m(f(xs, 2)), m(D.A)]"),
                         [1, 2, 1, 1])
        self.assertEqual(second.execute("enum E { A; B }\n" + m.replace("D.", "E.") + "[m(f(xs, 0)), m(E.B)]"), [3, 2])

    def test_crafted_arm_naming_no_pattern(self):
        code = asm("LoadConst 0\nDupTop\nMatchPatternVM 3\nDupTop\nJumpIfNone @miss\nBindMatch\nPopTop\nLoadConst 1\n"
                   "Return\nmiss:\nPopTop\nPopTop\nLoadConst 2\nReturn", consts=(7, "hit", "miss"))
        self.assertEqual(engine.VM().execute(code, ()), "miss")

    def test_error_in_an_arm_names_the_match(self):
        class Weird:
            def __eq__(self, other):
                raise ValueError("no eq")
        pipeline = engine.Pipeline()
        pipeline.set_global("w", (Weird(), 1))
        with self.assertRaises(RuntimeError) as cm:
            pipeline.execute("f = (v) => {\n match v {\n (\"x\", a) => { a }\n _ => { 0 } } }\nf(tuple(\"x\", 2))\nf(w)")
        self.assertTrue(str(cm.exception).startswith("ValueError: no eq\n  2 |  match v {"), str(cm.exception))
        context = pipeline.get_last_error_context()
        self.assertEqual((context["start_byte"], context["call_stack"]), (20, [("f", 78)]))


class CallStackTest(unittest.TestCase):
    """Plain calls write their call-stack entries only once something reads the stack: every reader sees the entries
    and positions a call writing its entry at once would have left."""

    DEEP = "f = (n) => {\n if n == 0 { return 1 / 0 }\n f(n - 1) + 1\n}\n"
    STRUCT = ("struct S {\n k = 0\n m(self, n) => { g(n) }\n}\ng = (n) => {\n if n == 0 { return 1 / 0 }\n"
              "  S(0).m(n - 1)\n}\nh = (n) => { g(n) + 1 }\n")

    def stack_at_error(self, source):
        pipeline = engine.Pipeline()
        with self.assertRaisesRegex(RuntimeError, "^ZeroDivisionError"):
            pipeline.execute(source)
        stack = pipeline.get_last_error_context()["call_stack"]
        # A failed run leaves its globals in cycles: collected here, not in a later test.
        del pipeline
        gc.collect()
        return stack

    def test_error_contexts(self):
        caught = ("t = (n) => {\n try { f(n) } except { _ => { 0 } }\n}\nu = (n) => {\n t(n) + f(1)\n}\n"
                  + self.DEEP + "u(2)")
        tail = ("w = (n) => {\n if n == 0 { return 1 / 0 }\n return w(n - 1)\n}\nv = (n) => { w(n) + 1 }\n"
                "v(3)")
        for name, source, expected in [
            ("plain recursion", self.DEEP + "f(3)", [("f", 57), ("f", 44), ("f", 44), ("f", 44)]),
            # The frames a caught error left are gone from later contexts.
            ("after a caught error", caught, [("u", 136), ("f", 72), ("f", 123)]),
            # A method's body ends in a tail call: its entry follows the frame to `g`.
            ("plain calls around method calls", self.STRUCT + "h(2)", [("h", 127), ("g", 118), ("g", 94), ("g", 94)]),
            ("tail calls", tail, [("v", 84), ("w", 75)]),
        ]:
            with self.subTest(name):
                self.assertEqual(self.stack_at_error(source), expected)

    def test_recursion_depth_after_errors(self):
        # Entries written late for an error, then frames returning plainly: the stack keeps in step.
        source = ("f = (n) => {\n if n == 0 { try { 1 / 0 } except { _ => { 0 } } \n return 0 }\n f(n - 1) + 1\n}\n"
                  "x = f(30) + f(40)\n" + self.DEEP + "f(2)")
        self.assertEqual(self.stack_at_error(source), [("f", 166), ("f", 153), ("f", 153)])

class SelfCallTest(CountsAtBaseline, unittest.TestCase):
    def test_name_rebound_by_a_callee_while_the_recursion_runs(self):
        # The running recursion keeps calling the function it started with;
        # the next call by name finds the new one.
        source = ("f = (n) => { if n == 0 { rebind()\n 0 } else { f(n - 1) + 1 } }\nold = f\n"
                  "rebind = () => { f = (n) => { 1000 } }\n[f(3), f(3), old(2)]")
        for optimise in (True, False):
            with self.subTest(optimise=optimise):
                pipeline = engine.Pipeline()
                pipeline.set_optimize_override(optimise)
                self.assertEqual(pipeline.execute(source), [3, 1000, 2])

    def test_argument_computed_into_the_next_frame(self):
        # `f(n - k)` and `f(n + k)` enter the next frame with the argument
        # already in its local; anything but a small result runs as written.
        for source, expected in [
            ("f = (n) => { if n < 2 { return n }\n f(n - 1) + f(n - 2) }\n[f(15), f(1)]", [610, 1]),
            ("f = (n) => { if n > 5 { return [n] }\n f(n + 2) + [n] }\nf(0)", [6, 4, 2, 0]),
            ("f = (n) => { if n < 1 { return n }\n f(n - 0.5) + 1 }\nf(2)", 3.5),
            ("big = 2 ** 46 - 1\nf = (n) => { if n > big { return n }\n f(n + 1) }\nf(big - 1)", 2 ** 46),
            ("f = (n) => { if n == 3 { f = (m) => { 100 } }\n if n < 1 { return 0 }\n f(n - 1) + 1 }\n[f(5), f(5)]",
             [103, 100]),
            ("f = (n) => { if n < 1 { return x }\n f(n - 1) + 1 }\nx = 7\nf(4)", 11),
        ]:
            with self.subTest(source):
                self.assertEqual(engine.Pipeline().execute(source), expected)

    def test_recursion_through_bodies_that_open_blocks(self):
        # Frames whose code opens a handler, a loop or a match return only
        # once what they opened is closed: each second run sees the same.
        for source, expected in [
            ("log = []\nf = (n) => { if n < 1 { return 0 }\n try { return f(n - 1) + 1 } finally { log.append(n) } }\n"
             "[f(3), f(2), log]", [3, 2, [1, 2, 3, 1, 2]]),
            ("f = (n) => { if n < 1 { return 0 }\n try { f(n - 1) + 1 } except { _ => { -1 } } }\n[f(3), f(3)]",
             [3, 3]),
            ("f = (n) => { if n < 1 { return 0 }\n t = 0\n for i in range(n) { t = t + i }\n f(n - 1) + t }\n"
             "[f(4), f(4)]", [10, 10]),
            ("f = (n) => { match n { 0 => { 0 } k => { f(k - 1) + k } } }\n[f(4), f(4)]", [10, 10]),
        ]:
            with self.subTest(source):
                self.assertEqual(engine.Pipeline().execute(source), expected)


class AtLeast(int):
    """An expected count that may be exceeded."""

    def __eq__(self, other):
        return other >= int(self)

    __hash__ = int.__hash__

    def __repr__(self):
        return f"AtLeast({int(self)})"


class HooksSeeWrittenTest(CountsAtBaseline, unittest.TestCase):
    # Under a hook (here the profiler) every fused form runs the instructions
    # it stands for one by one, so each is counted as written. Each program
    # runs first without a hook, so the forms' caches are warm.
    CASES = [
        ("an arithmetic stored straight into a local",
         "f = (a, b) => { c = a * b\n c = c + 0.5\n c }\nf(1.5, 2.0)\nf(3, 4)", 12.5,
         {"Mul": 2, "Add": 2, "StoreLocal": AtLeast(4)}),
        # the function body's own block runs as no-ops, yet is seen as written
        ("a field read through the field cache",
         "struct P { x = 0 }\nf = (p) => { p.x + p.x }\nf(P(3))\nf(P(4))", 8,
         {"GetAttr": 4, "LoadLocal": 6, "PushBlock": 2, "PopBlock": 2}),
        ("a test and branch", "f = (n) => { if n < 2 { return n }\n f(n - 1) }\nf(3)", 1,
         {"Lt": 3, "JumpIfFalse": 3}),
        ("a receiver lent by its local",
         "struct P { x = 0 }\nf = (p) => { p.x = p.x + 1\n p.x }\nq = P(3)\nf(q)\nf(q)", 5,
         {"LoadLocal": 10, "SetAttr": 2, "GetAttr": 4}),
        ("a float field updated in place",
         "struct P { x = 0.0; v = 1.0 }\nf = (p, d) => { p.x = p.x - d * p.v\n p.x }\nq = P(3.0)\nf(q, 0.5)\nf(q, 0.5)",
         2.0, {"LoadLocal": 14, "GetAttr": 6, "Mul": 2, "Sub": 2, "SetAttr": 2}),
        # the body's block, the outer loop's and three runs of the inner one's
        ("loop blocks",
         "f = (xs) => {\n t = 0\n for x in xs { for i in range(2) { t = t + x * i } }\n t\n}\nf([1, 2, 3])", 6,
         {"PushBlock": 5, "PopBlock": 5}),
        ("lent loads", 'f = (s, d) => { d[s] = s + "!"\n d[s] + s }\ng = dict()\n[f("a", g), f("b", g), g]',
         ["a!a", "b!b", {"a": "a!", "b": "b!"}], {"SetItem": 2, "GetItem": 2, "Add": 4}),
        ("a method result and a sequence's item stored straight into locals",
         'f = (xs, d) => { s = ""\n for w in xs { n = d.get(w, 0)\n d[w] = (n + 1) % 5\n s = s + w + "," }\n'
         ' for i in range(4) { s = s + "" }\n [d, s] }\nf(["a", "b", "a"], dict())',
         [{"a": 2, "b": 1}, "a,b,a,"], {"ForIter": 4, "CallMethod": 3, "Mod": 3, "Add": 13, "ForRangeInt": 5}),
        ("a struct's own method called from the loop",
         "struct C { m(self, k) => { k } }\nc = C()\nt = 0\nfor i in range(5) { t = t + c.m(i) }\nt", 10,
         {"CallMethod": 5}),
        # the body's block, the loop's and three arms' blocks, none saving anything
        ("blocks left out of match arms",
         "f = (xs) => {\n t = 0\n for x in xs { match x { 1 => { t = t + 1 } _ => { t = t + 5 } } }\n t\n}"
         "\nf([1, 2, 1])", 7, {"PushBlock": 5, "PopBlock": 5}),
        ("a match arm's test and bindings",
         "f = (v) => { match v { (0, k) => { k } _ => { 9 } } }\n[f(tuple(0, 1)), f(tuple(1, 1)), f(3)]", [1, 9, 9],
         {"DupTop": 12, "MatchPatternVM": 5, "JumpIfNone": 5, "BindMatch": 3, "PopTop": 6}),
        # each call's body block, a guard's block and an arm's
        ("a match guard's block",
         'f = (v) => { match v { (a, b) if a > b => { a } (a, b) => { b } } }\n[f(tuple(3, 1)), f(tuple(1, 3)), f(tuple("x", "w"))]',
         [3, 3, "x"], {"PushBlock": 9, "PopBlock": 9, "BindMatch": 6, "MatchPatternVM": 4}),
        # 25 calls of f, 24 of them by f itself
        ("a self call", "f = (n) => { if n < 2 { return n }\n f(n - 1) + f(n - 2) }\nf(6)", 8,
         {"PushBlock": 25, "LoadScope": 24, "Sub": 24, "Call": 25, "Return": 25}),
    ]

    def test_hooks_see_every_fused_form_as_written(self):
        for what, source, result, expected in self.CASES:
            with self.subTest(what):
                pipeline = engine.Pipeline()
                pipeline.prepare(source)
                code = engine.Compiler().compile(pipeline.prepared_ir_to_op())
                self.assertEqual(engine.VM().execute(code), result)
                profiled = engine.VM()
                profiled.set_profile(True)
                self.assertEqual(profiled.execute(code), result)
                counts = profiled.get_profile_counts()
                self.assertEqual({name: counts[name] for name in expected}, expected)


class TestAndBranchTest(unittest.TestCase):
    def test_local_equal_to_a_constant(self):
        # LoadLocal; LoadConst; Eq; JumpIfFalse runs at once on two small
        # integers only; every other operand takes the instructions as written.
        source = ('f = (a) => {\n if a == 2 { return 1 }\n 0\n}\n'
                  '[f(2), f(3), f(2.0), f(2 ** 50), f(-2), f(True), f("2"), f(None), f(2 ** 47 - 1)]')
        self.assertEqual(engine.Pipeline().execute(source), [1, 0, 1, 0, 0, 0, 0, 0, 0])
        self.assertEqual(engine.Pipeline().execute("f = (a) => {\n if a == 1 { return 1 }\n 0\n}\n[f(True), f(1)]"),
                         [1, 1])


if __name__ == "__main__":
    unittest.main()
