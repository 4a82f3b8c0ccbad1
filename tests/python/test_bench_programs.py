"""The whole-program benchmarks stay honest: at the small sizes their
instruction counts are taken at, each Ombrel program prints what its Python
twin prints."""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from run_programs import HELPERS, PROGRAMS, SIZES  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "bench", "everyday"))
import run as everyday  # noqa: E402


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


class EverydayProgramsTest(unittest.TestCase):
    def test_both_forms_print_what_the_python_twin_prints(self):
        # A quarter of the callgrind size, with the JIT off and on: every
        # fast path these programs take must print what CPython prints.
        def outputs(name, tmp):
            paths = everyday.written(tmp, name, max(1, everyday.PROGRAMS[name] // 4))
            runs = [("cpython", paths["cpython"], False)]
            runs += [(f"{form} jit={jit}", paths[form], jit) for form in ("module", "function")
                     for jit in (False, True)]
            found = {}
            for label, path, jit in runs:
                argv, env = everyday.argv_of(path, jit)
                env["XDG_CACHE_HOME"] = tmp
                proc = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=120)
                found[label] = (proc.returncode, proc.stdout, proc.stderr)
            return found

        with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(4) as pool:
            futures = {}
            for name in everyday.PROGRAMS:
                os.mkdir(os.path.join(tmp, name))
                futures[name] = pool.submit(outputs, name, os.path.join(tmp, name))
            for name, future in futures.items():
                found = future.result()
                want = found.pop("cpython")
                self.assertEqual(want[0], 0, want[2])
                for label, got in found.items():
                    with self.subTest(name, run=label):
                        self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
