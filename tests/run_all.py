"""Runs every test suite of the project and ends with one summary line.

The include-layering check reads the sources against the README's order;
ctest runs the native unit tests; unittest runs the Python surface tests
under tests/python against the built package (on PYTHONPATH via ./dev).
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def native_test_env():
    """The sanitizer runtimes are preloaded and leak checks are off for the uninstrumented interpreter, whose own
    allocations at exit would drown the report; the native tests link the runtimes themselves and are checked whole."""
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        del env["LD_PRELOAD"]
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=1"
    return env


def run_ctest(build_dir):
    proc = subprocess.run(
        ["ctest", "--test-dir", build_dir, "--output-on-failure", "-j", str(os.cpu_count() or 2)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=native_test_env())
    out = proc.stdout
    sys.stdout.write(out[-20000:] if proc.returncode else "\n".join(out.splitlines()[-3:]) + "\n")
    m = re.search(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)", out)
    if m:
        failed, total = int(m.group(2)), int(m.group(3))
        return total - failed, failed
    if "No tests were found" in out:
        return 0, 0
    return 0, 1 if proc.returncode else 0


def run_unittest(pattern="test*.py"):
    # A suite started in the background inherits an ignored SIGINT, and then
    # Python never turns Ctrl-C into KeyboardInterrupt: the tests that stop an
    # endless loop with a simulated Ctrl-C would run forever.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    suite = unittest.defaultTestLoader.discover(os.path.join(ROOT, "tests", "python"), pattern=pattern,
                                                top_level_dir=os.path.join(ROOT, "tests", "python"))
    result = unittest.TextTestRunner(verbosity=1, stream=sys.stdout).run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    return result.testsRun - failed - len(result.skipped), failed, len(result.skipped)


def run_layering():
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "check_layering.py")],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(proc.stdout)
    return (0, 1) if proc.returncode else (1, 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--soak", action="store_true", help="only the long runs, at their full sizes")
    args = ap.parse_args()
    if args.soak:
        # The reliability tests read the switch and scale their runs to millions,
        # the hostile texts to 10 MB.
        os.environ["OMBREL_SOAK"] = "1"
        pp, pf, ps = (sum(counts) for counts in zip(run_unittest("test_reliability.py"),
                                                    run_unittest("test_hostile_sources.py")))
        print(f"{pp} passed, {pf} failed" + (f", {ps} skipped" if ps else ""))
        return 1 if pf else 0
    print("== include layering", flush=True)
    lp, lf = run_layering()
    print("== native tests (ctest)", flush=True)
    cp, cf = run_ctest(args.build_dir)
    print("== Python tests (unittest)", flush=True)
    pp, pf, ps = run_unittest()
    passed, failed = lp + cp + pp, lf + cf + pf
    print(f"{passed} passed, {failed} failed" + (f", {ps} skipped" if ps else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
