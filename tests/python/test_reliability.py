"""Long runs and long chains: releases without native recursion, memory that
stays flat however much work is done. Each case runs in a child process so a
crash is a failure, not the end of the suite. `./dev test --soak` runs the
same cases at their full sizes (OMBREL_SOAK=1)."""
import os
import subprocess
import sys
import textwrap
import unittest

SOAK = os.environ.get("OMBREL_SOAK") == "1"


def size(ci, soak):
    return soak if SOAK else ci


def run_child(code, timeout=600):
    """Runs `code` in a fresh interpreter with the package; returns the process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


# Each program ends by dropping the head of a chain N long, where every link
# holds the previous one through a different kind of engine object.
CHAINS = {
    "ND declarations": "f = (n, recur) => { n }\ni = 0\nwhile i < COUNT { f = ~~(f); i = i + 1 }",
    "closures": "g = 0\ni = 0\nwhile i < COUNT { g = ((h) => { () => { h } })(g); i = i + 1 }",
    "defaults": "g = 0\ni = 0\nwhile i < COUNT { g = ((h) => { (x = h) => { x } })(g); i = i + 1 }",
    "struct instances": "struct Node { next = None }\ng = None\ni = 0\nwhile i < COUNT { g = Node(g); i = i + 1 }",
    "bound methods": "struct Node { next = None\n get(self) => { self.next } }\ng = None\ni = 0\n"
                     "while i < COUNT { g = Node(g).get; i = i + 1 }",
}


class ChainReleaseTests(unittest.TestCase):
    def test_long_chains_release_without_recursion(self):
        n = size(100_000, 1_000_000)
        for kind, program in CHAINS.items():
            with self.subTest(kind):
                source = program.replace("COUNT", str(n)) + "\ng = 0\nf = 0\nprint('released')\n"
                proc = run_child(f"""
                    from ombrel._engine import Pipeline
                    Pipeline().execute({source!r})
                """)
                self.assertEqual((proc.returncode, proc.stdout.strip()), (0, "released"), proc.stderr[-2000:])

    def test_long_chain_of_code_objects(self):
        # Code objects holding code objects as constants, built through Python.
        proc = run_child(f"""
            import sys
            sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
            from vm_asm import asm
            c = asm("LoadConst 0\\nReturn", consts=(1,))
            for _ in range({size(100_000, 1_000_000)}):
                c = asm("LoadConst 0\\nReturn", consts=(c,))
            del c
            print("released")
        """)
        self.assertEqual((proc.returncode, proc.stdout.strip()), (0, "released"), proc.stderr[-2000:])


def growth_mb(program, small, large):
    """Runs `program` (COUNT replaced) at the small size, then at the large one on a
    fresh pipeline in the same child; returns how far the peak resident size rose."""
    proc = run_child(f"""
        import resource
        from ombrel._engine import Pipeline
        def run(n):
            Pipeline().execute({program!r}.replace("COUNT", str(n)))
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        before = run({small})
        print((run({large}) - before) / 1024)
    """)
    if proc.returncode != 0:
        raise AssertionError(proc.stderr[-2000:])
    return float(proc.stdout.split()[-1])


# Programs whose memory must not depend on how many iterations they run.
FLAT = {
    "caught exceptions at module level": "i = 0\nwhile i < COUNT {\n"
        " try { x = 1 / 0 } except { e: ZeroDivisionError => { y = i } }\n i = i + 1\n}",
    "caught exceptions in a function": "h = () => { i = 0\n while i < COUNT {\n"
        " try { x = 1 / 0 } except { _ => { y = i } }\n i = i + 1 } }\nh()",
}


class FlatMemoryTests(unittest.TestCase):
    def test_memory_does_not_grow_with_iterations(self):
        small, large = 10_000, size(200_000, 2_000_000)
        for name, program in FLAT.items():
            with self.subTest(name):
                self.assertLess(growth_mb(program, small, large), 4)


if __name__ == "__main__":
    unittest.main()
