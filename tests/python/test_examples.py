"""Every example program runs through the `ombrel` program with its expected output."""
import glob
import os
import subprocess
import sys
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


if __name__ == "__main__":
    unittest.main()
