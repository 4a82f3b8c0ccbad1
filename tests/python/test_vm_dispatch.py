"""The machine code of the dispatch loop and the VM's executable forms."""
import glob
import os
import shutil
import subprocess
import unittest

import ombrel._engine as engine

LOOP_SYMBOL = "_ZN6ombrel17run_dispatch_loopERNS_7VMStateERNS_6VMHostE"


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


if __name__ == "__main__":
    unittest.main()
