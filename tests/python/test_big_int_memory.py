"""Big integers and other values that outgrow the memory a program may use,
as users run it: refused before they are computed (the memory limit, an
address-space cap), a MemoryError and status 1 rather than an abort, and
Ctrl-C heard between long steps. JIT on and off."""
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SQUARING = "x = 3\nprint(\"started\", flush=True)\nwhile True { x = x * x }\n"
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def runner(source, env=None, cap_mb=None):
    """A started runner on `source`, under an address-space cap of `cap_mb` when given."""
    directory = tempfile.mkdtemp()
    path = os.path.join(directory, "main.omb")
    with open(path, "w", encoding="utf-8") as f:
        f.write(source)

    def cap():
        if cap_mb:
            resource.setrlimit(resource.RLIMIT_AS, (cap_mb << 20, cap_mb << 20))

    env = dict(os.environ, XDG_CACHE_HOME=directory, OMBREL_CONFIG=os.path.join(directory, "none.toml"),
               **(env or {}))
    proc = subprocess.Popen([sys.executable, "-m", "ombrel", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, cwd=directory, preexec_fn=cap)
    return proc, path


MODES = {"jit off": "jit:off", "jit on": "jit"}


class BigIntMemoryTests(unittest.TestCase):
    @unittest.skipIf(UNDER_SANITIZER, "the sanitizer's shadow memory does not fit under an address-space cap")
    def test_squaring_under_an_address_space_cap_raises(self):
        for mode, optimize in MODES.items():
            with self.subTest(mode):
                proc, path = runner(SQUARING, {"OMBREL_OPTIMIZE": optimize}, cap_mb=200)
                out, err = proc.communicate(timeout=120)
                self.assertEqual((proc.returncode, out), (1, "started\n"), err)
                self.assertRegex(err, rf"^{path}: MemoryError: integer result of about \d+ bytes needs more memory "
                                      r"than the process can get\n  3 \| while True")

    @unittest.skipIf(UNDER_SANITIZER, "the sanitizer's shadow memory does not fit under an address-space cap")
    def test_values_that_use_up_the_address_space_raise(self):
        # The first error a process reports, and the end of the pipeline that
        # holds all that memory, come when there is none left. Where memory
        # runs out moves with the cap: a few caps meet more of those places.
        cases = {"lists appended": "x = []\nwhile True { x.append([1, 2, 3]) }\n",
                 "a dict of lists": "d = dict()\ni = 0\nwhile True { d[i] = [i]\n i = i + 1 }\n",
                 "struct instances appended": "struct P { x = 0 }\nx = []\nwhile True { x.append(P(1)) }\n"}
        for (name, source), (mode, optimize), cap in [(c, m, cap) for c in cases.items() for m in MODES.items()
                                                      for cap in (185, 192, 200)]:
            with self.subTest(name, mode=mode, cap=cap):
                proc, path = runner(source, {"OMBREL_OPTIMIZE": optimize}, cap_mb=cap)
                out, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, 1, err)
                self.assertRegex(err, rf"^{path}: MemoryError")
                self.assertNotIn("terminate", err)

    def test_results_past_the_memory_limit_are_refused_at_once(self):
        # Each would take more than the limit of 256 MB: refused before it is computed.
        cases = {"product": "x = 1 << 1200000000\ny = x * x", "power": "y = 7 ** 3000000000",
                 "shift": "y = 5 << 4000000000"}
        for (name, line), (mode, optimize) in [(c, m) for c in cases.items() for m in MODES.items()]:
            with self.subTest(name, mode=mode):
                start = time.monotonic()
                proc, _ = runner(f"try {{ {line} }} except {{ e: MemoryError => {{ print(e) }} }}\n",
                                 {"OMBREL_OPTIMIZE": optimize + ",memory:256"})
                out, err = proc.communicate(timeout=120)
                self.assertEqual((proc.returncode, err), (0, ""))
                self.assertRegex(out, r"^integer result of about \d+ bytes exceeds the memory limit\n$")
                self.assertLess(time.monotonic() - start, 10)

    def test_ctrl_c_is_heard_between_long_steps(self):
        # The loop itself takes a handful of instructions, far fewer than the
        # interrupt poll's period: each long step looks for Ctrl-C itself.
        for mode, optimize in MODES.items():
            with self.subTest(mode):
                proc, path = runner(SQUARING, {"OMBREL_OPTIMIZE": optimize})
                self.assertEqual(proc.stdout.readline(), "started\n")
                time.sleep(2.5)  # a step now takes a second or more
                start = time.monotonic()
                proc.send_signal(signal.SIGINT)
                out, err = proc.communicate(timeout=120)
                self.assertEqual((proc.returncode, err), (130, f"{path}: KeyboardInterrupt\n"))
                self.assertLess(time.monotonic() - start, 10)


if __name__ == "__main__":
    unittest.main()
