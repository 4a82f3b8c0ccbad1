"""What a program's globals hold at its end is let go as before, however much of it is plain data: a Python
object's `__del__` runs, a file left open is flushed, and a function an `atexit` handler keeps still reads the
globals, which go once the handlers have run, through the runner, JIT off and on."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_util import run_file  # noqa: E402

HELPER = """import atexit


class Noisy:
    def __init__(self, name):
        self.name = name

    def __del__(self):
        print("del", self.name, flush=True)


def at_end(f):
    atexit.register(lambda: print("at exit", f(), flush=True))
"""

PROGRAM = """h = import("helper")
records = []
for i in range(2000) {
  records.append({"id": i, "tags": [str(i), "x", tuple(i, 1.5)], "dims": {"w": i, "h": [i, i]}})
}
handlers = [(x) => { x + len(records) }, () => { records[-1]["id"] }]
keep = {"deep": [[h.Noisy("nested")], {"n": h.Noisy("in a dict")}], "f": handlers[0]}
out = open("out.txt", "w")
box = [{"file": out}]
out.write("written at the end\\n")
PLACE
print(keep["f"](1))
"""


class ExitReleaseTest(unittest.TestCase):
    def test_finalisers_and_files(self):
        places = {
            "globals": "",
            "a closure": "main = () => {\n  mine = [h.Noisy(\"captured\"), records]\n  () => { len(mine) }\n}\n"
                         "kept = main()\n",
        }
        for place, text in places.items():
            for jit in (False, True):
                with self.subTest(place=place, jit=jit):
                    source = PROGRAM.replace("PLACE", text) + "print(open(\"out.txt\").read() == \"\")\n"
                    status, stdout, stderr = run_file(source, files={"helper.py": HELPER}, jit=jit)
                    self.assertEqual((status, stderr), (0, ""))
                    lines = stdout.splitlines()
                    # The file is flushed only when it goes, after the program's last line.
                    self.assertEqual(lines[:2], ["2001", "True"])
                    dels = ["del nested", "del in a dict"] + (["del captured"] if place != "globals" else [])
                    self.assertEqual(sorted(lines[2:]), sorted(dels))

    def test_a_file_left_open_is_complete(self):
        source = PROGRAM.replace("PLACE", "")
        with tempfile.TemporaryDirectory() as tmp:
            for jit in (False, True):
                with self.subTest(jit=jit):
                    status, _, stderr = run_file(source.replace("out.txt", os.path.join(tmp, "out.txt")),
                                                 files={"helper.py": HELPER}, jit=jit)
                    self.assertEqual((status, stderr), (0, ""))
                    with open(os.path.join(tmp, "out.txt"), encoding="utf-8") as f:
                        self.assertEqual(f.read(), "written at the end\n")

    def test_an_exit_handler_reads_the_globals_before_they_go(self):
        # The handler holds a program function, and so the globals: they go
        # once it has run, their finalisers after its line and the file whole.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "out.txt")
            source = PROGRAM.replace("PLACE", "h.at_end(handlers[1])").replace("out.txt", path)
            for jit in (False, True):
                with self.subTest(jit=jit):
                    status, stdout, stderr = run_file(source, files={"helper.py": HELPER}, jit=jit)
                    self.assertEqual((status, stderr), (0, ""))
                    lines = stdout.splitlines()
                    self.assertEqual(lines[:2], ["2001", "at exit 1999"])
                    self.assertEqual(sorted(lines[2:]), ["del in a dict", "del nested"])
                    with open(path, encoding="utf-8") as f:
                        self.assertEqual(f.read(), "written at the end\n")

    def test_globals_a_python_module_holds_go_at_the_end(self):
        # A Python module keeps one of the program's functions, and so its globals, past the end: they let go
        # of what they hold once the program has ended, as CPython's teardown clears its modules. What can
        # own a finaliser goes first, while the plain values and functions a finaliser reads are still there.
        keeper = HELPER.replace("import atexit", "kept = []") + (
            "\n\nclass Guard:\n    def __init__(self, f, tag):\n        self.f = f\n        self.tag = tag\n\n"
            "    def __del__(self):\n        self.f(self.tag)\n\n\ndef keep(f):\n    kept.append(f)\n")
        source = """h = import("helper")
count = 1
show = (tag) => { print(tag, "sees", count) }
h.keep(show)
noisy = h.Noisy("held by a global")
box = [{"n": h.Noisy("in a dict in a list")}]
guard = h.Guard(show, "guard")
make = () => {
  mine = [h.Noisy("captured")]
  () => { len(mine) }
}
kept = make()
struct Holder { item = None }
holder = Holder(h.Noisy("in an instance"))
out = open("OUT", "w")
out.write("written at the end\\n")
count = 2
print("end", kept())
"""
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "out.txt")
            for jit in (False, True):
                with self.subTest(jit=jit):
                    status, stdout, stderr = run_file(source.replace("OUT", path), files={"helper.py": keeper},
                                                      jit=jit)
                    self.assertEqual((status, stderr), (0, ""))
                    lines = stdout.splitlines()
                    # CPython's twin prints these; its collector picks the order of the finalisers.
                    self.assertEqual(lines[0], "end 1")
                    self.assertEqual(sorted(lines[1:]), ["del captured", "del held by a global",
                                                         "del in a dict in a list", "del in an instance",
                                                         "guard sees 2"])
                    with open(path, encoding="utf-8") as f:
                        self.assertEqual(f.read(), "written at the end\n")


if __name__ == "__main__":
    unittest.main()
