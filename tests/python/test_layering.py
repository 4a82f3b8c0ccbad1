"""The layering check one level deeper: a folder that orders its sub-folders has them checked like the
folders of the main list, so a loop between two of them, or an include against their order, fails."""
import importlib.util
import os
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
spec = importlib.util.spec_from_file_location("check_layering", os.path.join(ROOT, "tests", "check_layering.py"))
check_layering = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layering)

README = """# x

Layering: folders lowest first.

1. `vm/src/value`
2. `engine/src/vm`, its sub-folders in order:
   1. `engine/src/vm/code`
   2. `engine/src/vm/state`
   3. `engine/src/vm/dispatch`
3. `engine/src/pipeline`
"""


def tree(files):
    """A checkout holding README above and `files` (path -> text)."""
    root = tempfile.mkdtemp()
    files = dict(files, **{"README.md": README})
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)
    return root


class SubLevels(unittest.TestCase):
    def test_table(self):
        inc = '#include "{}"\n'.format
        cases = [
            ("in order", {
                "engine/src/vm/state/state.hpp": inc("engine/src/vm/code/code.hpp"),
                "engine/src/vm/dispatch/loop.cpp": inc("engine/src/vm/state/state.hpp") + inc("vm/src/value/word.hpp"),
                "engine/src/vm/code/code.hpp": inc("vm/src/value/word.hpp"),
                "engine/src/pipeline/p.cpp": inc("engine/src/vm/dispatch/loop.hpp"),
                "vm/src/value/word.hpp": "",
                # a namesake: the header's own source lies beside it
                "engine/src/vm/code/word.cpp": inc("vm/src/value/word.hpp"),
                "vm/src/value/word.cpp": inc("vm/src/value/word.hpp")}, []),
            ("a loop between sub-folders", {
                "engine/src/vm/state/state.hpp": inc("engine/src/vm/dispatch/ops.hpp"),
                "engine/src/vm/dispatch/ops.hpp": inc("engine/src/vm/state/state.hpp")},
             ['engine/src/vm/state/state.hpp:1: includes "engine/src/vm/dispatch/ops.hpp": engine/src/vm/state '
              '(level 2.2) may not include engine/src/vm/dispatch (level 2.3)',
              "folders include each other: engine/src/vm/dispatch -> engine/src/vm/state "
              "(engine/src/vm/dispatch/ops.hpp:1) -> engine/src/vm/dispatch (engine/src/vm/state/state.hpp:1)"]),
            ("a file outside the sub-folders", {
                "engine/src/vm/host.hpp": inc("engine/src/vm/code/code.hpp")},
             ["engine/src/vm/host.hpp: a file of engine/src/vm, which orders its sub-folders, lies in none of them"]),
            ("an unlisted sub-folder", {
                "engine/src/vm/nd/nd.cpp": inc("engine/src/vm/code/code.hpp")},
             ["engine/src/vm/nd: folder is not placed in README.md's Layering list"]),
            ("a body apart from its declaration", {
                "engine/src/vm/state/state.hpp": "",
                "engine/src/vm/dispatch/state.cpp": inc("engine/src/vm/state/state.hpp")},
             ['engine/src/vm/dispatch/state.cpp:1: includes "engine/src/vm/state/state.hpp", a header of its own '
              "name in another folder: a body lies beside its declaration (or the two take different names)"]),
            ("a lower level reaching up", {
                "vm/src/value/v.hpp": inc("engine/src/vm/code/code.hpp")},
             ['vm/src/value/v.hpp:1: includes "engine/src/vm/code/code.hpp": vm/src/value (level 1) '
              "may not include engine/src/vm/code (level 2.1)"]),
        ]
        for label, files, expected in cases:
            with self.subTest(label):
                problems, _ = check_layering.check(tree(files))
                self.assertEqual(problems, expected)

    def test_the_tree_passes(self):
        problems, count = check_layering.check(ROOT)
        self.assertEqual(problems, [])
        self.assertGreater(count, 1000)


if __name__ == "__main__":
    unittest.main()
