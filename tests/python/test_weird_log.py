"""Internal-error reports: the switch, the report file and argument errors."""
import json
import os
import re
import shutil
import tempfile
import unittest
from unittest import mock

from ombrel import _engine as e


class WeirdLogTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "OMBREL_"))}
        env.update(HOME=self.tmp.name, XDG_STATE_HOME=os.path.join(self.tmp.name, "state"),
                   XDG_CONFIG_HOME=os.path.join(self.tmp.name, "cfg"))
        patcher = mock.patch.dict(os.environ, env, clear=True)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.dir = os.path.join(self.tmp.name, "state", "ombrel", "weird")

    def reports(self):
        if not os.path.isdir(self.dir):
            return []
        return sorted(os.listdir(self.dir))

    def config(self, text):
        os.makedirs(os.path.join(self.tmp.name, "cfg", "ombrel"), exist_ok=True)
        with open(os.path.join(self.tmp.name, "cfg", "ombrel", "ombrel.toml"), "w") as f:
            f.write(text)

    def test_switch(self):
        cases = [
            ({}, None, True),
            ({}, "x = = 1", True),
            ({}, "[diagnostics]\nlog_weird_errors = \"false\"\n", True),
            ({}, "[diagnostics]\nlog_weird_errors = false\n", False),
            ({"OMBREL_WEIRD_LOG": "TRUE"}, "[diagnostics]\nlog_weird_errors = false\n", True),
            ({"OMBREL_WEIRD_LOG": "maybe"}, None, False),
            ({"OMBREL_WEIRD_LOG": ""}, None, False),
        ]
        for env, cfg, on in cases:
            with self.subTest(env=env, cfg=cfg), mock.patch.dict(os.environ, env):
                if cfg is not None:
                    self.config(cfg)
                self.assertIs(e.is_weird_log_enabled(), on)
                e.log_weird_error_py("m")
                self.assertEqual(bool(self.reports()), on)
                if not on:
                    self.assertFalse(os.path.exists(self.dir))
                shutil.rmtree(self.dir, ignore_errors=True)
                if cfg is not None:
                    os.remove(os.path.join(self.tmp.name, "cfg", "ombrel", "ombrel.toml"))

    def test_report_content(self):
        e.log_weird_error_py("boom", details={"b": True, "i": -3, "s": "x", "f": 1.5, "big": 2 ** 70},
                             line=4, traceback_frames=[("f", None, 3), (None, None, None)],
                             python_version="3.13")
        [name] = self.reports()
        with open(os.path.join(self.dir, name), encoding="utf-8") as f:
            text = f.read()
        report = json.loads(text)
        self.assertEqual(list(report), ["version", "timestamp", "ombrel_version", "python_version", "platform",
                                        "error", "location", "traceback"])
        self.assertEqual(report["error"]["details"],
                         {"b": True, "i": -3, "s": "x", "f": "1.5", "big": str(2 ** 70)})
        self.assertEqual(report["traceback"], [{"function": "f", "line": 3}, {}])
        self.assertEqual(report["location"], {"line": 4})
        digits = re.sub(r"\D", "", report["timestamp"])[:14]
        self.assertTrue(re.fullmatch(r"weird_\d{8}_\d{6}_[0-9a-f]{6}\.json", name), name)
        self.assertEqual(name[6:21], digits[:8] + "_" + digits[8:])
        self.assertFalse(text.endswith("\n"))

    def test_argument_errors_write_nothing(self):
        cases = [
            (dict(line=-1), OverflowError),
            (dict(traceback_frames="abc"), TypeError),
            (dict(traceback_frames=[(1, 2)]), ValueError),
            (dict(details=[1]), TypeError),
            (dict(cause=3), TypeError),
        ]
        for kwargs, exc in cases:
            with self.subTest(kwargs=kwargs), self.assertRaises(exc):
                e.log_weird_error_py("m", **kwargs)
        self.assertEqual(self.reports(), [])

    def test_unwritable_state_directory_is_silent(self):
        blocker = os.path.join(self.tmp.name, "file")
        open(blocker, "w").close()
        os.environ["XDG_STATE_HOME"] = blocker
        self.assertIsNone(e.log_weird_error_py("m"))


if __name__ == "__main__":
    unittest.main()
