"""TreeSitterParser and TreeNode."""
import threading
import unittest

from ombrel._engine import Op, Ref, TreeNode, TreeSitterParser, process_input
from test_ir_json import PROGRAM


class TreeNodeTest(unittest.TestCase):
    def setUp(self):
        self.parser = TreeSitterParser()

    def test_pretty_of_a_name(self):
        self.assertEqual(self.parser.parse("x", 0).pretty(),
                         '(source_file\n  (statement\n    (identifier "x")\n  )\n)')

    def test_empty_source(self):
        root = self.parser.parse("", 0)
        self.assertEqual((root.kind, root.text, root.children), ("source_file", "", []))
        self.assertEqual(root.pretty(), "(source_file)")
        self.assertEqual(repr(root), "<TreeNode source_file 0..0>")
        self.assertEqual(self.parser.parse(""), [])

    def test_fields_and_children(self):
        root = self.parser.parse("f(a)\n", 0)
        call = root.children[0].children[0]
        self.assertEqual(call.kind, "call")
        args = call.children[-1]
        self.assertEqual(args.kind, "arguments")
        self.assertEqual([c.kind for c in args.children], ["(", "args", ")"])
        first, second = args.children, args.children
        self.assertIsNot(first, second)
        self.assertTrue(all(a is b for a, b in zip(first, second)))
        ident = args.children[1].children[0]
        self.assertEqual((ident.text, ident.start_byte, ident.end_byte, ident.start_row, ident.start_col,
                          ident.end_row, ident.end_col), ("a", 2, 3, 0, 2, 0, 3))
        with self.assertRaises(AttributeError):
            ident.kind = "x"
        with self.assertRaises(TypeError):
            TreeNode()

    def test_columns_count_bytes(self):
        root = self.parser.parse('"é" + b', 0)
        names = []

        def walk(n):
            if n.kind == "identifier":
                names.append(n)
            for c in n.children:
                walk(c)
        walk(root)
        self.assertEqual(names[0].start_col, 7)  # six characters before it, seven bytes

    def test_pretty_leaf_texts(self):
        for length, shown in ((39, True), (40, False)):
            name = "a" * length
            text = self.parser.parse(name, 0).pretty()
            self.assertEqual(f'"{name}"' in text, shown)
        text = self.parser.parse('s = "a\nb"', 0).pretty()
        # A text holding a line feed appears in its escaped, quoted form.
        self.assertIn('(string ""\\"a\\nb\\""")', text)

    def test_whole_language_parses(self):
        root = self.parser.parse(PROGRAM, 0)
        self.assertEqual(root.kind, "source_file")
        text = root.pretty()
        for kind in ("struct", "enum", "union", "match", "try", "with", "lambda", "fstring"):
            self.assertIn(kind, text)

    def test_deep_nesting(self):
        depth = 990
        root = self.parser.parse("(" * depth + "1" + ")" * depth, 0)
        node, levels = root, 0
        while node.children:
            node, levels = node.children[min(1, len(node.children) - 1)], levels + 1
        self.assertGreater(levels, depth)
        self.assertTrue(root.pretty().startswith("(source_file"))
        # Deeper than the front end takes: refused at once, at either level.
        for level in (0, 3):
            with self.subTest(level=level), self.assertRaises(SyntaxError) as cm:
                self.parser.parse("(" * 20000 + "1" + ")" * 20000, level)
            self.assertEqual(str(cm.exception), "Nesting too deep at line 1, column 1001")


class ParseLevelsTest(unittest.TestCase):
    def setUp(self):
        self.parser = TreeSitterParser()

    def test_statements(self):
        result = self.parser.parse("a = 1\n# a comment\nf(a, k = 2)\nNone\n")
        self.assertEqual(len(result), 3)
        self.assertEqual(result[0].ident, 64)
        self.assertEqual(result[1], Op(61, (Ref("f"), Ref("a")), {"k": 2}))
        self.assertIsNone(result[2])
        self.assertEqual(self.parser.parse("1 + 2"), [Op("add", (1, 2))])

    def test_levels_agree(self):
        source = "x = [1, 2]\nx[0] ** 2\n"
        expected = self.parser.parse(source)
        for level in (1, 2, -1, 3):
            self.assertEqual(self.parser.parse(source, level), expected)
        self.assertEqual(self.parser.parse(source=source, level=1), expected)
        self.assertGreater(len(self.parser.parse(PROGRAM, 1)), 10)

    def test_syntax_errors(self):
        cases = [("f(", "Unexpected token '(' at line 1, column 2. '(' opened at line 1, column 2 is not closed"),
                 ("x = = 2", "Unexpected token '=' at line 1, column 5"),
                 ("a = 1\nb = (2", None)]
        for source, message in cases:
            for level in (0, 3):
                with self.subTest(source=source, level=level), self.assertRaises(SyntaxError) as cm:
                    self.parser.parse(source, level)
                if message:
                    self.assertEqual(str(cm.exception), message)
        self.assertEqual(self.parser.parse("1"), [1])  # the parser stays usable

    def test_lowering_error(self):
        with self.assertRaises(ValueError) as cm:
            self.parser.parse("trait Show { show(self) }")
        self.assertIn("has no body", str(cm.exception))

    def test_large_texts_parsed_in_runs_give_the_whole_trees_results(self):
        # Past 64 KB the parser holds one run of statements' tree at a time.
        big = "".join(f"v{i} = f(a{i}, [b{i}, {{'k': {i}}}])  # note\n" for i in range(4000))
        snapshot, whole = self.parser.parse(big, 0), process_input(None, big, 0)
        fields = lambda n: (n.kind, n.start_byte, n.end_byte, n.start_row, n.start_col, n.end_row, n.end_col)
        self.assertEqual(fields(snapshot), fields(whole))
        self.assertEqual(snapshot.pretty(), whole.pretty())
        statements = self.parser.parse(big)
        self.assertEqual(len(statements), 4000)
        self.assertEqual(statements[-1], self.parser.parse("v3999 = f(a3999, [b3999, {'k': 3999}])")[0])
        # A lowering error early, a syntax error late: the syntax error is reported.
        broken = "trait Show { show(self) }\n" + big + "x = = 2\n"
        with self.assertRaises(SyntaxError) as cm:
            self.parser.parse(broken)
        self.assertEqual(str(cm.exception), "Unexpected token '=' at line 4002, column 5")
        with self.assertRaises(ValueError):
            self.parser.parse("trait Show { show(self) }\n" + big)

    def test_argument_errors(self):
        for kwargs, name in (({"source": 1}, "source"), ({"source": "x", "level": None}, "level"),
                             ({"source": "x", "level": 2 ** 40}, "level")):
            with self.subTest(kwargs=kwargs), self.assertRaises((TypeError, OverflowError)) as cm:
                self.parser.parse(**kwargs)
            self.assertEqual(cm.exception.__notes__, [f"while processing '{name}'"])
        with self.assertRaises(TypeError):
            self.parser.parse()
        with self.assertRaises(TypeError):
            TreeSitterParser(1)

    def test_parsers_in_threads(self):
        results = []

        def work():
            p = TreeSitterParser()
            results.append(all(p.parse("a + 1") == [Op(1, (Ref("a"), 1))] for _ in range(50)))
        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [True] * 4)


if __name__ == "__main__":
    unittest.main()
