"""The cfg submodule: building, printing, simplifying, analysing and rebuilding graphs of Op lists."""
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import json
import unittest

from pathlib import Path

from ombrel import _engine
from ombrel._engine import Op, cfg, ir_from_json

sys.path.insert(0, os.path.dirname(__file__))
from small_stack import run_on_small_stack  # noqa: E402

GOLDEN = Path(__file__).parent / "golden" / "cfg"
# OMBREL_UPDATE_GOLDEN=1 rewrites the golden files from the current output.
UPDATE = os.environ.get("OMBREL_UPDATE_GOLDEN") == "1"

IF, WHILE, FOR, MATCH, BLOCK, RETURN, BREAK, CONTINUE, NOP = 50, 51, 52, 53, 54, 55, 56, 57, 30


def op(ident, *args):
    return Op(ident, tuple(args), {})


def plain(n):
    """A distinct ordinary operation (identified by its start_byte)."""
    return Op(1, (), {}, n, n + 1)


def build(ops, name="t"):
    return cfg.build_cfg_from_ir(ops, name)


def normalised(text):
    return re.sub(r"0x[0-9a-f]+", "0xADDR", text)


def marks(ops):
    """The ops as comparable tuples, nested bodies included."""
    out = []
    for o in ops:
        if o.ident == 1:
            out.append(o.start_byte)
        elif o.ident == BLOCK:
            out.append(("block", marks(o.args)))
        elif o.ident == IF:
            (cond, body), = o.args[0]
            orelse = marks([o.args[1]]) if len(o.args) > 1 else None
            out.append(("if", cond.ident, marks([body]), orelse))
        elif o.ident == WHILE:
            out.append(("while", o.args[0].ident, marks([o.args[1]])))
        elif o.ident == FOR:
            out.append(("for", marks([o.args[2]])))
        else:
            out.append(o.ident)
    return out


def edges(g):
    """(source, target, kind) of every edge, read back from the DOT text."""
    return re.findall(r"^  (\d+) -> (\d+) \[label=\"(\w+)\"", g.to_dot(), re.M)


# One graph per construct of the builder.
CONSTRUCTS = {
    "empty": lambda: [],
    "straight": lambda: [plain(1), plain(2)],
    "if_else": lambda: [op(IF, ((op(9), plain(1)),), plain(2)), plain(3)],
    "while": lambda: [op(WHILE, op(9), plain(1)), plain(2)],
    "for": lambda: [op(FOR, op(70), op(71), op(BLOCK, plain(1), op(CONTINUE))), plain(2)],
    "match": lambda: [op(MATCH, op(9), ((op(80), None, plain(1)), (op(81), None, plain(2)))), plain(3)],
    "block": lambda: [op(BLOCK), op(BLOCK, plain(1), 7, plain(2))],
    "return": lambda: [plain(1), op(RETURN), plain(2)],
    "break_outside": lambda: [op(BREAK), plain(1)],
    "nested": lambda: [op(WHILE, op(9), op(BLOCK, op(IF, ((op(10), op(BREAK)),)), plain(1))), plain(2)],
}


class GoldenTextTest(unittest.TestCase):
    def test_listing_and_dot_per_construct(self):
        for name, ops in CONSTRUCTS.items():
            with self.subTest(name):
                g = build(ops(), name)
                text = normalised(str(g)) + "=====\n" + normalised(g.to_dot()) + "\n"
                path = GOLDEN / f"{name}.txt"
                if UPDATE:
                    path.parent.mkdir(parents=True, exist_ok=True)
                    path.write_text(text)
                self.assertEqual(text, path.read_text())

    def test_repr(self):
        self.assertEqual(repr(build([], "g")), "<CFG g blocks=2 edges=1>")

    def test_graph_name_quotes_are_escaped_in_dot(self):
        g = build([], 'a"; evil [label="x')
        self.assertTrue(g.to_dot().startswith('digraph "a\\"; evil [label=\\"x" {\n'))
        self.assertEqual(str(g).splitlines()[0], 'CFG: a"; evil [label="x')

    def test_long_instruction_texts_are_cut_to_forty_bytes(self):
        dot = build([plain(1)]).to_dot()
        text = re.search(r'0 \[label="entry\\l0: (.*?)\\l"', dot).group(1)
        self.assertEqual((len(text), text[-3:]), (40, "..."))

    def test_five_instructions_then_a_count(self):
        for n, parts, last in [(5, 7, "4: "), (6, 8, "... (1 more)")]:
            with self.subTest(n):
                dot = build([plain(i) for i in range(n)]).to_dot()
                label = re.search(r'0 \[label="(.*?)"', dot).group(1).split("\\l")
                self.assertEqual((label[0], label[-1], len(label)), ("entry", "", parts))
                self.assertTrue(label[-2].startswith(last))

    def test_removed_exit_shows_some_none(self):
        g = build([op(BREAK)])
        self.assertGreaterEqual(g.eliminate_dead_code(), 1)
        self.assertIn("Exit: Some(None)\n", str(g))


class BuilderTest(unittest.TestCase):
    def test_if_blocks_and_edges(self):
        g = build(CONSTRUCTS["if_else"]())
        self.assertEqual(edges(g), [("0", "2", "conditional_true"), ("0", "3", "conditional_false"),
                                    ("2", "4", "fallthrough"), ("3", "4", "fallthrough"), ("4", "1", "fallthrough")])

    def test_extra_branches_and_non_ops_change_nothing(self):
        c, t = op(9), plain(1)
        one = build([op(IF, ((c, t),))])
        three = build([1, "x", op(IF, ((c, t), (op(10), plain(2)), (op(11), plain(3))))])
        self.assertEqual(normalised(str(one)), normalised(str(three)))

    def test_branch_list_as_list_builds_no_body(self):
        g = build([op(IF, [(op(9), plain(1))])])
        self.assertEqual(g.num_blocks, 5)
        self.assertEqual(marks(g.to_ops()), [])
        self.assertNotIn("  0: ", str(g).split("exit:")[0])

    def test_jumps(self):
        cases = [
            ([op(WHILE, op(9), op(BLOCK, plain(1), op(BREAK)))], ("3", "4", "break")),
            ([op(WHILE, op(9), op(BLOCK, plain(1), op(CONTINUE)))], ("3", "2", "continue")),
            ([op(RETURN), plain(1)], ("0", "1", "return")),
        ]
        for ops, edge in cases:
            with self.subTest(edge):
                g = build(ops)
                self.assertIn(edge, edges(g))
                self.assertNotIn((edge[0], "2", "unconditional"), edges(g))

    def test_merge_with_both_arms_returning_reaches_exit(self):
        g = build([op(IF, ((op(9), op(RETURN)),), op(RETURN)), plain(1)])
        self.assertIn(("4", "1", "fallthrough"), edges(g))
        self.assertEqual(g.get_unreachable_blocks(), [4])

    def test_bodies_of_other_operations_are_not_entered(self):
        for ident in (58, 62, 63):
            with self.subTest(ident):
                g = build([op(ident, op(RETURN))])
                self.assertEqual((g.num_blocks, g.num_edges), (2, 1))

    def test_argument_errors(self):
        with self.assertRaises(TypeError) as cm:
            cfg.build_cfg_from_ir((), "n")
        self.assertIn("while processing 'ops'", cm.exception.__notes__)
        with self.assertRaises(TypeError) as cm:
            cfg.build_cfg_from_ir([], 3)
        self.assertIn("while processing 'name'", cm.exception.__notes__)
        with self.assertRaises(TypeError):
            cfg.build_cfg_from_ir([])
        with self.assertRaises(TypeError):
            cfg.ControlFlowGraph()

    def test_deep_nesting_on_a_small_stack(self):
        # Nested ifs: the builder and the rebuild either finish or raise RecursionError.
        body = plain(1)
        for _ in range(20000):
            body = op(IF, ((op(9), body),))
        outcome = []

        def work():
            for step in (lambda: build([body]), lambda: cfg.py_reconstruct_from_cfg(build([op(IF, ((op(9), plain(1)),))]))):
                try:
                    outcome.append(type(step()).__name__)
                except RecursionError:
                    outcome.append("RecursionError")

        run_on_small_stack(work, 256 * 1024)
        self.assertEqual(outcome, ["RecursionError", "list"])

    def test_deep_graph_rebuilds_or_refuses(self):
        body = plain(1)
        for _ in range(1000):  # the deepest nesting the lowering makes
            body = op(IF, ((op(9), body),))
        g = build([body])
        self.assertEqual(g.num_blocks, 2 + 3 * 1000)
        outcome = []

        def work():
            try:
                rebuilt = cfg.py_reconstruct_from_cfg(g)
                outcome.append(len(rebuilt))
            except RecursionError as e:
                outcome.append(str(e))

        run_on_small_stack(work, 128 * 1024)
        self.assertEqual(outcome, ["control-flow graph nested too deeply to rebuild"])
        self.assertEqual(len(cfg.py_reconstruct_from_cfg(g)), 1)


class SimplifyTest(unittest.TestCase):
    def test_merge_straight_line(self):
        # entry -> while_exit chain after folding: use an if whose arms are empty.
        g = build([plain(1), op(IF, ((op(9), None),)), plain(2)])
        self.assertEqual(g.eliminate_constant_branches(), 0)
        self.assertEqual(g.remove_empty_blocks(), 2)
        self.assertEqual(g.eliminate_constant_branches(), 1)
        self.assertEqual([e[2] for e in edges(g)].count("unconditional"), 1)
        self.assertEqual(g.merge_blocks(), 1)
        self.assertEqual(marks(g.to_ops()), [1, 2])
        self.assertEqual(edges(g), [("0", "1", "fallthrough")])

    def test_optimize_sums_and_fixed_point(self):
        g = build([plain(1), op(IF, ((op(9), None),)), plain(2)])
        self.assertEqual(g.optimize(), (0, 1, 2, 1))
        self.assertEqual(g.optimize(), (0, 0, 0, 0))
        self.assertEqual((g.num_blocks, g.num_edges), (2, 1))

    def test_match_with_empty_cases_keeps_its_op(self):
        g = build([op(MATCH, op(9), ((op(80), None, None), (op(81), None, None)))])
        self.assertEqual(g.remove_empty_blocks(), 3)  # both cases and the merge block
        self.assertEqual(g.eliminate_constant_branches(), 1)
        self.assertEqual(marks(g.to_ops()), [MATCH])

    def test_dead_code(self):
        g = build([op(BREAK)])
        self.assertEqual(g.get_unreachable_blocks(), [1])
        self.assertEqual(g.eliminate_dead_code(), 1)
        self.assertEqual(g.eliminate_dead_code(), 0)
        self.assertEqual(g.get_reachable_blocks(), [0])

    def test_empty_loop_body_becomes_self_loop(self):
        g = build([op(WHILE, op(9), None)])
        self.assertEqual(g.remove_empty_blocks(), 2)  # the body and the loop's exit block
        self.assertIn(("2", "2", "conditional_true"), edges(g))
        g.compute_dominators()
        self.assertEqual(g.detect_loops(), [(2, [2])])

    def test_num_edges_drops_by_one_per_fold(self):
        g = build([op(IF, ((op(9), None),))])
        g.remove_empty_blocks()
        before = g.num_edges
        self.assertEqual(g.eliminate_constant_branches(), 1)
        self.assertEqual(g.num_edges, before - 1)


class DominatorTest(unittest.TestCase):
    def test_before_computation_everything_is_empty(self):
        g = build(CONSTRUCTS["while"]())
        self.assertEqual((g.get_dominators(2), g.get_immediate_dominator(2), g.get_dominated(2)), ([], None, []))
        self.assertEqual(g.detect_loops(), [])

    def test_if_merge_is_dominated_by_the_branch_block(self):
        g = build(CONSTRUCTS["if_else"]())
        g.compute_dominators()
        self.assertEqual(g.get_immediate_dominator(4), 0)
        self.assertEqual(g.get_dominators(4), [0, 4])
        self.assertEqual(g.get_dominated(0), [2, 3, 4])
        self.assertIsNone(g.get_immediate_dominator(0))
        self.assertEqual(g.get_dominators(0), [0])

    def test_loops_with_nested_bodies(self):
        g = build(CONSTRUCTS["nested"]())
        g.compute_dominators()
        # header 2, body 3, if blocks 5, 6, 7; the exit of the loop is 4.
        self.assertEqual(g.detect_loops(), [(2, [2, 3, 6, 7])])

    def test_unreachable_block_holds_every_id(self):
        g = build([op(IF, ((op(9), op(RETURN)),), op(RETURN)), plain(1)])
        g.compute_dominators()
        self.assertEqual(g.get_dominators(4), [0, 1, 2, 3, 4])

    def test_recompute_after_simplification_forgets_removed_blocks(self):
        g = build([plain(1), op(IF, ((op(9), None),)), plain(2)])
        g.compute_dominators()
        self.assertEqual(g.get_dominated(0), [2, 3, 4])
        first = [(g.get_dominators(b), g.get_immediate_dominator(b), g.get_dominated(b)) for b in range(5)]
        g.compute_dominators()
        self.assertEqual(first, [(g.get_dominators(b), g.get_immediate_dominator(b), g.get_dominated(b))
                                 for b in range(5)])
        g.optimize()
        g.compute_dominators()
        self.assertEqual(g.get_dominated(0), [1])

    def test_block_id_arguments(self):
        g = build([])
        g.compute_dominators()
        self.assertEqual(g.get_dominators(99), [])
        self.assertEqual(g.get_dominators(block_id=1), [0, 1])
        for bad, error in [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError)]:
            with self.subTest(bad), self.assertRaises(error) as cm:
                g.get_dominators(bad)
            self.assertIn("while processing 'block_id'", cm.exception.__notes__)


class ReconstructTest(unittest.TestCase):
    def both(self, ops, **kw):
        g = build(ops)
        if kw.get("optimize"):
            g.optimize()
        if kw.get("dominators"):
            g.compute_dominators()
        return marks(g.to_ops()), marks(cfg.py_reconstruct_from_cfg(g))

    def test_straight_line_and_nops(self):
        self.assertEqual(self.both([plain(1), op(NOP), plain(2)]), ([1, NOP, 2], [1, 2]))

    def test_to_ops_of_a_while_keeps_its_own_loop_operation(self):
        linear, _ = self.both([plain(1)] + CONSTRUCTS["while"]())
        self.assertEqual(linear, [1, ("while", 9, [1]), 1, 2])  # the original loop, then its body

    def test_if_else(self):
        linear, rebuilt = self.both(CONSTRUCTS["if_else"]())
        self.assertEqual(linear, [1, 3, 2])
        self.assertEqual(rebuilt, [("if", 9, [("block", [1])], [("block", [2])]), 3])

    def test_conditions_that_are_not_op_nodes(self):
        # A bare name or constant is tested as it is; no condition at all gets the default.
        for branch, expected in [(("x", plain(1)), "x"), ((5, plain(1)), 5), ((), (NOP, (True,)))]:
            with self.subTest(branch):
                (node,) = cfg.py_reconstruct_from_cfg(build([op(IF, (branch,), plain(2))]))
                (cond, _), = node.args[0]
                self.assertEqual(cond if not isinstance(cond, Op) else (cond.ident, cond.args), expected)
        (loop,) = cfg.py_reconstruct_from_cfg(build([op(WHILE, "go", plain(1))]))
        self.assertEqual(loop.args[0], "go")

    def test_loops_rebuild_the_same_before_and_after_dominators(self):
        cases = {
            "while": ("while", 9, [("block", [1])]),
            "for": ("for", [("block", [1, CONTINUE])]),
        }
        for name, loop in cases.items():
            for kw in ({}, {"dominators": True}, {"optimize": True, "dominators": True}):
                with self.subTest(name, **kw):
                    _, rebuilt = self.both(CONSTRUCTS[name](), **kw)
                    self.assertEqual(rebuilt, [loop, 2])

    def test_statements_after_a_match_are_kept(self):
        _, rebuilt = self.both(CONSTRUCTS["match"]())
        self.assertEqual(rebuilt, [MATCH, 3])

    def test_if_inside_a_while_stays_an_if(self):
        for kw in ({}, {"dominators": True}):
            with self.subTest(**kw):
                _, rebuilt = self.both(CONSTRUCTS["nested"](), **kw)
                # The arm that breaks never meets the other: what follows goes into the else part.
                self.assertEqual(rebuilt, [("while", 9, [("block", [("if", 10, [("block", [BREAK])],
                                                                      [("block", [1])])])]), 2])

    def test_code_after_a_loop_with_breaks_stays_after_it(self):
        body = op(BLOCK, op(IF, ((op(10), op(BREAK)),), plain(1)), op(IF, ((op(11), op(BREAK)),)), plain(2))
        for kw in ({}, {"optimize": True, "dominators": True}):
            with self.subTest(**kw):
                _, rebuilt = self.both([op(WHILE, op(9), body), plain(3)], **kw)
                self.assertEqual(rebuilt, [("while", 9, [("block", [
                    ("if", 10, [("block", [BREAK])], [("block", [
                        1, ("if", 11, [("block", [BREAK])], [("block", [2])])])])])]), 3])

    def test_loop_whose_body_always_breaks(self):
        _, rebuilt = self.both([plain(1), op(WHILE, op(9), op(BLOCK, plain(2), op(BREAK))), plain(3)], optimize=True)
        self.assertEqual(rebuilt, [1, ("while", 9, [("block", [2, BREAK])]), 3])

    def test_empty_then_after_simplification(self):
        g = build([op(IF, ((op(9), None),), plain(1))])
        g.remove_empty_blocks()
        (node,) = cfg.py_reconstruct_from_cfg(g)
        self.assertEqual(marks([node]), [("if", 9, [("block", [])], [("block", [1])])])

    def test_errors(self):
        with self.assertRaises(TypeError) as cm:
            cfg.py_reconstruct_from_cfg([])
        self.assertIn("while processing 'cfg'", cm.exception.__notes__)


class VisualizeTest(unittest.TestCase):
    def run_child(self, code):
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)

    def test_file_and_the_two_lines_on_fd1(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "g.dot")
            r = self.run_child(f"""
                import io, sys
                from ombrel._engine import cfg
                sys.stdout = io.StringIO()   # the lines bypass sys.stdout
                cfg.build_cfg_from_ir([], "g").visualize({path!r})
            """)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, f"CFG exported to {path}\nVisualize with: dot -Tpng {path} -o {path[:-4]}.png\n")
            self.assertEqual(Path(path).read_text(), build([], "g").to_dot())

    def test_name_without_dot_suffix(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "graph")
            r = self.run_child(f"from ombrel._engine import cfg; cfg.build_cfg_from_ir([], 'g').visualize({path!r})")
            self.assertEqual(r.stdout.splitlines()[1], f"Visualize with: dot -Tpng {path} -o {path}")

    def test_errors_print_nothing(self):
        r = self.run_child("""
            from ombrel._engine import cfg
            g = cfg.build_cfg_from_ir([], "g")
            for bad in ["/nonexistent-dir/x.dot", "/tmp", "a\\0b", 5]:
                try:
                    g.visualize(bad)
                except Exception as e:
                    print(type(e).__name__, file=__import__("sys").stderr)
        """)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr.split(), ["FileNotFoundError", "IsADirectoryError", "OSError", "TypeError"])


class SurfaceTest(unittest.TestCase):
    def test_module_layout(self):
        self.assertEqual(cfg.__all__, ["ControlFlowGraph", "build_cfg_from_ir", "py_reconstruct_from_cfg"])
        self.assertIn("cfg", _engine.__all__)
        self.assertNotIn("ombrel._engine.cfg", sys.modules)
        self.assertNotIn("cfg", sys.modules)
        self.assertEqual(cfg.build_cfg_from_ir.__module__, "cfg")
        self.assertEqual(cfg.ControlFlowGraph.__module__, "ombrel._engine.cfg")
        self.assertEqual(cfg.ControlFlowGraph.get_dominators.__text_signature__, "($self, block_id)")
        self.assertEqual(cfg.ControlFlowGraph.optimize.__doc__,
                         "Apply all CFG optimizations.\nReturns tuple: (dead_blocks, merged, empty_removed, "
                         "branches_eliminated)")

    def test_borrow_conflicts(self):
        g = build([])
        # A mutating call from inside a reading one: the graph is left as it was.
        class Evil:
            def __index__(self):
                g.optimize()
                return 0
        with self.assertRaises(RuntimeError) as cm:
            g.get_dominators(Evil())
        self.assertEqual(str(cm.exception), "Already borrowed")

        # Inside a changing call (a value released while dead code goes): a wrong argument
        # count is reported first, then the borrow conflict before the argument's conversion.
        seen = []

        class Probe:
            def __del__(self):
                for call in (lambda: g.get_dominators(), lambda: g.get_dominators("x"), lambda: g.num_blocks):
                    try:
                        call()
                    except (TypeError, RuntimeError) as e:
                        seen.append((type(e).__name__, str(e)))

        g = build([op(IF, ((op(9), op(RETURN)),), op(RETURN)), Op(1, (Probe(),), {})])
        self.assertEqual(g.eliminate_dead_code(), 1)
        self.assertEqual([k for k, _ in seen], ["TypeError", "RuntimeError", "RuntimeError"])
        self.assertEqual(seen[1][1], "Already mutably borrowed")


class NewUserTest(unittest.TestCase):
    def test_from_json_to_dot_and_back(self):
        def j(opcode, *args):
            return {"Op": {"opcode": opcode, "args": list(args), "kwargs": {}, "tail": False,
                           "start_byte": 0, "end_byte": 0}}
        x = {"Identifier": "x"}
        program = [
            j("OpWhile", j("Lt", x, {"Int": 3}), j("OpBlock",
                j("OpIf", {"Tuple": [{"Tuple": [j("Eq", x, {"Int": 1}), j("OpBlock", j("OpBreak"))]}]}),
                j("SetLocals", x, j("Add", x, {"Int": 1})))),
            j("Call", x),
        ]
        ops = [ir_from_json(json.dumps(node)) for node in program]
        g = cfg.build_cfg_from_ir(ops, "user")
        counts = g.optimize()
        self.assertEqual(len(counts), 4)
        self.assertTrue(all(type(c) is int for c in counts))
        dot = g.to_dot()
        self.assertTrue(dot.startswith('digraph "user" {'))
        self.assertIn("style=dashed", dot)  # the break
        g.compute_dominators()
        self.assertEqual(len(g.detect_loops()), 1)
        rebuilt = cfg.py_reconstruct_from_cfg(g)
        self.assertEqual([o.ident for o in rebuilt], [WHILE, 61])
        (branch,) = rebuilt[0].args[1].args
        self.assertEqual(branch.ident, IF)
        self.assertEqual([o.ident for o in branch.args[1].args], [64])


if __name__ == "__main__":
    unittest.main()
