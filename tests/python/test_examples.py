"""Every example program runs through the `ombrel` program with its expected output."""
import glob
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class ExampleTests(unittest.TestCase):
    def test_examples(self):
        programs = sorted(glob.glob(os.path.join(ROOT, "examples", "*.omb")))
        self.assertTrue(programs)
        for program in programs:
            with self.subTest(os.path.basename(program)):
                with open(program[:-4] + ".out", encoding="utf-8") as f:
                    expected = f.read()
                proc = subprocess.run([sys.executable, "-m", "ombrel", program], capture_output=True, text=True,
                                      timeout=120)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout, expected)
                self.assertEqual(proc.stderr, "")


class StartTests(unittest.TestCase):
    # Loaded at start, these would cost every program their relocations; they
    # are opened on first use (ICU, the thread pool with the C++ runtime's
    # shared library) or compiled in (toml++, xxHash, fmt, the C++ runtime).
    # The sanitizer build keeps the C++ runtime's shared library: the
    # sanitizers replace its allocation functions.
    NOT_AT_START = ("libicuuc", "libicudata", "libtomlplusplus", "libxxhash", "libfmt", "libtbb", "libombrel_tbb") + (
        () if "libasan" in os.environ.get("LD_PRELOAD", "") else ("libstdc++",))

    def run_program(self, source, status=0):
        # The program prints the libraries mapped into its own process, from
        # an atexit handler: the runner ends the process itself once they ran.
        code = ("import atexit, runpy, sys\n"
                "atexit.register(lambda: print(open('/proc/self/maps').read(), flush=True))\n"
                "sys.argv = ['ombrel', sys.argv[1]]\n"
                "runpy.run_module('ombrel', run_name='__main__')\n")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "p.omb")
            with open(path, "w", encoding="utf-8") as f:
                f.write(source)
            proc = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, status, proc.stderr)
        self.assertIn("libpython", proc.stdout)
        return proc.stdout, proc.stderr

    def test_tool_libraries_stay_unloaded(self):
        out, err = self.run_program('print("hi")\n')
        self.assertTrue(out.startswith("hi\n"), err)
        for lib in self.NOT_AT_START:
            self.assertNotIn(lib, out)

    def test_thread_mode_opens_the_pool_when_needed(self):
        out, err = self.run_program('pragma("nd_mode", "thread")\nprint([10, 20, 30].[~> (x) => { x + 1 }])\n')
        self.assertTrue(out.startswith("[11, 21, 31]\n"), err)
        self.assertIn("libombrel_tbb", out)
        self.assertIn("libtbb", out)

    def test_case_mapping_opens_icu_when_needed(self):
        # A non-ASCII pragma word needs the full case tables.
        out, err = self.run_program('pragma("\u00d3PTIMIZE", 1)\nprint(1)\n', status=1)
        self.assertIn("Unknown pragma directive: '\u00f3ptimize'", err)
        self.assertIn("libicuuc", out)


if __name__ == "__main__":
    unittest.main()
