"""The cache classes: types, keys and entries, the memory and disk backends,
the compilation cache and memoisation."""
import os
import pickle
import subprocess
import sys
import tempfile
import time
import types
import unittest
from unittest import mock

from ombrel import _engine as e

CT = e.CacheType


def key(content, kind=CT.AST, **kw):
    return e.CacheKey(content, kind, **kw)


class FakePackage:
    """Replaces ombrel._version and ombrel.utils with recording fakes."""

    def __init__(self, build_date=None):
        self.inputs = []
        version = types.ModuleType("ombrel._version")
        version.__lang_id__ = "L"
        version.__version__ = "2.0"
        version._get_build_date = lambda: build_date
        utils = types.ModuleType("ombrel.utils")

        def sig(text):
            self.inputs.append(text)
            return f"s{len(text)}"

        utils.compute_signature = sig
        self.patch = mock.patch.dict(sys.modules, {"ombrel._version": version, "ombrel.utils": utils})

    def __enter__(self):
        self.patch.__enter__()
        return self

    def __exit__(self, *a):
        return self.patch.__exit__(*a)


class VocabularyTests(unittest.TestCase):
    def test_cache_type(self):
        self.assertEqual((CT.AST.value, str(CT.AST), repr(CT.AST), int(CT.AST), hash(CT.AST)),
                         ("ast", "ast", "CacheType.AST", 2, 2))
        for op in ("__lt__", "__le__", "__gt__", "__ge__"):
            self.assertFalse(getattr(CT.SOURCE, op)(CT.AST))
            self.assertFalse(getattr(CT.AST, op)(CT.SOURCE))
        self.assertEqual(CT.AST, CT.AST)
        self.assertNotEqual(CT.AST, 2)
        it = iter(CT.RESULT)
        self.assertEqual(list(it), [CT.SOURCE, CT.AST, CT.BYTECODE, CT.RESULT])
        with self.assertRaises(StopIteration):
            next(it)
        self.assertIs(iter(it), it)
        with self.assertRaises(TypeError):
            CT()
        with self.assertRaises(TypeError):
            iter(CT)
        self.assertNotIn("CacheTypeIterator", dir(e))

    def test_key_and_entry(self):
        k = key("x")
        self.assertIs(k.cache_type, CT.AST)
        self.assertEqual(k.module_policy_hash, "")
        for kw in ({"module_policy_hash": None}, {"optimize": 1}):
            with self.assertRaises(TypeError):
                key("x", **kw)
        with self.assertRaises(TypeError):
            e.CacheKey("x", 2)
        self.assertEqual(repr(key("a" * 40)),
                         f'CacheKey(content="{"a" * 30}", cache_type=Ast, optimize=true, tco_enabled=true)')
        self.assertEqual(repr(key("a" * 29 + "é", CT.SOURCE, optimize=False)),
                         f'CacheKey(content="{"a" * 29}", cache_type=Source, optimize=false, tco_enabled=true)')
        self.assertEqual(repr(key('q"\t\x01', CT.RESULT)),
                         'CacheKey(content="q\\"\\t\\u{1}", cache_type=Result, optimize=true, tco_enabled=true)')
        k.content = "y"
        self.assertEqual(k.content, "y")
        with self.assertRaises(TypeError):
            k.optimize = None
        with self.assertRaisesRegex(AttributeError, "property has no deleter"):
            del k.content
        a, b = e.CacheEntry("k", 1, CT.BYTECODE), e.CacheEntry("k", 1, CT.BYTECODE)
        self.assertEqual(a.metadata, {})
        self.assertIsNot(a.metadata, b.metadata)
        with self.assertRaises(TypeError):
            a.metadata = None
        self.assertEqual(repr(a), 'CacheEntry(key="k", cache_type=Bytecode)')

    def test_properties_hand_out_the_cached_members(self):
        members = [CT.SOURCE, CT.AST, CT.BYTECODE, CT.RESULT]
        self.assertEqual([int(m) for m in members], [1, 2, 3, 4])
        self.assertTrue(all(a is b for a, b in zip(CT.AST, members)))
        k, entry = key("content text", CT.AST), e.CacheEntry("key text", [1], CT.BYTECODE)
        for obj in (k, entry):
            self.assertIs(obj.cache_type, obj.cache_type)
            obj.cache_type = CT.RESULT
            self.assertIs(obj.cache_type, CT.RESULT)
            for bad in (4, "result", None):
                with self.subTest(obj=obj, bad=bad), self.assertRaises(TypeError) as cm:
                    obj.cache_type = bad
                self.assertEqual(cm.exception.__notes__, ["while processing 'cache_type'"])
            self.assertIs(obj.cache_type, CT.RESULT)  # a failed write changes nothing
            with self.assertRaisesRegex(AttributeError, "property has no deleter"):
                del obj.cache_type
        # Text properties are copies; object properties are the stored objects.
        self.assertEqual(entry.key, "key text")
        self.assertIsNot(entry.key, entry.key)
        self.assertIs(entry.value, entry.value)
        meta = {"m": 1}
        entry.metadata = meta
        self.assertIs(entry.metadata, meta)
        with self.assertRaises(TypeError) as cm:
            entry.metadata = []
        self.assertEqual(cm.exception.__notes__, ["while processing 'metadata'"])
        m = e.Memoization()
        m.set("f", (1,), {}, 1)
        self.assertIs(m.get_entry("f", (1,), {}).cache_type, CT.RESULT)

    def test_key_text(self):
        with FakePackage() as fp:
            text = key("x", tco_enabled=False).to_string()
            self.assertEqual(fp.inputs, ["L:2.0:0000-00-00-00:00:00|x|ast|true|false|"])
            self.assertEqual(text, f"ombrel:ast:s{len(fp.inputs[0])}")
            self.assertNotEqual(key("x", module_policy_hash="h").to_string(), key("x").to_string())
        with FakePackage("0000-00-00-00:00:00"):
            self.assertEqual(key("x", tco_enabled=False).to_string(), text)
        with FakePackage(5), self.assertRaises(TypeError):
            key("x").to_string()
        # The real stand-in: a hex digest, stable across calls.
        t = key("x").to_string()
        self.assertRegex(t, r"^ombrel:ast:[0-9a-f]{32}$")
        self.assertEqual(t, key("x").to_string())


class MemoryCacheTests(unittest.TestCase):
    def test_stats_and_fifo(self):
        c = e.MemoryCache()
        self.assertEqual(c.stats(), {"backend": "memory", "size": 0, "max_size": None, "hits": 0, "misses": 0,
                                     "hit_rate": "0.0%"})
        c = e.MemoryCache(max_size=2)
        a, b, d = key("a"), key("b"), key("d")
        c.set(a, 1)
        c.set(b, 2)
        c.set(a, 3)
        self.assertIsNotNone(c.get(a))
        c.set(d, 4)
        self.assertEqual([c.exists(k) for k in (a, b, d)], [False, True, True])
        self.assertEqual(c.get(b).value, 2)
        z = e.MemoryCache(max_size=0)
        z.set(a, 1)
        z.set(b, 2)
        z.set(b, 3)
        self.assertEqual(z.stats()["size"], 1)
        self.assertEqual(z.get(b).value, 3)
        # Every count out of its range is the argument error naming the argument, as a count of
        # another type is.
        for make, name, bad, shown in [(e.MemoryCache, "max_size", -1, "-1"),
                                       (e.MemoryCache, "max_size", 2**64, str(2**64)),
                                       (e.MemoryCache, "max_size", "3", "'str'"),
                                       (e.MemoryCache, "max_size", 1.5, "'float'"),
                                       (e.DiskCache, "ttl_seconds", -1, "-1"),
                                       (e.DiskCache, "max_size_bytes", -5, "-5")]:
            with self.subTest(name=name, bad=bad), tempfile.TemporaryDirectory() as d:
                kwargs = {name: bad} if make is e.MemoryCache else {"directory": d, name: bad}
                with self.assertRaises(TypeError) as cm:
                    make(**kwargs)
                self.assertEqual(str(cm.exception), f"{make.__name__}() argument '{name}' must be None or an "
                                                    f"integer from 0 to 2**64-1, not {shown}")
                self.assertEqual(cm.exception.__notes__, [f"while processing '{name}'"])
        self.assertEqual(e.MemoryCache(max_size=2**64 - 1).max_size, 2**64 - 1)

    def test_entries_counters_and_order(self):
        c = e.MemoryCache(max_size=3)
        ks = [key(s) for s in "abc"]
        c.set(ks[0], None)
        entry = c.get(ks[0])
        self.assertEqual((entry.value, entry.metadata, entry.cache_type), (None, {}, CT.AST))
        entry.metadata["x"] = 1
        self.assertIs(c.get(ks[0]).metadata, entry.metadata)
        self.assertIsNone(c.get(key("nope")))
        c.exists(ks[0])
        self.assertFalse(c.delete(key("nope")))
        self.assertEqual((c.hits, c.misses), (2, 1))
        self.assertEqual(c.stats()["hit_rate"], "66.7%")
        c.set(ks[1], 1)
        c.set(ks[2], 2)
        self.assertTrue(c.delete(ks[1]))
        c.set(ks[1], 1)
        c.set(key("d"), 3)  # evicts a, the first inserted
        self.assertEqual([c.exists(k) for k in ks], [False, True, True])
        with self.assertRaises(TypeError):
            c.get("a")
        with self.assertRaises(TypeError):
            c.set(ks[0], 1, metadata=[])
        self.assertEqual((c.hits, c.misses), (2, 1))
        c.clear()
        self.assertEqual((c.stats()["size"], c.hits, c.misses), (0, 0, 0))
        e1 = e.MemoryCache()
        e1.get(key("q"))
        e1.set(key("q"), 1)
        e1.get(key("q"))
        self.assertEqual(e1.stats()["hit_rate"], "50.0%")


class RecordingBackend:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def call(*args):
            self.calls.append((name, args))
            return {"x": 1} if name == "stats" else None
        return call


class OmbrelCacheTests(unittest.TestCase):
    def test_default_backend(self):
        c = e.OmbrelCache()
        self.assertEqual(repr(c), "OmbrelCache(backend=MemoryCache, source=true, ast=true, bytecode=true)")
        tree = object()
        c.set_parsed("s", tree)
        c.set_bytecode("s", b"code")
        self.assertIs(c.get_parsed("s"), tree)
        self.assertEqual(c.get_bytecode("s"), b"code")
        self.assertIsNone(c.get_parsed("s", optimize=False))
        stats = c.stats()
        self.assertEqual(stats["misses"], 1)
        self.assertEqual(stats["cache_config"], {"cache_source": True, "cache_ast": True, "cache_bytecode": True})
        c.invalidate_all("s")
        for opt in (True, False):
            for tco in (True, False):
                self.assertIsNone(c.get_parsed("s", opt, tco))
                self.assertIsNone(c.get_bytecode("s", opt, tco))

    def test_switches_and_backend_protocol(self):
        rec = RecordingBackend()
        c = e.OmbrelCache(rec, cache_ast=False)
        self.assertIsNone(c.get_parsed("s"))
        c.set_parsed("s", 1)
        self.assertEqual(rec.calls, [])
        with self.assertRaises(TypeError):
            c.set_parsed("s", 1, metadata=5)
        c.set_bytecode("s", 2, metadata={"m": 1})
        name, (k, value, meta) = rec.calls[-1]
        self.assertEqual((name, k.content, k.cache_type, value, meta), ("set", "s", CT.BYTECODE, 2, {"m": 1}))
        rec.calls.clear()
        c.invalidate_all("s")
        got = [(k.cache_type, k.optimize, k.tco_enabled) for _, (k,) in rec.calls]
        want = [(t, o, tc) for t in (CT.SOURCE, CT.AST, CT.BYTECODE, CT.RESULT)
                for o, tc in ((True, True), (True, False), (False, True), (False, False))]
        self.assertEqual(got, want)
        self.assertEqual(c.stats()["cache_config"]["cache_ast"], False)
        bad = types.SimpleNamespace(get=lambda k: "plain")
        with self.assertRaises(TypeError):
            e.OmbrelCache(bad).get_parsed("s")
        with self.assertRaises(TypeError):
            e.OmbrelCache(cache_ast=1)


class MemoizationTests(unittest.TestCase):
    def test_calls(self):
        m = e.Memoization()
        self.assertEqual(repr(m), "Memoization(backend=MemoryCache, enabled=true)")
        self.assertIsNone(m.get("f", (1,), {}))
        self.assertEqual((m.stats()["size"], m.stats()["enabled"]), (0, True))
        m.set("f", (1,), {}, 42)
        self.assertEqual(m.get("f", (1,), {}), 42)
        self.assertIsNone(m.get("f", (2,), {}))
        self.assertEqual((m.stats()["hits"], m.stats()["misses"]), (1, 2))
        m.set("n", (), {}, None)
        self.assertIsNone(m.get("n", (), {}))
        self.assertIsNone(m.get_entry("n", (), {}).value)
        m.set("k", (), {"a": 1, "b": 2}, "ab")
        self.assertEqual(m.get("k", (), {"b": 2, "a": 1}), "ab")
        for args in [(True,), (1.0,)]:
            self.assertIsNone(m.get("f", args, {}))
        m.set("g", (1, 2), {"x": 3}, 0)
        self.assertEqual(m.get_entry("g", (1, 2), {"x": 3}).metadata,
                         {"func_name": "g", "args_count": 2, "kwargs_keys": ["x"]})
        m.disable()
        m.set("f", (9,), {}, 9)
        self.assertIsNone(m.get("f", (1,), {}))
        m.enable()
        self.assertIsNone(m.get("f", (9,), {}))
        self.assertEqual(m.get("f", (1,), {}), 42)

    def test_signatures_are_kept_per_function_and_code(self):
        with FakePackage() as fp:
            m = e.Memoization()
            m.set("f", (1,), {}, 1)
            self.assertEqual((m.get("f", (1,), {}), len(fp.inputs)), (1, 1))  # the answer was kept
            sig = sys.modules["ombrel.utils"].compute_signature
            def other(owner):  # the same one free variable as the fake's own code
                return lambda text: owner.inputs.append(text) or f"other{len(text)}"
            sig.__code__ = other(fp).__code__
            self.assertIsNone(m.get("f", (1,), {}))  # new code, new key
            sys.modules["ombrel.utils"].compute_signature = lambda text: fp.inputs.append(text) or f"s{len(text)}"
            self.assertEqual((m.get("f", (1,), {}), len(fp.inputs)), (1, 3))  # another function is asked anew

    def test_call_texts(self):
        for args, kwargs, text in [((1, "a"), {"y": 2, "x": [1]}, "f(1,'a',x=[1],y=2)"), ((), {}, "f()"),
                                   ((1,), {}, "f(1)"), ((), {"b": None}, "f(b=None)"), ([1, 2], {}, "f()")]:
            with FakePackage() as fp:
                e.Memoization().get("f", args, kwargs)
                self.assertEqual(fp.inputs[0].split("|")[1], text)
        with FakePackage() as fp:
            m = e.Memoization()
            bad = type("B", (), {"__repr__": lambda s: 1 / 0})()
            with self.assertRaises(BaseException) as cm:
                m.set("f", (bad,), {}, 1)
            self.assertNotIsInstance(cm.exception, Exception)

    def test_invalidation(self):
        m = e.Memoization()
        m.set("f", (1,), {}, 1)
        m.set("f", (2,), {}, 2)
        m.set("f", (2,), {}, 2)
        m.set("g", (), {}, 3)
        self.assertEqual(m.invalidate("f"), 2)
        self.assertEqual(m.invalidate("f"), 0)
        self.assertEqual(m.get("g", (), {}), 3)
        m.set("f", (1,), {}, 1)
        m.set("f", (2,), {}, 2)
        self.assertTrue(m.invalidate_key("f", (1,), {}))
        self.assertFalse(m.invalidate_key("f", (1,), {}))
        self.assertEqual(m.invalidate("f"), 1)
        shared = e.MemoryCache()
        shared.set(key("other"), 0)
        m2 = e.Memoization(shared)
        m2.set("h", (), {}, 1)
        m2.get("h", (), {})
        self.assertEqual(m2.invalidate(), 2)
        self.assertEqual(shared.stats()["size"], 0)
        self.assertEqual(shared.hits, 0)
        with self.assertRaises(TypeError):
            e.Memoization({})


class DiskCacheTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path_of(self, k):
        return os.path.join(self.dir, k.to_string().replace(":", "_"))

    def record(self, k):
        with open(self.path_of(k), "rb") as f:
            return pickle.load(f)

    def test_files_records_and_misses(self):
        c = e.DiskCache(self.dir)
        k = key("src")
        c.set(k, [1, 2], {"m": 1})
        name = os.path.basename(self.path_of(k))
        self.assertTrue(name.startswith("ombrel_ast_"))
        self.assertEqual(sorted(os.listdir(self.dir)), [name])
        rec = self.record(k)
        self.assertEqual(list(rec), ["key", "value", "cache_type", "metadata", "created_at", "accessed_at"])
        self.assertEqual((rec["key"], rec["value"], rec["cache_type"], rec["metadata"]),
                         (k.to_string(), [1, 2], "ast", {"m": 1}))
        entry = c.get(k)
        self.assertEqual((entry.value, entry.cache_type, entry.metadata), ([1, 2], CT.AST, {"m": 1}))
        self.assertEqual(self.record(k)["accessed_at"], rec["accessed_at"])  # no rewrite within a minute
        damaged = [b"not a pickle", pickle.dumps([1]), pickle.dumps({"key": "k", "value": 1, "cache_type": "ast"})]
        for data in damaged:
            with self.subTest(data=data):
                with open(self.path_of(k), "wb") as f:
                    f.write(data)
                self.assertIsNone(c.get(k))
                self.assertFalse(os.path.exists(self.path_of(k)))
        self.assertFalse(c.delete(k))
        weird = {"key": "k", "value": 5, "cache_type": "other", "metadata": {}}
        with open(self.path_of(k), "wb") as f:
            pickle.dump(weird, f)
        self.assertIs(c.get(k).cache_type, CT.SOURCE)
        with self.assertRaises((pickle.PicklingError, AttributeError)):
            c.set(k, lambda: 1)
        self.assertEqual(c.get(k).value, 5)  # the earlier entry stayed whole
        self.assertEqual((c.hits, c.misses), (3, 3))

    def test_debug_lines_and_ttl(self):
        k = key("t")
        script = (
            "import os, sys\nfrom ombrel import _engine as e\n"
            f"c = e.DiskCache({self.dir!r}, ttl_seconds=0)\n"
            "k = e.CacheKey('t', e.CacheType.AST)\n"
            "print(c.get(k)); c.set(k, 1); print(c.get(k)); print(os.listdir(c.directory))\n")
        env = dict(os.environ, OMBREL_CACHE_DEBUG="1")
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
        text = k.to_string()
        self.assertEqual(r.stderr.splitlines(), [f"[cache] MISS {text}", f"[cache] MISS (expired) {text}"])
        self.assertEqual(r.stdout.splitlines(), ["None", "None", "[]"])
        c = e.DiskCache(self.dir)
        c.set(k, 1)
        rec = self.record(k)
        rec["created_at"] -= 10**6
        rec["accessed_at"] -= 120
        with open(self.path_of(k), "wb") as f:
            pickle.dump(rec, f)
        self.assertEqual(c.get(k).value, 1)  # no ttl: never expires
        self.assertGreaterEqual(self.record(k)["accessed_at"], int(time.time()) - 5)  # refreshed
        self.assertEqual(c.prune(), 0)
        self.assertEqual(e.DiskCache(self.dir, ttl_seconds=3600).prune(), 1)

    def test_prune_size_and_foreign_files(self):
        c = e.DiskCache(self.dir)
        with open(os.path.join(self.dir, "jit_trace.bin"), "w") as f:
            f.write("x" * 100)
        with open(os.path.join(self.dir, "ombrel_junk"), "w") as f:
            f.write("junk")
        keys = [key(str(i)) for i in range(4)]
        for i, k in enumerate(keys):
            c.set(k, "v" * 100)
            rec = self.record(k)
            rec["accessed_at"] = 1000 - i  # the last one is the oldest
            with open(self.path_of(k), "wb") as f:
                pickle.dump(rec, f)
        size = os.path.getsize(self.path_of(keys[0]))
        self.assertEqual(c.prune(), 1)  # only the damaged owned file
        limited = e.DiskCache(self.dir, max_size_bytes=size * 2)
        self.assertEqual(limited.prune(), 2)
        self.assertEqual([os.path.exists(self.path_of(k)) for k in keys], [True, True, False, False])
        stats = limited.stats()
        self.assertEqual((stats["size"], stats["volume_bytes"]), (2, size * 2))
        self.assertTrue(os.path.exists(os.path.join(self.dir, "jit_trace.bin")))
        limited.clear()
        self.assertEqual(os.listdir(self.dir), ["jit_trace.bin"])
        zero = e.DiskCache(self.dir, max_size_bytes=0)
        zero.set(keys[0], 1)
        self.assertIsNone(zero.get(keys[0]))
        s = e.DiskCache(self.dir, max_size_bytes=1048576).stats()
        self.assertEqual((s["size"], s["volume_mb"], s["max_size_mb"], s["hit_rate"]), (0, "0.00", "1.00", "0.0%"))

    def test_writers_never_share_a_temporary_file(self):
        # A link planted at the old fixed temporary name is never written through.
        c = e.DiskCache(self.dir)
        k = key("w")
        target = os.path.join(self.dir, "..", "outside_target")
        os.symlink(target, self.path_of(k) + ".tmp")
        c.set(k, 1)
        self.assertFalse(os.path.exists(target))
        self.assertEqual(c.get(k).value, 1)
        # A fresh temporary file of another writer survives a prune.
        inflight = self.path_of(k) + ".123.abc.0.tmp"
        with open(inflight, "wb") as f:
            f.write(b"partial")
        self.assertEqual(c.prune(), 0)
        self.assertTrue(os.path.exists(inflight))

    def test_killed_writer_leaves_entry_whole(self):
        k = key("big")
        c = e.DiskCache(self.dir)
        c.set(k, "old")
        script = (
            "import os, signal\nfrom ombrel import _engine as e\n"
            f"c = e.DiskCache({self.dir!r})\nk = e.CacheKey('big', e.CacheType.AST)\n"
            "class Bomb:\n    def __reduce__(self):\n        os.kill(os.getpid(), signal.SIGKILL)\n"
            "c.set(k, ['x' * 100000, Bomb()])\n")
        subprocess.run([sys.executable, "-c", script], capture_output=True)
        self.assertEqual(c.get(k).value, "old")

    def test_second_process_reads_an_ombrel_cache(self):
        script = (
            "import sys\nfrom ombrel import _engine as e\n"
            f"c = e.OmbrelCache(e.DiskCache({self.dir!r}))\n"
            "if sys.argv[1] == 'w':\n    c.set_bytecode('src', b'code')\nelse:\n    print(c.get_bytecode('src'))\n")
        subprocess.run([sys.executable, "-c", script, "w"], check=True)
        r = subprocess.run([sys.executable, "-c", script, "r"], capture_output=True, text=True, check=True)
        self.assertEqual(r.stdout.strip(), "b'code'")


if __name__ == "__main__":
    unittest.main()
