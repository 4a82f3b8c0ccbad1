"""Native plugins: the test plugin (tests/plugins) loaded as "http" from a
temporary OMBREL_STDLIB_PATH, its functions, objects and descriptor checks."""
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

import ombrel
from ombrel import _engine as e

BUILT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(ombrel.__file__))), "..", "test_plugins",
                     "libombrel_http.so")


class PluginTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        shutil.copy(BUILT, os.path.join(self.tmp.name, "libombrel_http.so"))
        self.env = mock.patch.dict(os.environ, {"OMBREL_STDLIB_PATH": f":{self.tmp.name}/nowhere::{self.tmp.name}"})
        self.env.start()
        self.pipeline = e.Pipeline()

    def tearDown(self):
        self.env.stop()
        self.tmp.cleanup()

    def load(self, mode=None):
        with mock.patch.dict(os.environ, {"TEST_PLUGIN_MODE": mode or ""}):
            return e.ImportLoader(self.pipeline.globals())("http")

    def test_functions(self):
        http = self.load()
        self.assertEqual(type(http).__name__, "ModuleNamespace")
        self.assertEqual((http.answer, http.version_text), (42, "1.2"))
        self.assertEqual(repr(http.add), "<native plugin fn 'add'>")
        self.assertEqual(dir(http)[:4], sorted(dir(http))[:4])
        self.assertEqual(http.add(2, 3), 5)
        self.assertEqual(http.alias(1, 1), 2)
        self.assertEqual(http.echo([1, "x", (2.5, None)]), [1, "x", (2.5, None)])
        self.assertEqual(http.greet("you"), "hello you")
        self.assertEqual(http.count(), 0)
        self.assertEqual(getattr(http, "a::b")(), 99)
        self.assertEqual(repr(getattr(http, "a::b")), "<native plugin fn 'b'>")
        cases = [(http.fail, "boom \ufffd!"), (http.fail_null, "plugin error (code 4294967295)"),
                 (http.exit, "exit(7)"), (http.exit_minus, "exit(-1)")]
        for fn, text in cases:
            with self.subTest(fn=fn), self.assertRaises(RuntimeError) as cm:
                fn()
            self.assertEqual(str(cm.exception), text)
        with self.assertRaises(TypeError) as cm:
            http.add(1, b=2)
        self.assertEqual(str(cm.exception), "add() got an unexpected keyword argument 'b'")
        with self.assertRaisesRegex(TypeError, "cannot pass value of type 'object' to a native plugin"):
            http.echo(object())
        # dicts pass, keys and values converted in order; a key no dict can hold is refused
        self.assertEqual(http.echo({"a": [1, {2: None}], (1, "t"): 2.5}), {"a": [1, {2: None}], (1, "t"): 2.5})

        class HashedList(list):
            __hash__ = object.__hash__

        with self.assertRaisesRegex(TypeError, "unhashable type: 'list'"):
            http.echo({"ok": 1, HashedList([1]): 2})
        with self.assertRaisesRegex(TypeError, "cannot pass value of type 'set' to a native plugin"):
            http.echo({"s": {1}})
        with self.assertRaises(TypeError):
            type(http.add)()

    def test_objects_and_drops(self):
        http = self.load()
        base = http.drops()
        obj = http.make(0)  # handle 0 is an object too
        self.assertEqual(repr(obj), "<native plugin object>")
        self.assertEqual(obj.id, 0)
        self.assertEqual(obj.value(), 0)
        method = obj.plus
        self.assertEqual(repr(method), "<native plugin method 'plus'>")
        self.assertEqual(method(5), 5)
        sibling = obj.sibling
        self.assertEqual(sibling.id, 1)
        self.assertEqual(obj.child().value(), 100)  # a child made and dropped
        with self.assertRaisesRegex(AttributeError, "'NativePluginObject' object has no attribute '_x'"):
            obj._x
        self.assertEqual(obj.quit.__class__.__name__, "NativePluginBoundMethod")  # an exit reading an attribute falls back
        with self.assertRaisesRegex(RuntimeError, "^no such method$"):
            obj.nope()
        self.assertEqual(http.echo(obj).id, 0)
        del obj, sibling
        gc.collect()
        self.assertEqual(http.drops() - base, 2)  # the child and the sibling
        del method
        gc.collect()
        self.assertEqual(http.drops() - base, 3)  # the method held the last reference
        # Released on another thread: dropped exactly once.
        holder = [http.make(5)]
        t = threading.Thread(target=holder.clear)
        t.start()
        t.join()
        self.assertEqual(http.drops() - base, 4)

    def test_two_threads_inside_at_once(self):
        http = self.load()
        seen = []
        threads = [threading.Thread(target=lambda: seen.append(http.wait())) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(max(seen), 2)

    def test_without_object_callbacks(self):
        obj = self.load("no_objects").make(3)
        with self.assertRaises(AttributeError):
            obj.id

    def test_descriptor_refusals(self):
        path = os.path.join(self.tmp.name, "libombrel_http.so")
        cases = [
            ("null", "plugin 'http': ombrel_plugin_init returned null"),
            ("magic", "plugin 'http': invalid ABI magic 0x00000000 (expected 0x4F425054)"),
            ("abi", "plugin 'http': ABI version 1 (expected 2)"),
            ("name", "plugin module name 'Http' does not match import spec 'http'"),
            ("name_utf8", "plugin 'http': invalid UTF-8 in module_name"),
            ("attrs_null", "plugin 'http': num_attrs=4 but attrs pointer is null"),
            ("attr_utf8", "plugin 'http': invalid UTF-8 in attr name"),
            ("functions_null", "plugin 'http': num_functions=13 but functions pointer is null"),
            ("function_utf8", "plugin 'http': invalid UTF-8 in function name"),
            ("no_call", "plugin 'http': missing call pointer for '__plugin::http::add'"),
            ("stray", "plugin 'http': missing call pointer for '__plugin::http::nothing'"),
        ]
        for mode, text in cases:
            with self.subTest(mode=mode), self.assertRaises(RuntimeError) as cm:
                self.load(mode)
            self.assertEqual(str(cm.exception), text)
        with open(os.path.join(self.tmp.name, "junk"), "w") as f:
            f.write("not a library")
        os.replace(os.path.join(self.tmp.name, "junk"), path)
        with self.assertRaises(RuntimeError) as cm:
            self.load()
        self.assertEqual(str(cm.exception), f"cannot load native plugin '{path}': dlopen failed")
        os.remove(path)
        with self.assertRaises(FileNotFoundError) as cm:
            self.load()
        self.assertEqual(str(cm.exception), "native plugin 'libombrel_http.so' not found (looked in "
                                            "$OMBREL_STDLIB_PATH and the ombrel package directory)")

    def test_unsound_words_are_refused_not_followed(self):
        # A string or extended word with a null payload, and the all-ones word, as a module attribute on import
        # and as a call's result. Run apart: following one would end the process.
        probe = (
            "import os\nfrom ombrel import _engine as e\n"
            "def outcome(f):\n"
            "    try:\n        f()\n        return 'ok'\n"
            "    except Exception as ex:\n        return f'{type(ex).__name__}: {ex}'\n"
            "p = e.Pipeline()\n"
            "def load(mode):\n"
            "    os.environ['TEST_PLUGIN_MODE'] = mode\n"
            "    return e.ImportLoader(p.globals())('http')\n"
            "for i in range(3):\n"
            "    print(outcome(lambda: load(f'unsound{i}')))\n"
            "    http = load('')\n"
            "    print(outcome(lambda: http.unsound(i)))\n"
            "    print(outcome(lambda: http.make(i).unsound))\n")
        r = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0::3] + lines[1::3], ["TypeError: cannot convert ombrel_vm value: unsupported type"] * 6)
        self.assertEqual(lines[2::3], ["ok"] * 3)  # an object's attribute read that fails falls back to a method

    def test_loaded_once_per_loader(self):
        loader = e.ImportLoader(self.pipeline.globals())
        self.assertIs(loader("http"), loader("http"))

    def execute(self, src, mode=None):
        with mock.patch.dict(os.environ, {"TEST_PLUGIN_MODE": mode or ""}):
            return self.pipeline.execute(src)

    def test_programs_call_objects_directly(self):
        http = self.load()  # keeps the library, and its count of drops, loaded
        base = http.drops()
        self.execute('http = import("http")\no = http.make(3)\nf = (x) => { return o.plus(x) }')
        self.assertEqual(self.execute("[o.value(), o.plus(4), o.id, o.sibling.id, o.child().value(), f(10)]"),
                         [3, 7, 3, 4, 103, 13])
        # The VM reads attributes from the plugin alone: no bound-method fallback, and an exit is an error.
        cases = [("o.nope()", "no such method"), ("o.zzz", "no such attribute"), ("o._x", "no such attribute"),
                 ("o.quit", "exit(3)"), ("o.plus(object)", "TypeError: cannot pass value of type 'type' to a native plugin")]
        for src, text in cases:
            with self.subTest(src=src), self.assertRaises(RuntimeError) as cm:
                self.execute(src)
            self.assertEqual(str(cm.exception).split("\n")[0], text)
        self.pipeline.reset()
        gc.collect()
        self.assertEqual(http.drops() - base, 3)  # o, its sibling and its child, each once

    def test_programs_without_object_callbacks(self):
        self.execute('o = import("http").make(1)', "no_objects")
        for src, text in [("o.value()", "plugin object has no method 'value'"),
                          ("o.id", "plugin object has no attribute 'id'")]:
            with self.subTest(src=src), self.assertRaises(RuntimeError) as cm:
                self.execute(src)
            self.assertEqual(str(cm.exception).split("\n")[0], text)

    def test_program_uses_the_plugin(self):
        src = os.path.join(self.tmp.name, "main.omb")
        with open(src, "w") as f:
            f.write('http = import("http")\nprint(http.add(20, 22))\nprint(http.greet("omb"))\n')
        r = subprocess.run([sys.executable, "-m", "ombrel", src], capture_output=True, text=True,
                           env=dict(os.environ))
        self.assertEqual((r.stdout, r.stderr), ("42\nhello omb\n", ""))


if __name__ == "__main__":
    unittest.main()
