"""The user's caches as attack surface: folders made 0700 and files 0600, code
and pickles loaded only from the user's own files in the user's own folder,
writes that no planted name can redirect, and readers that pass over what is
not a plain file (a FIFO, a device, a folder, a huge file) at once."""
import ctypes
import ctypes.util
import glob
import os
import pickle
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import unittest

import ombrel._engine as e

# Stores its result and returns; a warm start of the same process loads the image of the loop from the cache.
PROBE = textwrap.dedent("""
    import ombrel._engine as e
    vm = e.VM()
    vm.enable_jit_with_threshold(2)
    src = "f = (n) => { s = 0.5\\n for i in range(n) { s = s + i * 1.5 % 7.25 }\\n s }\\nf(300)"
    print(vm.compile_and_run(e.TreeSitterParser().parse(src, 1)))
""")
EXPECTED = "1046.75"
MARKER = 77


def run_probe(cache):
    return subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, XDG_CACHE_HOME=cache))


def xxh3(data):
    lib = ctypes.CDLL(ctypes.util.find_library("xxhash") or "libxxhash.so.0")
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lib.XXH3_64bits(data, len(data))


def exiting_image(status):
    """A well-formed machine-code image whose entry ends the process with `status`."""
    code = b"\xb8\x3c\x00\x00\x00" + b"\xbf" + struct.pack("<I", status) + b"\x0f\x05"  # mov eax,60; mov edi,N; syscall
    body = struct.pack("<IQQQI", 1, 0, len(code), 0, 0) + code
    return struct.pack("<IQQ", 0x4E424D4F, len(body), xxh3(body)) + body


def images(folder):
    found = []
    for f in glob.glob(os.path.join(folder, "jit_nv103_*")):
        with open(f, "rb") as fh:
            if fh.read(4) == b"OMBN":
                found.append(f)
    return found


class PlantedCodeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cache = os.path.join(self.tmp.name, "xdg", "deeper")  # neither exists yet
        self.folder = os.path.join(self.cache, "ombrel")
        first = run_probe(self.cache)
        self.assertEqual(first.stdout.strip(), EXPECTED, first.stderr)
        self.images = images(self.folder)
        self.assertTrue(self.images)

    def tearDown(self):
        self.tmp.cleanup()

    def plant(self):
        for f in self.images:
            with open(f, "wb") as fh:
                fh.write(exiting_image(MARKER))
            os.chmod(f, 0o600)

    def test_made_private(self):
        for d in (os.path.join(self.tmp.name, "xdg"), self.cache, self.folder):
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700, d)
        files = os.listdir(self.folder)
        self.assertTrue(files)
        for f in files:
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.folder, f)).st_mode), 0o600, f)

    def test_planted_image_runs_only_from_a_private_folder(self):
        self.plant()
        self.assertEqual(run_probe(self.cache).returncode, MARKER)  # the plant is sound: trusted, it runs

        def group_writable_folder():
            os.chmod(self.folder, 0o770)

        def other_writable_file():
            for f in self.images:
                os.chmod(f, 0o606)

        def foreign_file():
            for f in self.images:
                os.chown(f, 4242, -1)

        def linked_folder():
            real = os.path.join(self.tmp.name, "real")
            os.rename(self.folder, real)
            os.symlink(real, self.folder)

        def linked_file():
            for i, f in enumerate(self.images):
                aside = os.path.join(self.folder, f"aside{i}")
                os.rename(f, aside)
                os.symlink(aside, f)

        cases = [group_writable_folder, other_writable_file, linked_folder, linked_file]
        if os.geteuid() == 0:
            cases.append(foreign_file)
        for spoil in cases:
            with self.subTest(spoil.__name__):
                self.tmp.cleanup()
                self.setUp()  # a fresh cache for each
                self.plant()
                spoil()
                r = run_probe(self.cache)
                self.assertEqual((r.returncode, r.stdout.strip()), (0, EXPECTED), r.stderr)

    def test_planted_names_redirect_no_write(self):
        # The fixed temporary names of old: a link there must not be written through, a FIFO must not hang.
        victim = os.path.join(self.tmp.name, "victim")
        with open(victim, "w") as f:
            f.write("victim data")
        finals = [f for f in os.listdir(self.folder) if f.startswith("jit_")]
        for i, name in enumerate(finals):
            os.remove(os.path.join(self.folder, name))
            if i % 2:
                os.mkfifo(os.path.join(self.folder, name + ".tmp"))
            else:
                os.symlink(victim, os.path.join(self.folder, name + ".tmp"))
        r = run_probe(self.cache)
        self.assertEqual(r.stdout.strip(), EXPECTED, r.stderr)
        with open(victim) as f:
            self.assertEqual(f.read(), "victim data")
        self.assertTrue(all(os.path.exists(os.path.join(self.folder, n)) for n in finals))


# Replaces every file the first run left with a hostile thing and runs again in the same process: each run must
# be a quick miss that reads nothing much.
HOSTILE = textwrap.dedent("""
    import glob, os, resource, sys, time
    import ombrel._engine as e
    folder, kind = sys.argv[1], sys.argv[2]
    def rss():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    src = "f = (n) => { s = 0\\n for i in range(n) { s = s + i * 3 % 7 }\\n s }\\nf(300)"
    def once():
        vm = e.VM()
        vm.enable_jit_with_threshold(2)
        return vm.compile_and_run(e.TreeSitterParser().parse(src, 1))
    want = once()
    for f in glob.glob(os.path.join(folder, "jit_*")):
        os.remove(f)
        if kind == "fifo":
            os.mkfifo(f, 0o600)
        elif kind == "zero":
            os.symlink("/dev/zero", f)
        elif kind == "folder":
            os.mkdir(f, 0o700)
        else:
            with open(f, "wb") as fh:
                fh.truncate(300 << 20)
    before, start = rss(), time.monotonic()
    got = once()
    # The run compiles the loop again, so its time is the compiler's too; an unbounded read took tens of seconds.
    took = time.monotonic() - start
    print(got == want, took < 10 or took, rss() - before < 100)
""")


class HostileEntryTest(unittest.TestCase):
    def test_jit_files(self):
        for kind in ("fifo", "zero", "folder", "huge"):
            with self.subTest(kind), tempfile.TemporaryDirectory() as cache:
                r = subprocess.run([sys.executable, "-c", HOSTILE, os.path.join(cache, "ombrel"), kind],
                                   capture_output=True, text=True, timeout=60,
                                   env=dict(os.environ, XDG_CACHE_HOME=cache))
                self.assertEqual(r.stdout.split(), ["True", "True", "True"], r.stderr)

    def test_disk_cache_entries(self):
        import resource
        import time
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "made")
            c = e.DiskCache(folder)
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
            k = e.CacheKey("x", e.CacheType.AST)
            path = os.path.join(folder, k.to_string().replace(":", "_"))

            def fifo():
                os.mkfifo(path, 0o600)

            def zero():
                os.symlink("/dev/zero", path)

            def folder_there():
                os.mkdir(path, 0o700)

            def huge():
                with open(path, "wb") as fh:
                    fh.truncate((1 << 30) + 1)

            for make in (fifo, zero, folder_there, huge):
                with self.subTest(make.__name__):
                    c.set(k, "v")
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                    os.remove(path)
                    make()
                    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
                    start = time.monotonic()
                    self.assertIsNone(c.get(k))
                    self.assertLess(time.monotonic() - start, 1.0)
                    self.assertLess(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, 100 << 10)
                    os.rmdir(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)

    def test_disk_cache_unpickles_only_private_entries(self):
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o700)
            c = e.DiskCache(folder)
            k = e.CacheKey("x", e.CacheType.AST)
            path = os.path.join(folder, k.to_string().replace(":", "_"))
            c.set(k, "v")
            self.assertEqual(c.get(k).value, "v")
            for mode_folder, mode_file in ((0o700, 0o622), (0o770, 0o600)):
                with self.subTest(folder=oct(mode_folder), file=oct(mode_file)):
                    os.chmod(folder, mode_folder)
                    os.chmod(path, mode_file)
                    self.assertIsNone(c.get(k))
                    self.assertTrue(os.path.exists(path))  # passed over, not taken for damage
                    os.chmod(folder, 0o700)
                    os.chmod(path, 0o600)
            aside = os.path.join(folder, "aside")
            os.rename(path, aside)
            os.symlink(aside, path)
            self.assertIsNone(c.get(k))
            os.remove(path)
            os.rename(aside, path)
            self.assertEqual(c.get(k).value, "v")


class Interrupting:
    """Unpickles to a raise of the exception type named."""

    def __init__(self, name):
        self.name = name

    def __reduce__(self):
        return (_raise, (self.name,))


def _raise(name):
    raise {"KeyboardInterrupt": KeyboardInterrupt, "MemoryError": MemoryError,
           "UnpicklingError": pickle.UnpicklingError, "ValueError": ValueError}[name]()


class DiskCacheErrorsTest(unittest.TestCase):
    def test_only_damage_is_a_miss(self):
        with tempfile.TemporaryDirectory() as folder:
            c = e.DiskCache(folder)
            k = e.CacheKey("x", e.CacheType.AST)
            path = os.path.join(folder, k.to_string().replace(":", "_"))
            for name, propagates in (("KeyboardInterrupt", KeyboardInterrupt), ("MemoryError", MemoryError),
                                     ("UnpicklingError", None), ("ValueError", None)):
                with self.subTest(name):
                    with open(path, "wb") as f:
                        pickle.dump({"key": "k", "value": Interrupting(name)}, f)
                    if propagates:
                        with self.assertRaises(propagates):
                            c.get(k)
                        with self.assertRaises(propagates):
                            c.prune()
                        self.assertTrue(os.path.exists(path))  # kept: nothing said it was bad
                    else:
                        self.assertIsNone(c.get(k))
                        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
