"""Inputs the VM fuzzer (tests/fuzz/vm_fuzz.cpp) found, kept as rows: each
ran a hand-built code object into a fault. The VM must end each one with a
value or an exception, and let go of every object it read."""
import gc
import unittest
import weakref

from vm_asm import E, asm


class Held:
    """A global whose lifetime the rows watch."""


class Ctx:
    def __init__(self, **names):
        self.globals = names


def freed_after(text, **kw):
    """Runs `text` with the global `o` bound to a fresh object in the
    context's globals; whether that object is gone once the run, the VM and
    the context are."""
    obj = Held()
    ref = weakref.ref(obj)
    vm = E.VM()
    vm.set_context(Ctx(o=obj))
    del obj
    try:
        vm.execute(asm(text, **kw), ())
    except Exception:  # noqa: BLE001 - the rows care about what stays alive
        pass
    del vm
    gc.collect()
    return ref() is None


class HostGlobalsTest(unittest.TestCase):
    # Each read of a Python global kept the object alive for good.
    ROWS = {
        "load_scope": ("LoadScope 0\nPopTop\nLoadConst 0\nReturn", {}),
        "load_global": ("LoadGlobal 0\nPopTop\nLoadConst 0\nReturn", {}),
        "load_in_a_loop": ("""
            LoadConst 0
            StoreLocal 0
          top:
            LoadScope 0
            PopTop
            LoadLocal 0
            LoadConst 1
            Add
            DupTop
            StoreLocal 0
            LoadConst 2
            Lt
            JumpIfTrue @top
            LoadConst 0
            Return""", {"consts": (0, 1, 50), "nlocals": 1}),
        "failed_call_leaves_it_on_the_stack": ("LoadScope 0\nLoadConst 0\nCall 0\nReturn", {"consts": (1.5,)}),
        "returned_then_dropped": ("LoadScope 0\nReturn", {}),
    }

    def test_rows(self):
        for name, (text, kw) in self.ROWS.items():
            kw = {"names": ("o",), "consts": (None,), "nlocals": 1, **kw}
            with self.subTest(name):
                self.assertTrue(freed_after(text, **kw))

    def test_a_global_read_twice_is_one_value(self):
        obj = Held()
        vm = E.VM()
        vm.set_context(Ctx(o=obj))
        self.assertIs(vm.execute(asm("LoadScope 0\nLoadScope 0\nIs\nReturn", names=("o",)), ()), True)
        self.assertIs(vm.execute(asm("LoadScope 0\nReturn", names=("o",)), ()), obj)


if __name__ == "__main__":
    unittest.main()
