"""Configuration: values and sources, the file, the environment, options,
directories, the debug report, file editing and module policies."""
import os
import pathlib
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from ombrel import _engine as e

ENV_NAMES = ["NO_COLOR", "OMBREL_THEME", "OMBREL_EXECUTOR", "OMBREL_CACHE", "OMBREL_OPTIMIZE",
             "OMBREL_FORMAT_INDENT_SIZE", "OMBREL_FORMAT_LINE_LENGTH", "OMBREL_CONFIG",
             "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"]


class Sandbox(unittest.TestCase):
    """Every test runs under a temporary HOME with the configuration variables unset."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        env = {k: v for k, v in os.environ.items() if k not in ENV_NAMES}
        env["HOME"] = self.tmp.name
        patcher = mock.patch.dict(os.environ, env, clear=True)
        patcher.start()
        self.addCleanup(patcher.stop)

    def write(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return path

    def read(self, path):
        with open(path, encoding="utf-8", newline="") as f:
            return f.read()


class SourceAndValueTests(unittest.TestCase):
    def test_config_source_members(self):
        S = e.ConfigSource
        self.assertIs(S.ENV, S.ENV)
        self.assertEqual(S.ENV, S.ENV)
        self.assertNotEqual(S.ENV, S.FILE)
        self.assertFalse(S.ENV == 2)
        self.assertTrue(S.ENV != 2)
        self.assertEqual(int(S.ENV), 2)
        self.assertEqual(hash(S.CLI), 3)
        self.assertEqual((str(S.FILE), S.FILE.value, repr(S.DEFAULT)), ("file", "file", "ConfigSource.DEFAULT"))
        with self.assertRaises(TypeError):
            S.ENV < S.CLI
        with self.assertRaises(TypeError):
            S()

    def test_config_value(self):
        v = e.ConfigValue(True, e.ConfigSource.FILE, "/x/ombrel.toml")
        self.assertEqual(repr(v), "ConfigValue(source=File (/x/ombrel.toml))")
        self.assertEqual(repr(e.ConfigValue(1, e.ConfigSource.DEFAULT, None)), "ConfigValue(source=Default)")
        v.value = 5
        v.source_detail = None
        self.assertEqual((v.value, v.source_detail), (5, None))
        self.assertIs(v.source, e.ConfigSource.FILE)
        with self.assertRaises(TypeError):
            e.ConfigValue(1, 1, None)
        with self.assertRaises(TypeError):
            e.ConfigValue(1, e.ConfigSource.ENV, 3)


class ManagerTests(Sandbox):
    def test_defaults(self):
        m = e.ConfigManager()
        self.assertEqual((m.get("optimize"), m.get("executor")), (3, "vm"))
        cv = m.get_with_source("jit")
        self.assertIs(cv.source, e.ConfigSource.DEFAULT)
        self.assertIsNone(cv.source_detail)
        self.assertEqual(len(m.items()), 12)
        for key in ("indent_size", "JIT"):
            with self.subTest(key=key), self.assertRaises(KeyError) as cm:
                m.get(key)
            self.assertEqual(cm.exception.args[0], f"Unknown config key: {key}")
        cv.value = False
        self.assertIs(m.get("jit"), False)

    def test_file_layers_and_conversions(self):
        path = self.write("c.toml", """
jit = true
theme = "True"
executor = "true"
indent_size = 2
[repl]
indent_size = 9
[cache]
jit = false
[format]
line_length = 80
[modules]
policy = "deny"
allow = ["json", 3]
auto = ["io"]
[modules.cli]
auto = []
[modules.policies.b]
deny = ["os"]
[modules.policies.a]
policy = "allow"
[mode.dev]
theme = "dark"
align = false
""")
        m = e.ConfigManager()
        m.load_file(path, mode="dev")
        cv = m.get_with_source("jit")
        self.assertEqual((cv.value, cv.source, cv.source_detail), (False, e.ConfigSource.FILE, path))
        self.assertEqual(m.get("executor"), "true")
        theme = m.get_with_source("theme")
        self.assertEqual((theme.value, theme.source_detail), ("dark", f"{path} [mode.dev]"))
        if hasattr(e, "FormatConfig"):
            fc = m.get_format_config()
            self.assertEqual((fc.indent_size, fc.line_length, fc.align), (2, 80, False))
        self.assertEqual([v.value for v in map(m.get_with_source, ["theme"])], ["dark"])
        policy = m.get_module_policy()
        self.assertEqual(policy.summary(), 'default=deny, allow=["json"]')
        self.assertEqual(m.list_policy_profiles(), ["a", "b"])
        self.assertFalse(m.get_module_policy("b").check("os"))
        self.assertIsNone(m.get_module_policy("zz"))
        self.assertEqual(m.get_auto_modules("cli"), [])
        self.assertEqual(m.get_auto_modules("repl"), ["io:!"])
        self.assertEqual(m.get_auto_modules("dsl"), ["io"])

    def test_file_failures(self):
        m = e.ConfigManager()
        m.load_file()  # no file at the default place: nothing happens
        os.environ["OMBREL_CONFIG"] = os.path.join(self.tmp.name, "missing.toml")
        m.load_file()
        missing = os.path.join(self.tmp.name, "nope.toml")
        with self.assertRaises(FileNotFoundError) as cm:
            m.load_file(missing)
        self.assertEqual(str(cm.exception), f"Config file not found: {missing}")
        bad = self.write("bad.toml", "jit = \n")
        with self.assertRaises(ValueError) as cm:
            m.load_file(bad)
        self.assertTrue(str(cm.exception).startswith(f"Invalid TOML in config file {bad}: "))
        m.load_mode_overrides("dev", bad)  # reports nothing
        pol = self.write("pol.toml", "optimize = 1\n[modules]\npolicy = \"Deny\"\nauto = [\"x\"]\n")
        with self.assertRaises(ValueError) as cm:
            m.load_file(pol)
        self.assertEqual(str(cm.exception), f"Invalid module policy in {pol}: invalid default_action: 'Deny'")
        self.assertEqual(m.get("optimize"), 1)
        self.assertEqual(m.get_auto_modules(), [])
        with self.assertRaises(TypeError):
            m.load_file(3)

    def test_environment(self):
        cases = [
            ({"OMBREL_THEME": "DARK"}, "theme", "dark"),
            ({"OMBREL_THEME": "blue"}, "theme", "auto"),
            ({"OMBREL_CACHE": "nonsense"}, "enable_cache", True),
            ({"OMBREL_CACHE": "OFF"}, "enable_cache", False),
            ({"NO_COLOR": ""}, "no_color", True),
            ({"OMBREL_EXECUTOR": "Tree"}, "executor", "tree"),
        ]
        for env, key, value in cases:
            with self.subTest(env=env), mock.patch.dict(os.environ, env):
                m = e.ConfigManager()
                m.load_env()
                self.assertEqual(m.get(key), value)
        with mock.patch.dict(os.environ, {"OMBREL_OPTIMIZE": " tco:off , level:high,, jit ",
                                          "OMBREL_FORMAT_INDENT_SIZE": "-2", "OMBREL_FORMAT_LINE_LENGTH": "2x"}):
            m = e.ConfigManager()
            m.load_env()
            self.assertEqual((m.get("tco"), m.get("optimize"), m.get("jit")), (False, 3, True))
            self.assertEqual(m.get_with_source("tco").source_detail, "OMBREL_OPTIMIZE")
            if hasattr(e, "FormatConfig"):
                with self.assertRaises(OverflowError):
                    m.get_format_config()
        with mock.patch.dict(os.environ, {"OMBREL_OPTIMIZE": "level:9", "OMBREL_FORMAT_INDENT_SIZE": "8"}):
            m = e.ConfigManager()
            with self.assertRaises(ValueError) as cm:
                m.load_env()
            self.assertEqual(str(cm.exception), "Optimization level must be 0-3, got 9")
            self.assertEqual(m.debug_report()[-2], "format.indent_size: 4  [default]")

    def test_command_line(self):
        m = e.ConfigManager()
        m.apply_cli_theme("Blue")
        m.apply_cli_executor("VM")
        m.apply_cli_no_cache()
        m.apply_cli_format_indent_size(-1)
        m.apply_cli_format_align(False)
        self.assertEqual((m.get("theme"), m.get("executor"), m.get("enable_cache")), ("blue", "vm", False))
        with self.assertRaises(ValueError) as cm:
            m.apply_cli_optimizations(["tco:off", "bogus"])
        self.assertEqual(str(cm.exception), "Unknown optimization option 'bogus'. Valid options: tco, jit, level, memory")
        self.assertEqual(m.get_with_source("tco").source_detail, "-o tco:off")
        with self.assertRaises(TypeError):
            m.apply_cli_optimizations("tco")
        with self.assertRaises(TypeError):
            m.apply_cli_format_align(1)
        with self.assertRaises(OverflowError):
            m.apply_cli_format_line_length(2 ** 64)

    def test_run_settings_are_typed_and_checked(self):
        m = e.ConfigManager()
        self.assertEqual(m.run_settings(), {"no_color": False, "enable_cache": True, "jit": False, "tco": True,
                                            "log_weird_errors": True, "optimize": 3, "memory_limit": 2048,
                                            "executor": "vm"})
        # What each source wrote, read in the key's kind: Boolean words in any letter case, 0 and 1, a level as a
        # Boolean word or digits, a size among blanks.
        path = self.write("ombrel.toml", 'jit = "OFF"\ntco = 1\noptimize = "on"\nmemory_limit = " 64 "\n'
                                         'executor = "VM"\n[cache]\nenable_cache = "No"\n')
        m.load_file(path)
        got = m.run_settings()
        self.assertEqual((got["jit"], got["tco"], got["optimize"], got["memory_limit"], got["executor"],
                          got["enable_cache"]), (False, True, 3, 64, "vm", False))
        refused = [
            ('jit = "maybe"', "jit = 'maybe' in {} is not a Boolean (use true/false, on/off, yes/no or 1/0)"),
            ("jit = 1.5", "jit = 1.5 in {} is not a Boolean (use true/false, on/off, yes/no or 1/0)"),
            ('[optimize]\ntco = " on"', "tco = ' on' in {} is not a Boolean (use true/false, on/off, yes/no or 1/0)"),
            ("optimize = 4", "optimize = 4 in {} is not an optimisation level (0 to 3)"),
            ("memory_limit = -1", "memory_limit = -1 in {} is not a size in megabytes (0 for no limit)"),
            ("memory_limit = 5000000000", "memory_limit = 5000000000 in {} is not a size in megabytes (0 for no limit)"),
            ("executor = 3", "executor = 3 in {} is not a text"),
        ]
        for text, message in refused:
            with self.subTest(text=text):
                m = e.ConfigManager()
                m.load_file(self.write("bad.toml", text + "\n"))
                with self.assertRaises(ValueError) as cm:
                    m.run_settings()
                self.assertEqual(str(cm.exception), message.format(os.path.join(self.tmp.name, "bad.toml")))
        os.environ["OMBREL_OPTIMIZE"] = "memory:-5"
        m = e.ConfigManager()
        m.load_env()
        with self.assertRaises(ValueError) as cm:
            m.run_settings()
        self.assertEqual(str(cm.exception), "memory_limit = -5 in OMBREL_OPTIMIZE is not a size in megabytes "
                                            "(0 for no limit)")

    def test_debug_report(self):
        m = e.ConfigManager()
        lines = m.debug_report()
        self.assertEqual(len(lines), 16)
        self.assertEqual(lines[0], "cache_max_size_mb: 100  [default]")
        self.assertEqual(lines[11], "theme: 'auto'  [default]")
        self.assertEqual(lines[12:], ["--- format config ---", "format.align: True  [default]",
                                      "format.indent_size: 4  [default]", "format.line_length: 120  [default]"])
        m.apply_cli_no_color()
        self.assertIn("no_color: True  [cli (--no-color)]", m.debug_report())
        path = self.write("m.toml", "[modules]\nauto = [\"a\", \"b\"]\n")
        m.load_file(path)
        report = m.debug_report()
        self.assertEqual(report[16:18], ["--- modules ---", "auto: [a, b]"])
        self.assertIn("cli.auto: [io:!]", report)


class DirectoryTests(Sandbox):
    def test_directories(self):
        os.environ["XDG_CONFIG_HOME"] = "/x"
        os.environ["HOME"] = "/h"
        self.assertEqual(e.get_config_dir(), pathlib.Path("/x/ombrel"))
        self.assertEqual(e.get_config_path(), pathlib.Path("/x/ombrel/ombrel.toml"))
        self.assertEqual(e.get_state_dir(), pathlib.Path("/h/.local/state/ombrel"))
        self.assertEqual(e.get_cache_dir(), pathlib.Path("/h/.cache/ombrel"))
        os.environ["XDG_DATA_HOME"] = ""
        self.assertEqual(e.get_data_dir(), pathlib.Path("/h/.local/share/ombrel"))
        os.environ["OMBREL_CONFIG"] = "cfg/my.toml"
        self.assertEqual(e.get_config_path(), pathlib.Path("cfg/my.toml"))

    def test_key_lists(self):
        self.assertEqual(e.valid_config_keys(), ["no_color", "jit", "tco", "optimize", "executor",
                                                 "cache_max_size_mb", "cache_ttl_seconds", "theme",
                                                 "memory_limit", "enable_cache", "log_weird_errors",
                                                 "max_weird_logs"])
        self.assertEqual(e.valid_format_keys(), ["indent_size", "line_length", "align"])
        self.assertEqual(len(e.optimization_completions()), 11)


class SetConfigValueTests(Sandbox):
    def test_edits(self):
        cases = [
            ("", "jit", True, "[optimize]\njit = true\n"),
            ("", "format.indent_size", 2, "[format]\nindent_size = 2\n"),
            ("", "line_length", -1, "[format]\nline_length = -1\n"),
            ("", "no_color", "yes", '[repl]\nno_color = "yes"\n'),
            ("[repl]\n# the theme\ntheme = \"light\"\n", "theme", "dark", '[repl]\n# the theme\ntheme = "dark"\n'),
            ("a = 1\n", "memory_limit", None, "a = 1\n\n[optimize]\n"),
            ("[cache]\r\nenable_cache = true", "enable_cache", False, "[cache]\r\nenable_cache = false"),
        ]
        for before, key, value, after in cases:
            with self.subTest(key=key, value=value):
                path = self.write("e.toml", before)
                e.set_config_value(key, value, path)
                self.assertEqual(self.read(path), after)

    def test_default_file_and_directory_are_created(self):
        os.environ["XDG_CONFIG_HOME"] = os.path.join(self.tmp.name, "cfg")
        e.set_config_value("jit", True)
        self.assertEqual(self.read(os.path.join(self.tmp.name, "cfg", "ombrel", "ombrel.toml")),
                         "[optimize]\njit = true\n")

    def test_refusals_leave_the_file(self):
        original = "# keep\n[optimize]\njit = false\n"
        cases = [
            ("format.width", 1, KeyError, "Unknown format config key: width"),
            ("NO_COLOR", 1, KeyError, "Unknown config key: NO_COLOR"),
            ("jit", 1.5, TypeError, "Unsupported value type for config key 'jit'"),
            ("jit", 2 ** 64, TypeError, "Unsupported value type for config key 'jit'"),
            ("format.align", [], TypeError, "Unsupported value type for config key 'format.align'"),
        ]
        for key, value, exc, text in cases:
            with self.subTest(key=key):
                path = self.write("r.toml", original)
                with self.assertRaises(exc) as cm:
                    e.set_config_value(key, value, path)
                self.assertEqual(cm.exception.args[0], text)
                self.assertEqual(self.read(path), original)
        bad = self.write("bad.toml", "jit = = 1\n")
        with self.assertRaises(ValueError) as cm:
            e.set_config_value("jit", True, bad)
        self.assertTrue(str(cm.exception).startswith("Invalid TOML: "))
        self.assertEqual(self.read(bad), "jit = = 1\n")

    def test_write_keeps_mode_and_follows_links(self):
        target = self.write("real.toml", "[optimize]\n")
        os.chmod(target, 0o640)
        link = os.path.join(self.tmp.name, "link.toml")
        os.symlink(target, link)
        e.set_config_value("tco", False, link)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(self.read(target), "[optimize]\ntco = false\n")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(self.tmp.name)), ["link.toml", "real.toml"])


class NotAFileTests(Sandbox):
    """Settings come only from regular files of a sane size; a FIFO or a device
    is refused at once, and a link is never replaced by a file."""

    def odd_paths(self):
        fifo = os.path.join(self.tmp.name, "fifo.toml")
        os.mkfifo(fifo)
        zero = os.path.join(self.tmp.name, "zero.toml")
        os.symlink("/dev/zero", zero)
        big = os.path.join(self.tmp.name, "big.toml")
        with open(big, "wb") as f:
            f.truncate(17 << 20)
        return [(fifo, "not a regular file"), (zero, "not a regular file"), (self.tmp.name, "Is a directory"),
                (big, "file too large")]

    def test_load_file_refuses_what_is_not_a_regular_file(self):
        for path, why in self.odd_paths():
            with self.subTest(path=os.path.basename(path)):
                with self.assertRaises(OSError) as cm:
                    e.ConfigManager().load_file(path)
                self.assertTrue(str(cm.exception).startswith(f"Cannot read config file {path}: {why}"),
                                cm.exception)
                with self.assertRaises(OSError) as cm:
                    e.set_config_value("jit", True, path)
                self.assertTrue(str(cm.exception).startswith(f"{path}: {why}"), cm.exception)

    def test_set_config_value_never_replaces_a_link(self):
        dangling = os.path.join(self.tmp.name, "dangling.toml")
        os.symlink(os.path.join(self.tmp.name, "nowhere", "x.toml"), dangling)
        loop = os.path.join(self.tmp.name, "loop.toml")
        os.symlink(loop, loop)
        for link, why in [(dangling, "the link names no file"), (loop, "Too many levels of symbolic links")]:
            with self.subTest(link=os.path.basename(link)):
                with self.assertRaises(OSError) as cm:
                    e.set_config_value("jit", True, link)
                self.assertEqual(str(cm.exception), f"{link}: {why}")
                self.assertTrue(os.path.islink(link))

    def test_runner_with_odd_configuration_file(self):
        for path, _ in self.odd_paths():
            with self.subTest(path=os.path.basename(path)):
                env = dict(os.environ, OMBREL_CONFIG=path)
                proc = subprocess.run([sys.executable, "-m", "ombrel", "/dev/null"], capture_output=True,
                                      text=True, env=env, timeout=60)
                self.assertEqual((proc.returncode, len(proc.stderr.splitlines())), (2, 1), proc.stderr)


class ModulePolicyTests(Sandbox):
    def test_policy_object(self):
        p = e.ModulePolicy("deny", allow=["math", "json"])
        self.assertTrue(p.check("math.trig"))
        self.assertFalse(p.check("mathx"))
        self.assertEqual(repr(p), 'ModulePolicy(default=deny, allow=["json", "math"])')
        self.assertEqual(len(p.policy_hash), 16)
        self.assertEqual(e.ModulePolicy("allow", ["b", "a"]).policy_hash, e.ModulePolicy("allow", ["a", "b"]).policy_hash)
        with self.assertRaises(ValueError) as cm:
            e.ModulePolicy("Deny")
        self.assertEqual(str(cm.exception), "invalid default_action: 'Deny'")
        for bad in (None, "math", ["ok", 1]):
            with self.subTest(allow=bad), self.assertRaises(TypeError):
                e.ModulePolicy("allow", allow=bad)

    def test_policy_file(self):
        path = self.write("p.toml", 'x = "plain"\n[sandbox]\npolicy = "deny"\nallow = ["math"]\n[admin]\ndeny = ["subprocess"]\n')
        self.assertEqual(e.ModulePolicy.list_profiles(path), ["admin", "sandbox"])
        self.assertFalse(e.ModulePolicy.from_file(path, "sandbox").check("os"))
        with self.assertRaises(KeyError) as cm:
            e.ModulePolicy.from_file(path, "x")
        self.assertEqual(cm.exception.args[0], f"""profile 'x' not found in {path} (available: ["admin", "sandbox"])""")
        with self.assertRaises(FileNotFoundError):
            e.ModulePolicy.from_file(os.path.join(self.tmp.name, "none.toml"), "a")
        bad = self.write("bad.toml", "[a\n")
        with self.assertRaises(ValueError) as cm:
            e.ModulePolicy.list_profiles(bad)
        self.assertTrue(str(cm.exception).startswith(f"invalid TOML in {bad}: "))


if __name__ == "__main__":
    unittest.main()
