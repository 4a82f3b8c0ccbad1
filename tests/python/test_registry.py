"""The Registry: construction, evaluation and dispatch, names, operators,
control flow, access, literals, assignment, loops, calls and try."""
import sys
import threading
import unittest

from ombrel import nodes
from ombrel._engine import Op, Ref, Registry, Scope, TailCall
from ombrel.exc import OmbrelNameError, OmbrelRuntimeError, OmbrelTypeError
from ombrel.semantic.opcode import OpCode as O

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from ombrel_driver import Context, Driver  # noqa: E402


def op(code, *args, **kw):
    return Op(code, args, kw.pop("kwargs", None), **kw)


class Base(unittest.TestCase):
    def setUp(self):
        self.ctx = Context({"f": lambda *a: ("f", a)})
        self.r = Registry(self.ctx)

    def ev(self, node):
        return self.r.exec_stmt(node)


class ConstructionTest(Base):
    def test_helpers_and_tables(self):
        g = self.ctx.globals
        for name in ("globals", "locals", "__ombrel_spread_list", "__ombrel_spread_tuple", "__ombrel_spread_set",
                     "__ombrel_spread_dict", "__builtins__"):
            self.assertIn(name, g)
        self.assertEqual(g["__ombrel_spread_list"]([(False, 1), (True, [2, 3]), (False, [4])]), [1, 2, 3, [4]])
        self.assertEqual(g["__ombrel_spread_dict"]([(True, {"a": 1}), (False, "a", 2)]), {"a": 2})
        self.assertEqual(g["__ombrel_spread_tuple"]([(True, [1, 2])]), (1, 2))
        copy = g["globals"](1, k=2)
        copy["new"] = 1
        self.assertNotIn("new", g)
        self.assertEqual(len(self.r.internals), 67)
        self.assertIs(self.r.internals[int(O.DIV)], self.r.internals[int(O.TRUEDIV)])
        self.assertIs(self.r.ctx, self.ctx)

    def test_bad_contexts(self):
        class NoGlobals:
            pass
        with self.assertRaises(AttributeError):
            Registry(NoGlobals())
        bad = NoGlobals()
        bad.globals = []
        with self.assertRaises(TypeError) as cm:
            Registry(bad)
        self.assertEqual(str(cm.exception), "'list' object is not an instance of 'dict'")

    def test_cache_switches(self):
        calls = []
        self.r.internals[999] = lambda *a: calls.append(a) or "one"
        self.assertEqual(self.ev(op(999, 1)), "one")
        self.r.internals[999] = lambda *a: "two"
        self.assertEqual(self.ev(op(999, 1)), "one")
        self.r.enable_cache(False)
        self.assertTrue(self.r.cache_enabled)
        self.assertEqual(self.ev(op(999, 1)), "two")
        self.r.cache_enabled = False
        self.r.internals[999] = lambda *a: "three"
        self.assertEqual(self.ev(op(999, 1)), "three")
        with self.assertRaises(TypeError):
            self.r.cache_enabled = 1
        # Setting the switch while an evaluation runs conflicts with its borrow.
        def setter(*a):
            self.r.cache_enabled = True
        self.r.internals[998] = setter
        with self.assertRaises(RuntimeError) as cm:
            self.ev(op(998))
        self.assertEqual(str(cm.exception), "Already borrowed")

    def test_other_thread(self):
        errors = []
        t = threading.Thread(target=lambda: errors.append(self._try_from_thread()))
        t.start(); t.join()
        self.assertIn("unsendable", errors[0])

    def _try_from_thread(self):
        try:
            self.r.exec_stmt(1)
        except BaseException as e:  # the engine's fault class is a BaseException
            return str(e)
        return "no error"


class EvaluationTest(Base):
    def test_values_come_back(self):
        class Op2(Op):  # a subclass under another name is a value
            pass
        for v in ([1], (1,), 3, None, Op2(1)):
            self.assertIs(self.ev(v), v)

    def test_fast_path_and_folds(self):
        cases = [
            (op(O.ADD, 1, 2.5), 3.5),
            (op(O.ADD, [1], [2]), [1, 2]),
            (op(O.SUB, 10, 2, 3), 5),
            (op(O.POW, 2, 3, 2), 64),
            (op(O.TRUEDIV, 8, 2, 2), 2.0),
            (op(O.ADD), 0), (op(O.MUL), 1),
            (op(O.LT, 1, 2, 0), False), (op(O.NE, 1, 2, 1), True),
            (op(O.LT, 1, 2), True), (op(O.EQ, 1, 1.0), True),
            (op(O.BOR, 1, 2, 4), 7),
        ]
        for node, expected in cases:
            with self.subTest(node=node):
                self.assertEqual(self.ev(node), expected)

        class X:
            def __radd__(self, other):
                return "radd"
        self.assertEqual(self.ev(op(O.ADD, [1], X())), "radd")
        with self.assertRaises(TypeError):
            self.ev(op(O.ADD, None, 1))

    def test_operand_list_rule(self):
        self.assertEqual(self.r._add([1, 2, 3]), 6)
        self.assertEqual(self.r._add([1, 2], 100), 3)
        self.assertEqual(self.r._add((1, 2)), 3)
        nested = ((1, 2),)
        self.assertIs(self.r._add(nested), nested)
        self.assertEqual(self.r._add(()), ())
        self.assertIs(self.r._sub(o := object()), o)
        with self.assertRaises(TypeError) as cm:
            self.r._truediv()
        self.assertEqual(str(cm.exception), "requires at least one argument")

    def test_short_circuit_and_errors(self):
        missing = Ref("missing")
        self.assertIs(self.r._bool_or(0, 1, missing), True)
        self.assertIs(self.r._bool_and(0, missing), False)
        self.assertIs(self.r._bool_or(), False)
        self.assertIs(self.r._bool_and(), True)
        self.assertIs(self.r._bool_or(0, 5), True)
        self.assertIs(self.r._bool_not([]), True)
        self.assertEqual(self.r._null_coalesce(None, 5), 5)
        self.assertEqual(self.r._null_coalesce(0, missing), 0)
        self.assertIs(self.r._in(1, [1]), True)
        self.assertIs(self.r._is_not({}, {}), True)
        with self.assertRaises(OmbrelNameError):
            self.r._lt(2, 1, missing)  # every operand before the first comparison
        for call, text in ((lambda: self.r._in(1), "'in' requires two arguments"),
                           (lambda: self.r._is(1), "'is' requires two arguments")):
            with self.assertRaises(TypeError) as cm:
                call()
            self.assertEqual(str(cm.exception), text)
        with self.assertRaises(AttributeError):
            self.r._neg("text")
        self.assertEqual(self.r._inv(5), -6)

    def test_dispatch_fallbacks(self):
        with self.assertRaises(TypeError):  # NEG without operands reaches the map's True entry
            self.ev(op(O.NEG))
        with self.assertRaises(RuntimeError) as cm:
            self.ev(op(12345))
        self.assertEqual(str(cm.exception), "Unknown operation: 12345")
        seen = []
        self.r.internals[int(O.OP_LAMBDA)] = lambda *a, **k: seen.append((a, k))
        params, body = ("p",), op(O.ADD, 1, 2)
        self.ev(Op(O.OP_LAMBDA, (params, body), {"k": Ref("x")}))
        self.assertIs(seen[0][0][1], body)
        self.assertEqual(seen[0][1], {"k": Ref("x")})
        self.r.internals[int(O.NOP)] = lambda *a: a
        self.assertEqual(self.ev(op(O.NOP, op(O.ADD, 1, 2))), (3,))

    def test_error_byte(self):
        node = op(O.ADD, 1, op(O.ADD, Ref("nope"), 1, start_byte=17), start_byte=3)
        with self.assertRaises(OmbrelNameError):
            self.ev(node)
        self.assertEqual(self.r.take_error_byte(), 17)
        self.assertEqual(self.r.take_error_byte(), -1)
        with self.assertRaises(OmbrelNameError):
            self.ev(op(O.ADD, Ref("nope"), 1, start_byte=5))
        with self.assertRaises(OmbrelNameError):
            self.ev(op(O.ADD, Ref("nope"), 1, start_byte=9))
        self.assertEqual(self.r.take_error_byte(), 5)  # the first failure stays
        with self.assertRaises(nodes.BreakLoop):
            self.ev(op(O.OP_BREAK, start_byte=4))
        self.assertEqual(self.r.take_error_byte(), -1)

    def test_call_nodes(self):
        from ombrel._engine import Call
        self.assertEqual(self.ev(Call(Ref("f"), (1, op(O.ADD, 1, 1)))), ("f", (1, 2)))
        kw = []
        self.ctx.globals["g"] = lambda *a, **k: kw.append(k) or a
        self.ev(Call(Ref("g"), (), {}))
        self.assertEqual(kw[-1], {})

        def needs_ctx(c, x):
            return c, x
        needs_ctx.pass_context = True
        self.ctx.globals["h"] = needs_ctx
        self.assertEqual(self.ev(op(O.CALL, Ref("h"), 1)), (self.ctx, 1))

    def test_call_op(self):
        seen = []
        self.ctx.globals["k"] = lambda *a, **kw: seen.append((a, kw)) or "done"
        self.assertEqual(self.ev(Op(O.CALL, (Ref("k"), 1), {"a": op(O.ADD, 1, 1)})), "done")
        self.assertEqual(seen[-1], ((1,), {"a": 2}))
        # A keyword argument that fails to evaluate fails the call.
        with self.assertRaises(OmbrelNameError):
            self.ev(Op(O.CALL, (Ref("k"),), {"a": Ref("missing")}))
        tail = Op(O.CALL, (Ref("k"), 1))
        tail.tail = True
        t = self.ev(tail)
        self.assertEqual(type(t).__name__, "TailCall")
        self.assertEqual((t.args, t.kwargs), ((1,), {}))
        self.ctx.tco_enabled = False
        self.assertEqual(self.ev(tail), "done")
        with self.assertRaises(TypeError) as cm:
            self.ev(op(O.CALL))
        self.assertEqual(str(cm.exception), "call requires at least 1 argument: func_expr")

    def test_call_op_binds_evaluated_arguments(self):
        # The engine's own functions get the evaluated arguments without a
        # tuple in between: many of them, a rest, keywords and the refusals.
        from ombrel._engine import Function
        g = Function("g", ("a", ("*", "rest")), op(O.TUPLE_LITERAL, Ref("a"), Ref("rest")), self.r)
        many = Function("many", [f"p{i}" for i in range(10)], op(O.ADD, Ref("p0"), Ref("p9")), self.r)
        self.ctx.globals.update(g=g, many=many)
        cases = [
            (op(O.CALL, Ref("g"), 1, 2, op(O.ADD, 1, 2)), (1, (2, 3))),
            (op(O.CALL, Ref("g"), 1), (1, ())),
            # As many arguments as entries: the last entry still gathers the rest.
            (op(O.CALL, Ref("g"), 1, 2), (1, (2,))),
            (op(O.CALL, Ref("many"), *range(10)), 9),
            (Op(O.CALL, (Ref("g"),), {"a": op(O.ADD, 2, 3)}), (5, ())),
        ]
        for node, want in cases:
            with self.subTest(node=node):
                self.assertEqual(self.ev(node), want)
        with self.assertRaises(TypeError) as cm:
            self.ev(op(O.CALL, Ref("many"), *range(11)))
        self.assertEqual(str(cm.exception), "many() takes 10 positional arguments but 11 were given")
        with self.assertRaises(TypeError) as cm:
            self.ev(Op(O.CALL, (Ref("g"), 1), {"a": 2}))
        self.assertEqual(str(cm.exception), "g() got multiple values for argument 'a'")

    def test_deep_tree_raises_recursion_error(self):
        node = 1
        for _ in range(100000):
            node = Op(O.NEG, (node,))
        with self.assertRaises(RecursionError):
            self.ev(node)

    def test_exc_info_globals_locals(self):
        self.assertEqual(self.ev(op(O.EXC_INFO)), (None, None, None))
        g = self.ev(op(O.GLOBALS))
        self.assertIsNot(g, self.ctx.globals)
        self.ctx.locals.set("q", 1)
        self.assertEqual(self.ev(op(O.LOCALS)), {"q": 1})


class NamesTest(Base):
    def test_resolution_order(self):
        self.ctx.result = "last"
        self.ctx.locals.set("_", "local")
        self.assertEqual(self.r.resolve_ident("_"), "last")
        self.ctx.globals["both"] = "g"
        self.ctx.locals.set("both", "l")
        self.assertEqual(self.r.resolve_ident("both"), "l")
        self.ctx.locals.set("n", None)
        self.assertIsNone(self.r.resolve_ident("n"))
        self.assertIsNone(self.r.resolve_ident("unknown", False))
        with self.assertRaises(TypeError):
            self.r.resolve_ident(3)

    def test_suggestions(self):
        self.ctx.locals.set("counter", 1)
        with self.assertRaises(OmbrelNameError) as cm:
            self.r.resolve_ident("countr")
        self.assertEqual(cm.exception.suggestions, ["counter"])
        with self.assertRaises(OmbrelNameError) as cm:
            self.r.resolve_ident("zzzzzz")
        self.assertEqual(cm.exception.suggestions, [])

    def test_a_blocked_suggestion_module_raises_its_import_error(self):
        # None in sys.modules is how an import is refused; the name error's
        # suggestion step passes that ImportError on.
        saved = sys.modules.get("ombrel.suggest")
        sys.modules["ombrel.suggest"] = None
        try:
            with self.assertRaises(ImportError) as cm:
                self.r.resolve_ident("zzzzzz")
            self.assertIn("ombrel.suggest", str(cm.exception))
            with self.assertRaises(ImportError):
                Driver().run("print(zzzzzz)")
        finally:
            if saved is None:
                del sys.modules["ombrel.suggest"]
            else:
                sys.modules["ombrel.suggest"] = saved
        with self.assertRaises(OmbrelNameError):
            self.r.resolve_ident("zzzzzz")

    def test_discarding_spares_interrupts(self):
        class Interrupting:
            def contains(self, name):
                raise KeyboardInterrupt
        ctx = Context({"x": 1})
        r = Registry(ctx)
        ctx.locals = Interrupting()
        with self.assertRaises(KeyboardInterrupt):
            r.resolve_ident("x")

    def test_reentrant_evaluation(self):
        self.r.internals[997] = lambda x: self.r.exec_stmt(Op(O.ADD, (x, self.r._push_peek(1))))
        self.assertEqual(self.ev(op(O.MUL, op(997, 2), 10)), 30)

    def test_operands_on_the_native_scope(self):
        # Operands, callees and returned names read from the context's own
        # Scope: locals, names of an outer frame, the module's, the globals
        # dict's, `_`, and names the Scope lacks with their error position.
        d = Driver()
        d.run("m = 10\nouter = (a) => { inner = (b) => { a + b + m }\n inner(1) }\nid = (v) => { return v }")
        d.ctx.locals.set("_", 100)  # `_` is always the last result
        for src, want in (("outer(5)", 16), ("id(m) + id(len([1, 2]))", 12), ("3 * 4", 12), ("_ + 1", 13),
                          ("id(_)", 13), ("(0 - m) < m", True)):
            with self.subTest(src):
                self.assertEqual(d.run(src), want)
        for src in ("id(missing)", "missing + 1", "missing(1)", "id(1) + id(missing)"):
            with self.subTest(src):
                with self.assertRaises(OmbrelNameError):
                    d.run(src)
                self.assertEqual(d.registry.take_error_byte(), src.index("missing"))

    def test_foreign_locals(self):
        class Raising:
            def contains(self, name):
                raise ValueError("no")
        ctx = Context({"x": "global"})
        r = Registry(ctx)
        ctx.locals = Raising()
        self.assertEqual(r.resolve_ident("x"), "global")


class ControlFlowTest(Base):
    def test_if_while_block(self):
        self.assertIsNone(self.r._if([]))
        self.assertIsNone(self.r._if([], None))
        self.assertEqual(self.r._if([(False, 1), (True, 2, "ignored")], 3), 2)
        self.assertEqual(self.r._if([(0, 1)], 3), 3)
        with self.assertRaises(TypeError):
            self.r._if([[True, 1]])
        with self.assertRaises(TypeError) as cm:
            self.r._if([(True,)])
        self.assertEqual(str(cm.exception), "Each branch must be a (condition, block) tuple")
        # A taken block branch runs in the current frame.
        self.r._if([(True, op(O.OP_BLOCK, op(O.SET_LOCALS, (Ref("v"),), 7)))])
        self.assertEqual(self.ctx.locals.get("v"), 7)
        self.ctx.locals.push_frame()
        self.r._set_locals((Ref("i"),), 0)
        cond = op(O.LT, Ref("i"), 3)
        body = op(O.OP_BLOCK, op(O.SET_LOCALS, (Ref("i"),), op(O.ADD, Ref("i"), 1)))
        self.assertEqual(self.r._while(cond, body), 3)
        self.assertIsNone(self.r._while(False, Ref("nope")))
        brk = op(O.OP_IF, ((op(O.EQ, Ref("i"), 5), op(O.OP_BREAK)),), None)
        self.assertEqual(self.r._while(True, op(O.OP_BLOCK, brk, op(O.SET_LOCALS, (Ref("i"),), op(O.ADD, Ref("i"), 1)))), 5)
        with self.assertRaises(nodes.BreakLoop):
            self.r._while(op(O.OP_BREAK), 1)

    def test_block_scope(self):
        depth = []
        probe = lambda: depth.append(self.ctx.locals.depth())
        self.ctx.globals["probe"] = probe
        self.r._block(op(O.CALL, Ref("probe")))
        self.r._block(op(O.SET_LOCALS, (Ref("y"),), 1), op(O.CALL, Ref("probe")))
        self.assertEqual(depth, [1, 2])
        self.assertEqual(self.ctx.locals.depth(), 1)
        with self.assertRaises(nodes.ReturnValue):
            self.r._block(op(O.SET_LOCALS, (Ref("y"),), 1), op(O.OP_RETURN, 5))
        self.assertEqual(self.ctx.locals.depth(), 1)
        self.assertIsNone(self.r._block())

    def test_return_and_raise(self):
        with self.assertRaises(nodes.ReturnValue) as cm:
            self.r._return()
        self.assertIsNone(cm.exception.value)
        t = TailCall(1, (), {})
        self.assertIs(self.r._return(t), t)
        cases = [("boom", OmbrelRuntimeError, "boom"), (ValueError, OmbrelRuntimeError, str(ValueError)),
                 (42, OmbrelRuntimeError, "42")]
        for value, cls, text in cases:
            with self.subTest(value=value):
                with self.assertRaises(cls) as cm:
                    self.ev(op(O.OP_RAISE, value))
                self.assertEqual(str(cm.exception), text)
        e = ValueError("x")
        with self.assertRaises(ValueError) as cm:
            self.ev(op(O.OP_RAISE, e))
        self.assertIs(cm.exception, e)
        with self.assertRaises(OmbrelRuntimeError) as cm:
            self.ev(op(O.OP_RAISE))
        self.assertEqual(str(cm.exception), "raise: no active exception to re-raise")


class TryTest(Base):
    def run_try(self, body, handlers, final=None):
        return self.ev(op(O.OP_TRY, body, handlers, final))

    def test_matching(self):
        div = op(O.TRUEDIV, 1, 0)
        for names in (["ArithmeticError"], ["Exception"], []):
            self.assertEqual(self.run_try(div, [(names, None, "caught")]), "caught")
        self.assertEqual(self.run_try(op(O.GETITEM, {}, 1), [(["LookupError"], None, "k")]), "k")
        self.assertEqual(self.run_try(op(O.OP_RAISE, OmbrelTypeError("t")), [(["TypeError"], None, "t")]), "t")
        err = OmbrelRuntimeError("custom")
        err._struct_mro = ["MyError", "ValueError", "Exception"]
        self.assertEqual(self.run_try(op(O.OP_RAISE, err), [(["TypeError"], None, 1), (["MyError"], None, 2)]), 2)

        class Odd(Exception):
            pass
        ran = []
        self.ctx.globals["mark"] = lambda: ran.append(1)
        # Any Python error answers to its class hierarchy up to Exception, and to `_`.
        self.assertEqual(self.run_try(op(O.OP_RAISE, Odd()), [(["Odd"], None, 1)]), 1)
        self.assertEqual(self.run_try(op(O.OP_RAISE, Odd()), [([], None, 2)]), 2)
        self.assertEqual(self.run_try(op(O.POW, 10.0, 400), [(["ArithmeticError"], None, 3)]), 3)
        with self.assertRaises(Odd):
            self.run_try(op(O.OP_RAISE, Odd()), [(["TypeError"], None, 1)], op(O.CALL, Ref("mark")))
        with self.assertRaises(KeyboardInterrupt):
            self.run_try(op(O.OP_RAISE, KeyboardInterrupt()), [([], None, 1)])
        self.assertEqual(ran, [1])

    def test_binding_reraise_and_finally(self):
        self.run_try(op(O.TRUEDIV, 1, 0), [([], "e", None)])
        self.assertEqual(self.ctx.locals.get("e"), "division by zero")
        with self.assertRaises(ZeroDivisionError):
            self.run_try(op(O.TRUEDIV, 1, 0), [([], None, op(O.OP_RAISE))])
        self.assertEqual(self.ev(op(O.EXC_INFO)), (None, None, None))
        with self.assertRaises(KeyError):
            self.run_try(op(O.TRUEDIV, 1, 0), [([], None, op(O.GETITEM, {}, 1))], op(O.GETITEM, {}, 2))
        self.assertEqual(self.run_try(1, [], 2), 1)
        with self.assertRaises(nodes.BreakLoop):
            self.run_try(op(O.OP_BREAK), [([], None, "no")])


class AccessTest(Base):
    def test_stack(self):
        v = object()
        self.assertIs(self.r._push_peek(v), v)
        self.assertIs(self.r._pop(), v)
        for x in "abc":
            self.r._push(x)
        self.assertEqual([self.r._pop() for _ in range(3)], ["c", "b", "a"])
        with self.assertRaises(IndexError) as cm:
            self.r._pop()
        self.assertEqual(str(cm.exception), "Stack is empty")
        with self.assertRaises(OmbrelNameError):
            self.r._push(Ref("nope"))
        with self.assertRaises(IndexError):
            self.r._pop()

    def test_attributes_items_slices(self):
        class O:
            pass
        o = O()
        self.assertEqual(self.r._setattr(o, "x", 5), 5)
        self.assertEqual(self.r._getattr(o, "x", Ref("never")), 5)
        d = {}
        self.assertEqual(self.r._setitem(d, "k", 5), 5)
        self.assertEqual(self.r._getitem([1, 2, 3], self.r._slice(1, None, None)), [2, 3])
        messages = [(lambda: self.r._getattr(o), "getattr requires 2 arguments: parent, ident"),
                    (lambda: self.r._getattr(o, 3), "'int' object is not an instance of 'str'"),
                    (lambda: self.r._getattr(o, None), "'None' is not an instance of 'str'"),
                    (lambda: self.r._slice(1, 2), "slice requires 3 arguments: start, stop, step")]
        for call, text in messages:
            with self.assertRaises(TypeError) as cm:
                call()
            self.assertEqual(str(cm.exception), text)


class LiteralTest(Base):
    def test_collections(self):
        self.assertEqual(self.r._list_literal(1, 2, 1), [1, 2, 1])
        self.assertEqual(self.r._set_literal(1, 2, 1), {1, 2})
        self.assertEqual(self.r._tuple_literal(op(O.ADD, 1, 1)), (2,))
        self.assertEqual(self.r._dict_literal(("a", 1), ("a", 2)), {"a": 2})
        self.assertEqual(self.r._dict_literal(("a", 1), 5, (Ref("x"), 1, 2)), {"a": 1})
        with self.assertRaises(TypeError):
            self.r._set_literal([1])

    def test_fstrings(self):
        cases = [(("x=", (42, 0, None), "!"), "x=42!"), (((("ab"), 2, None),), "'ab'"), ((("ab", 1, None),), "ab"),
                 (((3.14159, 0, ".2f"),), "3.14"), (("a", 7, "b"), "ab"), ((), "")]
        for parts, text in cases:
            self.assertEqual(self.r._fstring(*parts), text)
        with self.assertRaises(TypeError):
            self.r._fstring((Ref("never"), "s", None))


class AssignmentTest(Base):
    def test_targets(self):
        self.r._set_locals((Ref("x"),), [5], True)
        self.assertEqual(self.ctx.locals.get("x"), 5)
        self.r._set_locals((Ref("x"),), [5, 6], True)
        self.assertEqual(self.ctx.locals.get("x"), [5, 6])
        self.r._set_locals((Ref("x"),), [5])
        self.assertEqual(self.ctx.locals.get("x"), [5])
        self.r._set_locals((Ref("x"),), iter([1, 2]), True)
        self.assertEqual(self.ctx.locals.get("x"), [1, 2])  # the items, not a spent iterator
        self.r._set_locals(((Ref("a"), Ref("b")),), [1, 2], True)
        self.assertEqual((self.ctx.locals.get("a"), self.ctx.locals.get("b")), (1, 2))
        self.r._set_locals((Ref("a"), ("*", "rest"), Ref("b")), [1, 2, 3, 4])
        self.assertEqual(self.ctx.locals.get("rest"), [2, 3])
        self.r._set_locals((Ref("a"), ("*", "rest"), Ref("b")), [1, 2])
        self.assertEqual(self.ctx.locals.get("rest"), [])
        with self.assertRaises(OmbrelRuntimeError) as cm:
            self.r._set_locals((Ref("a"), ("*", "rest"), Ref("b")), [1])
        self.assertEqual(str(cm.exception), "Not enough values to unpack: expected at least 2, got 1")
        with self.assertRaises(OmbrelRuntimeError) as cm:
            self.r._set_locals((Ref("p"), Ref("q")), [1, 2, 3])
        self.assertEqual(str(cm.exception), "Cannot unpack 3 values into 2 variables")
        self.assertFalse(self.ctx.locals.contains("p"))
        with self.assertRaises(OmbrelTypeError) as cm:
            self.r._set_locals((Ref("p"), Ref("q")), 5)
        self.assertEqual(str(cm.exception), "Cannot unpack non-iterable int")
        with self.assertRaises(TypeError) as cm:
            self.r._set_locals(3, 1)
        self.assertEqual(str(cm.exception), "Cannot unpack pattern of type int")
        self.assertEqual(self.r._set_locals((), []), [])

    def test_globals_at_top_level(self):
        self.r._set_locals((Ref("top"),), 1)
        self.assertEqual(self.ctx.globals["top"], 1)
        self.ctx.locals.push_frame()
        self.r._set_locals((Ref("inner"),), 1)
        self.r._set_locals((Ref("top"),), 2)
        self.assertNotIn("inner", self.ctx.globals)
        self.assertEqual(self.ctx.globals["top"], 2)


class ForTest(Base):
    def test_loops(self):
        self.assertEqual(self.r._for(Ref("x"), [1, 2, 3], Ref("x")), 3)
        brk = op(O.OP_BLOCK, op(O.OP_IF, ((op(O.EQ, Ref("x"), 3), op(O.OP_BREAK)),), None), Ref("x"))
        self.assertEqual(self.r._for(Ref("x"), [1, 2, 3], brk), 2)
        self.assertIsNone(self.r._for(Ref("x"), [], Ref("x")))
        self.ctx.locals.set("x", "before")
        self.r._for(Ref("x"), [1, 2], Ref("x"))
        self.assertEqual(self.ctx.locals.get("x"), "before")
        # Own scope (the block assigns): the target is the loop frame's own variable.
        assigns = op(O.SET_LOCALS, (Ref("inner"),), Ref("x"))
        self.r._for(Ref("x"), [1, 2], assigns)
        self.assertEqual(self.ctx.locals.get("x"), "before")
        self.assertFalse(self.ctx.locals.contains("inner"))
        self.r._for((Ref("k"), Ref("v")), [(1, 2)], Ref("v"))
        self.assertFalse(self.ctx.locals.contains("k"))
        self.assertEqual(self.ctx.locals.depth(), 1)


class TailCallTest(unittest.TestCase):
    CASES = [
        ("f = (n, acc) => { if n == 0 { return acc } else { return f(n - 1, acc + n) } }\nf(100000, 0)", 5000050000),
        ("g = (n, acc = 0) => { if n == 0 { acc } else { g(n - 1, acc + 1) } }\ng(50000)", 50000),
        ("f = (n, acc) => { match n { 0 => { acc } _ => { f(n - 1, acc + 1) } } }\nf(30000, 0)", 30000),
        ("ev = (n) => { if n == 0 { True } else { od(n - 1) } }\nod = (n) => { if n == 0 { False } else { ev(n - 1) } }\n"
         "[ev(30001), od(30001)]", [False, True]),
    ]

    def test_returns_keep_their_values(self):
        # A return signal that escapes (and is held) is never handed out again for a later return.
        d = Driver()
        d.run("f = (x) => { return x }\ng = () => { try { return f(1) } finally { f(2) } }")
        with self.assertRaises(nodes.ReturnValue) as cm:
            d.run("return 7")
        self.assertEqual(d.run("[f(1) + f(2), g()]"), [3, 1])
        self.assertEqual((cm.exception.value, cm.exception.args), (7, (7,)))

    def test_returns_through_blocks_and_branches(self):
        # A return reached through blocks and conditionals ends the call with its value, pops every frame the
        # body pushed and leaves the caller's names in their order; a return elsewhere (a loop, a try) and a
        # tail call's value behave as before.
        src = ("k = 0\nf = (n) => {\n  a = n * 2\n  if n < 0 { return }\n  elif n == 0 { if a == 0 { b = 1\n return b } }\n"
               "  else { while True { return a } }\n  99\n}\n"
               "t = (n) => { if n > 0 { return t(n - 1) }\n \"done\" }\n"
               "g = (n) => { try { if n { return \"try\" } } finally { k = k + 1 }\n \"after\" }\n")
        # (The test context's functions capture module names too: their writes stay in the closure.)
        for context, k in ((None, 2), (Context(), 0)):
            with self.subTest(context=type(context).__name__):
                d = Driver(context)
                d.run(src)
                before = list(d.ctx.locals.items())
                self.assertEqual(d.run("[f(-1), f(0), f(3), t(50), g(1), g(0), k]"), [None, 1, 6, "done", "try", "after", k])
                self.assertEqual((d.ctx.locals.depth(), list(d.ctx.locals.items())[:len(before)]), (1, before))

    def test_return_errors_and_failing_pops(self):
        # An error in a returned expression is placed at its innermost node.
        d = Driver()
        d.ctx.globals["zero"] = 0
        src = "h = () => { if True { return 1 // zero } }"
        d.run(src)
        with self.assertRaises(ZeroDivisionError):
            d.run("h()")
        self.assertEqual(d.registry.take_error_byte(), src.index("1 // zero"))

        # The frame a returning block pushed fails to pop: that failure is the call's outcome.
        class FailingPop(Context):
            fail = False

            def pop_scope(self):
                if self.fail and self.locals.depth() == 3:
                    self.fail = False
                    raise RuntimeError("pop failed")
                super().pop_scope()

        d = Driver(FailingPop())
        d.run("f = (n) => { m = n + 1\n if m { return m } }")
        d.ctx.fail = True
        with self.assertRaisesRegex(RuntimeError, "pop failed"):
            d.run("f(1)")
        self.assertEqual(d.run("f(1)"), 2)

    def test_deep_tail_calls_in_constant_stack(self):
        # The exact ContextBase is served natively, a Python context through its methods: both loop.
        for context in (None, Context()):
            for src, want in self.CASES:
                with self.subTest(context=type(context).__name__, src=src.splitlines()[-1]):
                    self.assertEqual(Driver(context).run(src), want)


if __name__ == "__main__":
    unittest.main()
