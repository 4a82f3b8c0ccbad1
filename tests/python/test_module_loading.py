"""The language's `import`: specifications, resolution, loading, names and
the module objects, through a loader over a temporary tree and through
programs run by a pipeline."""
import os
import pickle
import subprocess
import sys
import tempfile
import textwrap
import unittest

from ombrel import _engine as e



def write(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(text))


class Recorder:
    """An omb_loader that records its calls and returns a fresh object each time."""

    def __init__(self):
        self.calls = []

    def __call__(self, path, name):
        self.calls.append((path, name))
        return type("M", (), {"path": path, "name": name, "value": 7, "_hidden": 1})()


class Policy:
    def __init__(self, refused):
        self.refused = refused
        self.asked = []

    def check(self, name):
        self.asked.append(name)
        return name not in self.refused


class LoaderTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.realpath(self.tmp.name)
        self.pipeline = e.Pipeline()  # owns the globals the loaders bind into
        self.rec = Recorder()
        self.old_env = os.environ.pop("OMBREL_PATH", None)
        self.old_cwd = os.getcwd()
        os.chdir(self.root)

    def tearDown(self):
        os.chdir(self.old_cwd)
        if self.old_env is not None:
            os.environ["OMBREL_PATH"] = self.old_env
        self.tmp.cleanup()

    def loader(self, **kw):
        kw.setdefault("omb_loader", self.rec)
        return e.ImportLoader(self.pipeline.globals(), **kw)

    def p(self, *parts):
        return os.path.join(self.root, *parts)

    def test_rejected_specifications(self):
        cases = [
            ("", RuntimeError, "import: empty module spec"),
            (".", RuntimeError,
             "invalid relative import: '.'\n  relative imports require a module name after the dots"),
            ("...", RuntimeError,
             "invalid relative import: '...'\n  relative imports require a module name after the dots"),
            ("./x.omb", RuntimeError,
             "file paths in import() are no longer supported: './x.omb'\n  use a bare name instead: import(\"x\")"),
            ("../a/b", RuntimeError,
             "file paths in import() are no longer supported: '../a/b'\n  use a bare name instead: import(\"b\")"),
            ("/etc/..", RuntimeError,
             "file paths in import() are no longer supported: '/etc/..'\n  use a bare name instead: import(\"/etc/..\")"),
            ("a/.hidden", RuntimeError,
             "file paths in import() are no longer supported: 'a/.hidden'\n  use a bare name instead: import(\".hidden\")"),
            # A name after the dots that is an absolute path would replace the base directory.
            ("...//abs/x", RuntimeError,
             "file paths in import() are no longer supported: '...//abs/x'\n  use a bare name instead: import(\"x\")"),
            ("./", RuntimeError,
             "file paths in import() are no longer supported: './'\n  use a bare name instead: import(\"./\")"),
            ("..\\x", RuntimeError,
             "file paths in import() are no longer supported: '..\\x'\n  use a bare name instead: import(\".\")"),
            ("m.omb", RuntimeError,
             "file extensions in import() are no longer supported: 'm.omb'\n"
             "  use: import(\"m\", protocol=\"omb\") or import(\"m\")"),
            ("a.b.dll", RuntimeError,
             "file extensions in import() are no longer supported: 'a.b.dll'\n"
             "  use: import(\"a.b\", protocol=\"py\") or import(\"a.b\")"),
            ("x", RuntimeError, "unknown protocol 'js' -- valid protocols: py, rs, omb"),
            (".rel", RuntimeError,
             "relative import '.rel' requires source file context\n"
             "  relative imports are not available in REPL or -c mode"),
            ("..nowhere", FileNotFoundError, None),
            ("nothing_here", FileNotFoundError, "Ombrel module not found: 'nothing_here'"),
        ]
        L = self.loader()
        for spec, exc, msg in cases:
            with self.subTest(spec=spec):
                kw = {}
                if spec == "x":
                    kw["protocol"] = "js"
                if spec == "..nowhere":
                    kw["caller_dir"] = self.p("d")
                if spec == "nothing_here":
                    kw["protocol"] = "omb"
                with self.assertRaises(exc) as cm:
                    L(spec, **kw)
                if msg is not None:
                    self.assertEqual(str(cm.exception), msg)
        with self.assertRaises(FileNotFoundError) as cm:
            L("..nowhere", caller_dir=self.p("d"))
        self.assertEqual(str(cm.exception), f"relative import '..nowhere' not found\n  looked in: {self.root}")
        with self.assertRaises(TypeError):
            L("x", "a", wild=True)
        self.assertEqual(self.rec.calls, [])

    def test_accepted_forms_load_once_per_canonical_key(self):
        write(self.p("m.omb"))
        write(self.p("a", "b", "c.omb"))
        write(self.p("d", "x.omb"))
        os.symlink(self.p("m.omb"), self.p("link.omb"))
        L = self.loader()
        m = L("m")
        self.assertEqual(self.rec.calls, [(self.p("m.omb"), "m")])
        self.assertIs(L(".m", caller_dir=self.root), m)
        self.assertIs(L("link"), m)
        self.assertIs(L("..m", caller_dir=self.p("d")), m)
        c = L("a.b.c")
        self.assertEqual(c.name, "a.b.c")
        self.assertIs(L(".a.b.c", caller_dir=self.root), c)
        with self.assertRaisesRegex(RuntimeError, "^file paths in import"):
            L(".a/b/c", caller_dir=self.root)  # a slash after the dots is a file path
        x = L("...x", caller_dir=self.p("d", "e", "f"))
        self.assertEqual(x.path, self.p("d", "x.omb"))
        self.assertEqual(len(self.rec.calls), 3)
        # A second loader has its own table.
        self.loader()("m")
        self.assertEqual(len(self.rec.calls), 4)

    def test_search_order(self):
        write(self.p("one", "mod.omb"))
        write(self.p("two", "mod", "lib.toml"))
        write(self.p("two", "mod", "main.omb"))
        write(self.p("two", "only.py"), "v = 1\n")
        write(self.p("one", "both.omb"))
        write(self.p("two", "both.omb"))
        import sysconfig
        write(self.p("two", "libombrel_ext" + sysconfig.get_config_var("EXT_SUFFIX")), "not a library")
        os.environ["OMBREL_PATH"] = ":".join([self.p("missing"), self.p("one"), "", self.p("two")])
        try:
            L = self.loader()
            # A package anywhere wins over a source file in an earlier directory.
            L("mod")
            self.assertEqual(self.rec.calls[-1], (self.p("two", "mod", "main.omb"), "mod"))
            L("both")
            self.assertEqual(self.rec.calls[-1][0], self.p("one", "both.omb"))
            self.assertEqual(L("only").v, 1)
            with self.assertRaises(FileNotFoundError):
                L("only", protocol="omb")
            # Only compiled extensions under "rs"; this one is found and fails to load.
            with self.assertRaises(ImportError):
                L("ext", protocol="rs")
        finally:
            del os.environ["OMBREL_PATH"]
        # The caller directory comes first, then the working directory.
        write(self.p("caller", "both.omb"))
        self.loader()("both", caller_dir=self.p("caller"))
        self.assertEqual(self.rec.calls[-1][0], self.p("caller", "both.omb"))

    def test_packages(self):
        write(self.p("plain", "lib.toml"), "title = 'x'\n")
        write(self.p("plain", "main.omb"))
        write(self.p("exp", "lib.toml"), "[lib]\nentry = 'src/e.omb'\n[lib.exports]\ninclude = ['value', 'missing', 3]\n")
        write(self.p("exp", "src", "e.omb"))
        write(self.p("outside.omb"))
        write(self.p("pkgx", "evil.omb"))
        write(self.p("up", "lib.toml"), "[lib]\nentry = '../outside.omb'\n")
        write(self.p("abs", "lib.toml"), f"[lib]\nentry = '{self.p('outside.omb')}'\n")
        write(self.p("pkg", "lib.toml"), "[lib]\nentry = '../pkgx/evil.omb'\n")
        os.makedirs(self.p("lnk"))
        write(self.p("lnk", "lib.toml"), "[lib]\nentry = 'main.omb'\n")
        os.symlink(self.p("outside.omb"), self.p("lnk", "main.omb"))
        write(self.p("gone", "lib.toml"))
        write(self.p("bad", "lib.toml"), "[lib\n")
        L = self.loader()
        self.assertEqual(L("plain").name, "plain")
        ns = L("exp")
        self.assertEqual(type(ns).__name__, "ModuleNamespace")
        self.assertEqual(dir(ns), ["value"])
        self.assertEqual(ns.value, 7)
        for name in ("up", "abs", "pkg", "lnk"):
            with self.subTest(name=name), self.assertRaises(ValueError) as cm:
                L(name)
            self.assertRegex(str(cm.exception), rf"^package '{name}': entry point '.*' escapes package directory$")
        with self.assertRaises(FileNotFoundError) as cm:
            L("gone")
        self.assertEqual(str(cm.exception),
                         f"package 'gone': entry point 'main.omb' not found in {self.p('gone')}")
        with self.assertRaisesRegex(ValueError, r"^invalid lib.toml in 'bad': "):
            L("bad")
        self.assertEqual(len(self.rec.calls), 2)

    def test_python_files(self):
        write(self.p("good.py"), "x = 1\n_private = 2\nimport json as js\n")
        write(self.p("boom.py"), "raise KeyError('no')\n")
        L = self.loader()
        ns = L("good")
        self.assertEqual(ns.x, 1)
        self.assertFalse(hasattr(ns, "_private"))
        self.assertIs(ns.js, __import__("json"))
        self.assertIn(f"_ombrel_local.good.{self.p('good.py')}", sys.modules)
        with self.assertRaises(KeyError):
            L("boom")
        self.assertNotIn(f"_ombrel_local.boom.{self.p('boom.py')}", sys.modules)
        # A Python module by name; a file of the same name shadows nothing here.
        self.assertEqual(L("os.path").join("a", "b"), os.path.join("a", "b"))
        self.assertEqual(repr(L("os.path")).split(" ")[1], "'path'")
        with self.assertRaises(ModuleNotFoundError):
            L("surely_not_a_module")
        with self.assertRaises(ModuleNotFoundError):
            L("surely_not_a_module", protocol="py")

    def test_io_sys_and_shadowing(self):
        L = self.loader()
        ns = L("io")
        self.assertEqual(repr(ns).split(" ")[1], "'io'")
        self.assertIs(L("io"), ns)
        self.assertTrue(callable(ns.read_text))
        g = self.pipeline.globals()
        g["argv"] = ["prog", "x"]
        sys_ns = L("sys")
        self.assertEqual(repr(sys_ns).split(" ")[1], "'sys'")
        # The builtin road finds the built ombrel_sys extension module.
        self.assertEqual((sys_ns.platform, sys_ns.version, sys_ns.argv), ("linux", "0.1.1", ["prog", "x"]))
        write(self.p("io.omb"))
        self.loader()("io")
        self.assertEqual(self.rec.calls[-1], (self.p("io.omb"), "io"))

    def test_policy_gate(self):
        write(self.p("secret.omb"))
        pol = Policy({"secret", "json"})
        L = self.loader(policy=pol)
        for spec, kw in [("secret", {}), (".secret", {"caller_dir": self.root}), ("json", {}),
                         ("json", {"protocol": "py"})]:
            with self.subTest(spec=spec), self.assertRaises(RuntimeError) as cm:
                L(spec, **kw)
            self.assertEqual(str(cm.exception), f"module '{spec.lstrip('.')}' blocked by policy")
        self.assertEqual(self.rec.calls, [])
        # A module stored under its name is returned without asking again.
        L("math")
        pol.refused.add("math")
        asked = len(pol.asked)
        self.assertEqual(L("math").pi, 3.141592653589793)
        self.assertEqual(len(pol.asked), asked)
        with self.assertRaises(RuntimeError):
            L("math", protocol="py")
        pol2 = Policy(())
        pol2.check = lambda name: "yes"
        with self.assertRaises(TypeError):
            self.loader(policy=pol2)("math")
        self.assertTrue(e.ModulePolicy("deny", allow=["math"]).check("math"))
        with self.assertRaisesRegex(RuntimeError, "blocked by policy"):
            self.loader(policy=e.ModulePolicy("deny", allow=["math"]))("json")

    def test_no_spelling_passes_a_denied_submodule(self):
        write(self.p("sub", "evil.omb"))
        write(self.p("sub", "deep", "z.py"))
        write(self.p("ok", "fine.omb"))
        L = self.loader(policy=e.ModulePolicy("allow", deny=["sub"]))
        spellings = [(".sub.evil", "sub.evil"), (".sub/evil", "sub.evil"), (".sub//evil", "sub.evil"),
                     (".sub\\evil", "sub.evil"), (".sub..evil", "sub..evil"), (".sub/deep/z", "sub.deep.z"),
                     (".sub/../evil", "sub.evil"), (".ok/../sub/evil", "sub.evil"), ("..sub.evil", "sub.evil"),
                     ("sub..evil", "sub..evil")]
        for spec, named in spellings:
            with self.subTest(spec=spec), self.assertRaises(RuntimeError) as cm:
                L(spec, caller_dir=self.p("ok") if spec.startswith("..") else self.root)
            self.assertEqual(str(cm.exception), f"module '{named}' blocked by policy")
        narrow = self.loader(policy=e.ModulePolicy("allow", deny=["sub.evil"]))
        for spec in (".sub..evil", "sub..evil", ".sub//evil"):
            with self.subTest(spec=spec), self.assertRaises(RuntimeError) as cm:
                narrow(spec, caller_dir=self.root)
            self.assertEqual(str(cm.exception), "module 'sub.evil' blocked by policy")
        self.assertEqual(self.rec.calls, [])
        # An allowed module spelt as a path is refused as a file path, before any file is read.
        for spec in (".ok/fine", ".ok\\fine"):
            with self.subTest(spec=spec), self.assertRaises(RuntimeError) as cm:
                L(spec, caller_dir=self.root)
            self.assertTrue(str(cm.exception).startswith(f"file paths in import() are no longer supported: '{spec}'"),
                            str(cm.exception))
        self.assertEqual(self.rec.calls, [])
        L(".ok.fine", caller_dir=self.root)
        self.assertEqual(self.rec.calls, [(self.p("ok", "fine.omb"), "ok.fine")])

    def test_names_aliases_and_wild(self):
        L = self.loader()
        g = self.pipeline.globals()
        self.assertIsNone(L("math", "sqrt", "pi:PI"))
        self.assertEqual((g["sqrt"](4.0), g["PI"]), (2.0, 3.141592653589793))
        cases = [("", ValueError, "import name cannot be empty"),
                 (":x", ValueError, "empty name in import spec ':x'"),
                 ("x:", ValueError, "empty alias in import spec 'x:'"),
                 ("nope", AttributeError, "module 'math' has no attribute 'nope'")]
        for item, exc, msg in cases:
            with self.subTest(item=item), self.assertRaises(exc) as cm:
                L("math", "floor", item)
            self.assertEqual(str(cm.exception), msg)
        self.assertNotIn("floor", g)  # nothing bound when one item fails
        with self.assertRaises(TypeError):
            L("math", 3)
        write(self.p("w.py"), "a = 1\n_b = 2\nMETA = 3\nc = object()\n")
        self.assertIsNone(L("w", wild=True))
        self.assertEqual(g["a"], 1)
        self.assertNotIn("_b", g)
        self.assertNotEqual(g["META"], 3)

    def test_reentry_reduce_and_arguments(self):
        g = self.pipeline.globals()
        holder = {}
        write(self.p("again.py"), "import builtins\nbuiltins._ombrel_again = None\n"
                                  "try:\n    builtins._ombrel_loader('math')\n"
                                  "except RuntimeError as e:\n    builtins._ombrel_again = str(e)\n")
        L = self.loader()
        import builtins
        builtins._ombrel_loader = L
        try:
            L("again")
            self.assertEqual(builtins._ombrel_again, "Already borrowed")
        finally:
            del builtins._ombrel_loader, builtins._ombrel_again
        self.assertIsNone(pickle.loads(pickle.dumps(L)))
        for args, kw in [((), {}), ((1,), {}), (("m",), {"wild": 1}), (("m",), {"protocol": 2}),
                         (("m",), {"other": 1}), (("m",), {"spec": "m"})]:
            with self.subTest(args=args, kw=kw), self.assertRaises(TypeError):
                L(*args, **kw)
        with self.assertRaises(TypeError):
            e.ImportLoader({})
        with self.assertRaises(TypeError):
            e.ImportLoader(g, verbose=1)
        self.assertIsNotNone(holder)


class NamespaceTests(unittest.TestCase):
    def test_repr_dir_and_lookup(self):
        ns = e.ModuleNamespace("m")
        self.assertEqual((dir(ns), repr(ns)), ([], "<ModuleNamespace 'm' []>"))
        with self.assertRaises(AttributeError) as cm:
            ns.missing
        self.assertEqual(str(cm.exception), "Module 'm' has no attribute 'missing'")
        with self.assertRaises(AttributeError):
            ns.x = 1
        self.assertIs(ns.__class__, e.ModuleNamespace)
        tmp = tempfile.mkdtemp()
        names = ["b", "a", "c", "é", "z", "aa"] + [f"n{i}" for i in range(6)]
        with open(os.path.join(tmp, "many.py"), "w", encoding="utf-8") as f:
            f.write("".join(f"{n} = 1\n" for n in names))
        pipeline = e.Pipeline()
        ns = e.ImportLoader(pipeline.globals())("many", caller_dir=tmp)
        ordered = sorted(names, key=lambda s: s.encode())
        self.assertEqual(dir(ns), ordered)
        self.assertEqual(repr(ns), f"<ModuleNamespace 'many' [{', '.join(ordered[:10])}, ... (12 total)]>")


class ProgramTests(unittest.TestCase):
    def run_program(self, files, main):
        tmp = tempfile.mkdtemp()
        for name, text in files.items():
            write(os.path.join(tmp, name), text)
        path = os.path.join(tmp, "main.omb")
        write(path, main)
        return subprocess.run([sys.executable, "-m", "ombrel", path], capture_output=True, text=True,
                              cwd=tmp, timeout=120)

    def test_programs_import(self):
        files = {
            "util.omb": "double = (x) => { x * 2 }\n_hidden = 1\n",
            "pkg/lib.toml": "[lib.exports]\ninclude = ['greet']\n",
            "pkg/main.omb": 'h = import(".helper")\ngreet = (n) => { h.hello + n }\nother = 1\n',
            "pkg/helper.omb": 'hello = "hi "\n',
            "sub/inner.omb": 'val = import("..util").double(50)\n',
            "ex.omb": 'a = 1\nb = 2\nMETA.exports = ["a"]\n',
        }
        main = """
            math = import("math")
            print(math.sqrt(16.0), math.pi)
            f = () => { math.floor(2.5) }
            print(f())
            print(import("util").double(21))
            import("util", "double:dbl")
            print(dbl(5))
            p = import("pkg")
            print(p.greet("x"), p)
            print(import("sub.inner").val)
            import("json", "dumps")
            print(dumps([1]))
            print(hasattr(import("ex"), "b"))
        """
        r = self.run_program(files, main)
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.stdout.splitlines(), ["4.0 3.141592653589793", "2", "42", "10",
                                                 "hi x <ModuleNamespace 'pkg' [greet]>", "100", "[1]", "False"])

    def test_program_failures(self):
        cases = [
            ({}, 'import("nosuchmod_xyz")', "ModuleNotFoundError: No module named 'nosuchmod_xyz'"),
            ({"a.omb": 'import("b")\n', "b.omb": 'import("a")\n'}, 'import("a")',
             "import cycle: a.omb -> b.omb -> a.omb"),
        ]
        for files, main, text in cases:
            with self.subTest(main=main):
                r = self.run_program(files, main)
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stderr)

    def test_finished_pipelines_give_back_their_globals(self):
        import gc
        import _ombrel_values as values
        tmp = tempfile.mkdtemp()
        write(os.path.join(tmp, "m.omb"), "xs = [1, 2]\nf = (a) => { a }\n")
        write(os.path.join(tmp, "p.py"), "v = [1]\n")
        src = 'm = import("m")\np = import("p")\nq = import("math")\nm.f(m.xs)'

        def run():
            pl = e.Pipeline()
            pl.set_source_path(os.path.join(tmp, "main.omb"))
            pl.execute(src)

        run()
        gc.collect()
        before = values.table_stats(e.__file__)[1]
        for _ in range(10):
            run()
        gc.collect()
        self.assertEqual(values.table_stats(e.__file__)[1], before)


if __name__ == "__main__":
    unittest.main()
