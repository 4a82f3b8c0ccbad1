"""The sys module as a Python extension module, its place in the built package,
and how an exit with a message ends a program."""
import ctypes
import importlib.util
import os
import struct
import subprocess
import sys
import tempfile
import textwrap
import unittest

import ombrel
import ombrel_sys

PKG_DIR = os.path.dirname(ombrel.__file__)
ORDER = ["PROTOCOL", "argv", "environ", "executable", "version", "platform", "cpu_count", "exit"]


def fresh_module():
    """A new module object from the same library: its execution takes a new snapshot."""
    spec = importlib.util.find_spec("ombrel_sys")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_python(code, *args, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, env=env)


class PythonFaceTest(unittest.TestCase):
    def test_both_names_and_the_attribute_order(self):
        import ombrel.ombrel_sys as in_package

        for module in (ombrel_sys, in_package):
            with self.subTest(module=module.__name__):
                self.assertEqual([k for k in vars(module) if not k.startswith("__")], ORDER)
                self.assertEqual(module.__doc__, "")
        self.assertEqual(in_package.__name__, "ombrel.ombrel_sys")

    def test_values_describe_this_process(self):
        m = ombrel_sys
        self.assertRegex(m.PROTOCOL, r"^[a-z]{4}$")
        self.assertEqual(m.argv, sys.orig_argv)
        self.assertEqual(list(m.environ.items()), list(os.environ.items()))
        self.assertEqual(m.executable, os.readlink("/proc/self/exe"))
        self.assertEqual((m.version, m.platform), ("0.1.1", "linux"))
        self.assertEqual(m.cpu_count, max(os.sysconf("SC_NPROCESSORS_ONLN"), 1))
        self.assertIs(type(m.cpu_count), int)

    def test_exit(self):
        for args, code in [((), 0), ((2,), 2), ((None,), None), (("bye",), "bye")]:
            with self.subTest(args=args):
                with self.assertRaises(SystemExit) as caught:
                    ombrel_sys.exit(*args)
                self.assertEqual(caught.exception.code, code)
        self.assertEqual(ombrel_sys.exit.__code__.co_filename, "<string>")

    def test_exit_ends_the_process_like_python(self):
        for call, status, err in [("exit()", 0, b""), ("exit(3)", 3, b""), ('exit("bye")', 1, b"bye\n")]:
            with self.subTest(call=call):
                proc = run_python(f"import ombrel_sys; ombrel_sys.{call}")
                self.assertEqual((proc.returncode, proc.stderr), (status, err))

    def test_each_module_object_takes_a_new_snapshot(self):
        os.environ["OMBREL_SYS_SNAPSHOT"] = "1"
        self.addCleanup(os.environ.pop, "OMBREL_SYS_SNAPSHOT", None)
        first = fresh_module()
        os.environ["OMBREL_SYS_SNAPSHOT"] = "2"
        second = fresh_module()
        self.assertEqual((first.environ["OMBREL_SYS_SNAPSHOT"], second.environ["OMBREL_SYS_SNAPSHOT"]), ("1", "2"))
        self.assertIsNot(first.environ, second.environ)

    def test_repeated_environment_name_keeps_its_place_and_takes_the_later_value(self):
        libc = ctypes.CDLL(None)
        environ = ctypes.c_void_p.in_dll(libc, "environ")
        entries = [b"OMBREL_A=1", b"OMBREL_B=2", b"OMBREL_A=3", b"NO_EQUALS_SIGN", b"=empty name", None]
        array = (ctypes.c_char_p * len(entries))(*entries)
        saved = environ.value
        environ.value = ctypes.addressof(array)
        try:
            module = fresh_module()
        finally:
            environ.value = saved
        self.assertEqual(list(module.environ.items()), [("OMBREL_A", "3"), ("OMBREL_B", "2"), ("", "empty name")])

    def test_invalid_utf8_is_replaced_as_python_replaces_it(self):
        samples = [b"ok", b"a\xffb", b"\xe2\x82", b"\xe0\x80\x80", b"\xed\xa0\x80x", b"\xf4\x90\x80\x80",
                   b"\xc0\xaf", b"\xf0\x9f\x98\x80", b"\xe2\x82\xac\x80"]
        env = dict(os.environb)
        env[b"OMBREL_BAD"] = b"v\xfe\xc3"
        proc = run_python("""
            import ombrel_sys, sys
            print(ascii(ombrel_sys.argv[-9:]))
            print(ascii(ombrel_sys.environ["OMBREL_BAD"]))
        """, *samples, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.decode().splitlines()
        self.assertEqual(lines[0], ascii([s.decode("utf-8", "replace") for s in samples]))
        self.assertEqual(lines[1], ascii(b"v\xfe\xc3".decode("utf-8", "replace")))


class BuiltPackageTest(unittest.TestCase):
    def test_one_library_under_three_names(self):
        suffix = os.path.basename(ombrel_sys.__file__)[len("ombrel_sys"):]
        real = os.path.realpath(os.path.join(PKG_DIR, "ombrel_sys" + suffix))
        for path in (os.path.join(PKG_DIR, "libombrel_sys.so"), os.path.join(os.path.dirname(PKG_DIR), "ombrel_sys" + suffix)):
            with self.subTest(path=path):
                self.assertTrue(os.path.islink(path))
                self.assertEqual(os.path.realpath(path), real)
        self.assertFalse(os.path.islink(real))

    def test_exports(self):
        import ombrel._engine as engine

        engine_path = engine.__file__
        callbacks = ["ombrel_call_builtin", "memo_lookup", "memo_store"]
        expected = {
            engine_path: ["PyInit__engine", "ombrel_unbox_int", "ombrel_unbox_float"] + callbacks,
            os.path.join(PKG_DIR, "libombrel_sys.so"): ["PyInit_ombrel_sys", "ombrel_plugin_init"] + callbacks,
        }
        for path, names in expected.items():
            with self.subTest(path=os.path.basename(path)):
                proc = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True)
                exported = {line.split()[-1] for line in proc.stdout.splitlines() if " T " in line}
                self.assertLessEqual(set(names), exported)
                # Nothing else of the plugin is visible; the engine keeps its two test counts.
                if "sys" in os.path.basename(path):
                    self.assertEqual(exported, set(names))

    def test_call_backs_work_from_both_libraries(self):
        import ombrel._engine as engine

        for path in (engine.__file__, os.path.join(PKG_DIR, "libombrel_sys.so")):
            with self.subTest(path=os.path.basename(path)):
                lib = ctypes.CDLL(path)
                builtin = lib.ombrel_call_builtin
                builtin.restype = ctypes.c_int64
                builtin.argtypes = [ctypes.c_uint64] * 4
                seven = 0x7FF8000000000000 + 7
                self.assertEqual(builtin(0, seven, 0, 1), int.from_bytes(struct.pack("<d", 7.0), "little"))
                lookup, store = lib.memo_lookup, lib.memo_store
                lookup.restype = ctypes.c_int64
                lookup.argtypes = [ctypes.c_uint64, ctypes.c_uint64]
                store.argtypes = [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int64]
                self.assertEqual(lookup(5, 6), -1)
                store(5, 6, 99)
                self.assertEqual(lookup(5, 6), 99)

    def test_plugin_library_needs_no_front_end(self):
        proc = subprocess.run(["ldd", os.path.join(PKG_DIR, "libombrel_sys.so")], capture_output=True, text=True)
        for heavy in ("LLVM", "icu", "tree-sitter", "tomlplusplus", "python"):
            self.assertNotIn(heavy.lower(), proc.stdout.lower())


class ProgramExitTest(unittest.TestCase):
    """`exit` with a message ends a program as Python ends on it: the text on
    standard error and status 1, never a silent success."""

    def run_program(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".omb", delete=False) as f:
            f.write(text)
        self.addCleanup(os.remove, f.name)
        return subprocess.run([sys.executable, "-m", "ombrel", f.name], capture_output=True, text=True)

    def test_exit_codes_and_messages(self):
        cases = [
            ('print("a")\nexit("bye")\nprint("b")', 1, "a\n", "bye\n"),
            ('exit(None)', 0, "", ""),
            ('exit([1, 2])', 1, "", "[1, 2]\n"),
            ('try { exit("bye") } finally { print("cleanup") }', 1, "cleanup\n", "bye\n"),
            ('try { exit(4) } finally { print("cleanup") }', 4, "cleanup\n", ""),
        ]
        for text, status, out, err in cases:
            with self.subTest(text=text):
                proc = self.run_program(text)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (status, out, err))

    def test_sys_imported_in_a_program(self):
        head = 'import("sys")\n'
        cases = [
            ("print(sys.platform, sys.version, sys.cpu_count >= 1)", 0, "linux 0.1.1 True\n", ""),
            ('print("a")\nsys.exit(3)\nprint("b")', 3, "a\n", ""),
            ('try { sys.exit(3) } finally { print("finally") }', 3, "finally\n", ""),
            ("sys.exit()", 0, "", ""),
            ('sys.exit("bye")', 1, "", "bye\n"),
        ]
        for text, status, out, err in cases:
            with self.subTest(text=text):
                proc = self.run_program(head + text)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (status, out, err))


if __name__ == "__main__":
    unittest.main()
