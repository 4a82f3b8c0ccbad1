"""The formatter through its Python surface: FormatConfig, Formatter, format_code."""
import unittest

from ombrel import _engine as e

fmt = e.format_code


class FormatConfigTest(unittest.TestCase):
    def test_defaults_repr_and_positional_call(self):
        self.assertEqual(repr(e.FormatConfig()), "FormatConfig(indent_size=4, line_length=120, align=True)")
        c = e.FormatConfig(2, 80, False)
        self.assertEqual(repr(c), "FormatConfig(indent_size=2, line_length=80, align=False)")
        self.assertEqual((c.indent_size, c.line_length, c.align), (2, 80, False))
        c.line_length = 0
        self.assertEqual(c.line_length, 0)
        self.assertEqual(e.FormatConfig(indent_size=0).indent_size, 0)
        self.assertEqual(e.FormatConfig(2**64 - 1).indent_size, 2**64 - 1)

    def test_bad_arguments_name_themselves(self):
        for call, name, kind in [
            (lambda: e.FormatConfig(-1), "indent_size", OverflowError),
            (lambda: e.FormatConfig(4, -1), "line_length", OverflowError),
            (lambda: e.FormatConfig(4, 2**64), "line_length", OverflowError),
            (lambda: e.FormatConfig(4, 80, 1), "align", TypeError),
            (lambda: e.FormatConfig("4"), "indent_size", TypeError),
            (lambda: fmt(3), "source", TypeError),
            (lambda: fmt("x", 3), "config", TypeError),
            (lambda: e.Formatter("x"), "config", TypeError),
            (lambda: e.FormatConfig.from_toml_section(None), "text", TypeError),
        ]:
            with self.subTest(name=name), self.assertRaises(kind) as cm:
                call()
            self.assertIn(f"while processing '{name}'", getattr(cm.exception, "__notes__", []))
        c = e.FormatConfig()
        with self.assertRaises(OverflowError):
            c.indent_size = -1

    def test_from_toml_section(self):
        cfg = e.FormatConfig.from_toml_section
        c = cfg("[format]\nindent_size = 2\nalign = false\n")
        self.assertEqual(repr(c), "FormatConfig(indent_size=2, line_length=120, align=False)")
        self.assertIs(type(c), e.FormatConfig)
        for text, expected in [
            ("indent_size = 2\n[other]\nline_length = 3\n", (4, 120, True)),
            ("[format]\r\n  line_length = +2  \r\n[format.sub]\nindent_size = 9\n", (4, 2, True)),
            ("[format]\nindent_size = 1\n[x]\n[format]\nindent_size = 3\nalign\nfoo = bar\n# c = 1\n", (3, 120, True)),
            ("[[format]]\nindent_size = 9\n", (4, 120, True)),
            ("[format]\nindent_size = 18446744073709551615", (2**64 - 1, 120, True)),
        ]:
            with self.subTest(text=text):
                c = cfg(text)
                self.assertEqual((c.indent_size, c.line_length, c.align), expected)
        for line, message in [
            ('indent_size = "2"', 'Invalid indent_size value: "2"'),
            ("indent_size = 2 # c", "Invalid indent_size value: 2 # c"),
            ("line_length = -1", "Invalid line_length value: -1"),
            ("line_length =", "Invalid line_length value: "),
            ("line_length = 1e3", "Invalid line_length value: 1e3"),
            ("indent_size = 18446744073709551616", "Invalid indent_size value: 18446744073709551616"),
            ("align = True", "Invalid align value: True. Expected 'true' or 'false'"),
        ]:
            with self.subTest(line=line), self.assertRaises(ValueError) as cm:
                cfg("[format]\n" + line + "\n")
            self.assertEqual(str(cm.exception), message)

    def test_signatures(self):
        self.assertEqual(e.FormatConfig.__text_signature__, "(indent_size=..., line_length=..., align=...)")
        self.assertEqual(e.Formatter.__text_signature__, "(config=None)")
        self.assertEqual(e.format_code.__text_signature__, "(source, config=None)")
        self.assertEqual(e.FormatConfig.from_toml_section.__text_signature__, "(text)")
        names = e.__all__
        self.assertEqual(names.index("Formatter"), names.index("FormatConfig") + 1)
        self.assertEqual(names.index("format_code"), names.index("Formatter") + 1)


class FormatterTest(unittest.TestCase):
    def test_copies_its_settings(self):
        c = e.FormatConfig(2, 120, True)
        f = e.Formatter(c)
        c.indent_size = 8
        self.assertEqual(f.format("if a {\nb\n}"), "if a {\n  b\n}\n")
        self.assertEqual(e.Formatter().format("x=1"), "x = 1\n")
        self.assertEqual(e.Formatter(None).format("if a {\nb\n}"), "if a {\n    b\n}\n")


def check(test, cases, config=None):
    for source, expected in cases:
        with test.subTest(source=source):
            out = fmt(source, config)
            test.assertEqual(out, expected)
            test.assertEqual(fmt(out, config), out, "not idempotent")


class ConverterTest(unittest.TestCase):
    def test_expressions(self):
        check(self, [
            ("a+b", "a + b\n"),
            ("x  and   y", "x and y\n"),
            ("-  x", "-x\n"),
            ("not (x)", "not(x)\n"),
            ("not x", "not x\n"),
            ("a<b", "a < b\n"),
            ("a not  in b", "a not  in b\n"),
            ("f( x )", "f(x)\n"),
            ("f()", "f()\n"),
            ("obj . attr", "obj.attr\n"),
            ("xs[ 1 : 2 ]", "xs[1:2]\n"),
            ("xs[::2]", "xs[::2]\n"),
            ("x.[+1]", "x.[+ 1]\n"),
            ("~>f", "~> f\n"),
            ("~> (xs, f)", "~>(xs, f)\n"),
            ("~~ (n)", "~~(n)\n"),
            ("x.[~~f]", "x.[~~ f]\n"),
            ("n = 0xFF + 0b1 + 1e5 + 2j + 3.5d", "n = 0xFF + 0b1 + 1e5 + 2j + 3.5d\n"),
            ('s = f"{a+b}"', 's = f"{a+b}"\n'),
            ("for (a,b) in xs {}", "for (a, b) in xs {}\n"),
            ("for a,b in xs {}", "for a, b in xs {}\n"),
            ("q.filter(a)\n.map(b)", "q.filter(a)\n    .map(b)\n"),
            ('s = "a" +\n"b"', 's = "a" +\n    "b"\n'),
        ])

    def test_flagged_faults(self):
        check(self, [
            # Operands by their place, not by child index.
            ("y = a + # c\n  b", "y = a +  # c\n    b\n"),
            ("x = # c\n  1", "x =  # c\n1\n"),
            ("v = (a # c\n + b)", "v = (a  # c\n+ b)\n"),
            ("c = (a < # c\n b)", "c = (a <  # c\nb)\n"),
            # "~~" and "~[]" are tokens of their own.
            ("z = ~ ~y", "z = ~ ~y\n"),
            ("z = ~ ~(n)", "z = ~ ~(n)\n"),
            ("z = ~ []", "z = ~ []\n"),
            # A brace display keeps its first entry on the "{" line.
            ("d = {a: 1, b: 2,}", "d = {a: 1,\n    b: 2,\n}\n"),
            # A comment on its own line inside a list is not an element.
            ("g = f(a,\n  # own\n  b)", "g = f(a,\n    # own\n    b)\n"),
            # Comments between clauses and in headers are kept.
            ("if a { 1 } # c\nelse { 2 }", "if a { 1 }  # c\nelse { 2 }\n"),
            ("try { a } # c\nfinally { b }", "try { a }  # c\nfinally { b }\n"),
            ("with # c\n a = x { a }", "with  # c\na = x { a }\n"),
            ("pragma(a.b, # c\n 1)", "pragma(a.b,  # c\n1)\n"),
            ("struct # c\n S { x }", "struct  # c\nS {\n    x\n}\n"),
            ("f = (a, # c\n b) => { a }", "f = (a,  # c\nb) => { a }\n"),
            ("for a # c\n in xs {}", "for a  # c\nin xs {}\n"),
            ("match x {\n1 => # c\n{ a }\n}", "match x {\n    1 =>  # c\n    { a }\n}\n"),
            ("match x {\n(a, # c\nb) => { a }\n}", "match x {\n    (a,  # c\n    b) => { a }\n}\n"),
            ("try { a } except {\ne: # c\nE => { b }\n}", "try { a } except {\n    e:  # c\n    E => { b }\n}\n"),
            ("q = obj # c\n  .m()", "q = obj  # c\n    .m()\n"),
            ("if a { b }\nelse # c\n{ d }", "if a { b }\nelse  # c\n{ d }\n"),
        ])

    def test_chain_broken_by_its_arguments_stays_put(self):
        src = "r = obj.method(aaaaaaaaaaaaaaaaaaaa, bbbbbbbbbbbbbbbbbbbbbbbbb, cccccccccccccccccccccccc).attr\n"
        out = fmt(src, e.FormatConfig(4, 40, True))
        self.assertEqual(fmt(out, e.FormatConfig(4, 40, True)), out)
        self.assertEqual(out.count(".attr"), 1)
        self.assertTrue(out.rstrip().endswith(").attr"))

    def test_continuation_past_column_fifty(self):
        # Thirteen levels at indent 4: "else" and ".m" would start at column 52.
        src = "if c {\nx\n}\nelse {\ny\n}\nq = obj\n.m(1)\n.n"
        for _ in range(13):
            src = "if a {\n" + src + "\n}"
        for indent in (4, 8):
            with self.subTest(indent=indent):
                cfg = e.FormatConfig(indent, 120, True)
                out = fmt(src, cfg)
                self.assertEqual(fmt(out, cfg), out)
                e.TreeSitterParser().parse(out, 0)  # raises SyntaxError on a parse error
                self.assertIn("} else {", out)
                self.assertIn("q = obj.m(1).n", out)

    def test_statements(self):
        check(self, [
            ("x=1", "x = 1\n"),
            ("a=b=c", "a = b = c\n"),
            ("@dec\n@trace\nf = () => {}", "@dec\n@trace\nf = () => {}\n"),
            ("for  i  in  range(3){print(i)}", "for i in range(3) { print(i) }\n"),
            ("for i in xs {\nprint(i)\n}", "for i in xs {\n    print(i)\n}\n"),
            ("while x<3 {}", "while x < 3 {}\n"),
            ("f = () => { return }", "f = () => { return }\n"),
            ("f = () => { return  x }", "f = () => { return x }\n"),
            ("f = () => { raise }", "f = () => { raise }\n"),
            ("{ a; b }", "{ a; b }\n"),
            ("if c {a} else {b}", "if c { a } else { b }\n"),
            ("if c {a}\nelse {b}", "if c { a }\nelse { b }\n"),
            ("x = 1 # c", "x = 1  # c\n"),
            ("a; b # c", "a; b  # c\n"),
            ("a = 1;\n.5", "a = 1;\n.5\n"),
            ("match x { 1 => { y } }", "match x { 1 => { y } }\n"),
            ("match x {\n1 => {a}\nColor.Red => {b}\n}", "match x {\n    1 => { a }\n    Color.Red => { b }\n}\n"),
            ("match x { 1 => {a} 2 => {b} }", "match x {\n    1 => { a }\n    2 => { b }\n}\n"),
            ("match p { (a, *r,) if a>1 => {a} Point{ x,y } => {x} _ => {} }",
             "match p {\n    (a, *r) if a > 1 => { a }\n    Point{x, y} => { x }\n    _ => {}\n}\n"),
            ("try {a} except {e:E=>{b}} finally {c}", "try { a } except { e: E => { b } } finally { c }\n"),
            ("try {a} except {e:ValueError|TypeError=>{b}}",
             "try { a } except { e: ValueError | TypeError => { b } }\n"),
            ("try { a } # c\nexcept { _ => { b } }", "try { a }  # c\nexcept { _ => { b } }\n"),
            ("with a=x, b=y, { a }", "with a = x, b = y { a }\n"),
            ("pragma( opt . tail , \"x\" )", 'pragma(opt.tail, "x")\n'),
            ("add = ( a,b )=>{ a+b }", "add = (a, b) => { a + b }\n"),
            ("f = (a, b = 2, * rest) => {}", "f = (a, b=2, *rest) => {}\n"),
        ])

    def test_declarations(self):
        check(self, [
            ("struct Point implements(Show,Eq){x;y=0}", "struct Point implements(Show, Eq) { x; y = 0 }\n"),
            ("struct E {}", "struct E {}\n"),
            ("struct E {\n}", "struct E {}\n"),
            ("struct P { x; y; }", "struct P { x; y; }\n"),
            ("struct P {\nx;\ny\n}", "struct P {\n    x;\n    y\n}\n"),
            ("struct P {\nx\n\n\n\ny\n}", "struct P {\n    x\n\n    y\n}\n"),
            ("struct P {\nx # c\n# own\ny\n}", "struct P {\n    x  # c\n    # own\n    y\n}\n"),
            ("struct Q extends(A) implements(B,C) {}", "struct Q extends(A) implements(B, C) {}\n"),
            ("struct S {\n@dec\n@other\nm(self) => {}\n}", "struct S {\n    @dec\n    @other\n    m(self) => {}\n}\n"),
            ("struct S {\nop  + ( a,b )=>{ a }\n}", "struct S {\n    op +(a, b) => { a }\n}\n"),
            ("trait T extends(A,B) {\nspeak(self)\n}", "trait T extends(A, B) {\n    speak(self)\n}\n"),
            ("trait T {}", "trait T {}\n"),
            ("enum Color {Red\n  Green}", "enum Color {Red\n  Green}\n"),
        ])

    def test_collections(self):
        check(self, [
            ("f(a,b ,c)", "f(a, b, c)\n"),
            ("f(a, b,)", "f(\n    a,\n    b,\n)\n"),
            ("f(\na, b)", "f(\n    a,\n    b\n)\n"),
            ("f(a,  # first\nb)", "f(\n    a,  # first\n    b\n)\n"),
            ("f(a, b,  # last\n)", "f(\n    a,\n    b,  # last\n)\n"),
            ("list( 1,2 )", "list(1, 2)\n"),
            ("list()", "list()\n"),
            ("[ ]", "[]\n"),
            ("dict((k, v), x=1, **rest)", "dict((k, v), x=1, **rest)\n"),
            ("dict(src, a=1)", "dict(src, a=1)\n"),
            ("{a:1}", "{a: 1}\n"),
            ("[a+b, c]", "[a+b, c]\n"),
            ("{a: b+c}", "{a: b + c}\n"),
            ("tuple(1,)", "tuple(\n    1,\n)\n"),
        ])
        check(self, [("f(aaaa, bbbb, cccc, dddd)", "f(aaaa, bbbb,\n    cccc,\n    dddd)\n")], e.FormatConfig(4, 14, True))


class DriverTest(unittest.TestCase):
    def test_benchmark_program(self):
        import os
        import sys
        sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
        from parse_bench import generate
        source, _, _ = generate(64 * 1024)
        parser = e.TreeSitterParser()
        for config in (None, e.FormatConfig(2, 40, False), e.FormatConfig(8, 0, True)):
            with self.subTest(config=config):
                out = fmt(source, config)
                parser.parse(out, 0)  # raises SyntaxError on a parse error
                self.assertEqual(fmt(out, config), out)
                self.assertEqual(out.count("#"), source.count("#"))

    def test_text_shape(self):
        check(self, [
            ("", "\n"),
            ("  \n\t\n", "\n"),
            ("\n\n\nx = 1\n\n\n\ny = 2\n\n\n", "x = 1\n\ny = 2\n"),
            ("x = 1   \t\ny = 2", "x = 1\ny = 2\n"),
            ("x = 1\r\ny = 2 # c\r\n", "x = 1\ny = 2  # c\n"),
            ("#!/usr/bin/env ombrel", "#!/usr/bin/env ombrel\n"),
            ("#!/usr/bin/env ombrel\n", "#!/usr/bin/env ombrel\n"),
            ("#!/usr/bin/env ombrel\n\n\nx=1", "#!/usr/bin/env ombrel\nx = 1\n"),
            ('s = """a   \n\n\n  b   \n"""', 's = """a   \n\n\n  b   \n"""\n'),
            ("s = 'é'  # c", "s = 'é'  # c\n"),
        ])

    def test_alignment(self):
        aligned = "match x {\n  1   => { a }\n  22  => { b }\n  333 => { c }\n}"
        self.assertEqual(fmt(aligned), "match x {\n    1   => { a }\n    22  => { b }\n    333 => { c }\n}\n")
        self.assertEqual(fmt(aligned, e.FormatConfig(4, 120, False)),
                         "match x {\n    1 => { a }\n    22 => { b }\n    333 => { c }\n}\n")
        # Arrows that line up by chance are not aligned, now or on the next run.
        chance = "match x {\n  1 => { a }\n  2 => { b }\n  333 => { c }\n}"
        out = fmt(chance)
        self.assertEqual(out, "match x {\n    1 => { a }\n    2 => { b }\n    333 => { c }\n}\n")
        self.assertEqual(fmt(out), out)
        comments = "a = 1  # one\nbb = 2 # two\nccc = 3   # three\n"
        out = fmt(comments)
        self.assertEqual(out, "a = 1    # one\nbb = 2   # two\nccc = 3  # three\n")
        self.assertEqual(fmt(out), out)
        self.assertEqual(fmt("x = 1 # a\nyy = 22 # b\n"), "x = 1  # a\nyy = 22  # b\n")
        # Bytes, not characters: the two-byte character counts twice.
        self.assertEqual(fmt('s = "é"  # a\nab = 2222 # b\n'), 's = "é"   # a\nab = 2222  # b\n')

    def test_large_inputs(self):
        deep = "x = " + "[" * 990 + "]" * 990
        out = fmt(deep)
        self.assertEqual(fmt(out), out)
        blocks = "x = " + "{ " * 990 + "1" + " }" * 990
        self.assertEqual(fmt(fmt(blocks)), fmt(blocks))
        with self.assertRaises(RuntimeError) as cm:
            fmt("x = " + "[" * 10000 + "]" * 10000)
        self.assertEqual(str(cm.exception), "Nesting too deep at line 1, column 1005")
        # A broken text is formatted as written up to a quarter of a megabyte;
        # past that it is refused, naming its first error.
        lines = "y = 1\n" * 40000
        self.assertEqual(fmt("x = = 2\n" + lines[:600]), "x = =2\n" + lines[:600])
        for text, place in [("x = = 2\n" + lines * 2, "line 1, column 5"), (lines * 2 + "x = = 2\n", "line 80001, column 5"),
                            ("x = (\n" + lines * 2, "line 3, column 1")]:
            with self.subTest(place=place), self.assertRaises(RuntimeError) as cm:
                fmt(text)
            self.assertEqual(str(cm.exception), "Syntax error at " + place)
        big = "".join(f"v{i} = f(a{i}, b{i})  # note {i}\n" for i in range(150000))
        self.assertGreater(len(big), 5_000_000)
        self.assertEqual(fmt(big), big)


if __name__ == "__main__":
    unittest.main()
