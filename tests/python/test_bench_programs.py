"""The whole-program benchmarks stay honest: at the small sizes their
instruction counts are taken at, each Ombrel program prints what its Python
twin prints."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from run_programs import HELPERS, PROGRAMS, SIZES  # noqa: E402


class BenchProgramsTest(unittest.TestCase):
    def test_each_program_agrees_with_its_python_twin(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, (full, small, _) in SIZES.items():
                with self.subTest(name):
                    outputs = []
                    for ext, argv in (("omb", [sys.executable, "-m", "ombrel"]), ("py", [sys.executable])):
                        with open(os.path.join(PROGRAMS, f"{name}.{ext}"), encoding="utf-8") as f:
                            text = f.read()
                        self.assertIn(full, text)
                        path = os.path.join(tmp, f"{name}.{ext}")
                        with open(path, "w", encoding="utf-8") as f:
                            f.write(text.replace(full, small))
                        for helper in HELPERS.get(name, []):
                            shutil.copy(os.path.join(PROGRAMS, f"{helper}.{ext}"), tmp)
                        proc = subprocess.run(argv + [path], capture_output=True, text=True, timeout=120)
                        self.assertEqual(proc.returncode, 0, proc.stderr)
                        outputs.append(proc.stdout)
                    self.assertEqual(outputs[0], outputs[1])


if __name__ == "__main__":
    unittest.main()
