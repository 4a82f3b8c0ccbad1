"""Test-only driver: parses and analyses a program and runs it statement by statement on
the engine's Registry over a ContextBase, with the package's map entries for
lambdas, pragmas, NOP and breakpoints and a few builtins in the globals.
`Context` is a small Python context for tests that need to look inside."""
from ombrel._engine import ContextBase, Pipeline, Registry, Scope
from ombrel.exc import OmbrelWeirdError
from ombrel.semantic.opcode import OpCode


class Context:
    """The attributes and scope methods the Registry reaches on a context."""

    def __init__(self, globals_=None):
        self.globals = dict(globals_ or {})
        self.locals = Scope()
        self.result = None
        self.tco_enabled = True
        self._pending_super = None
        self.pure_functions = set()
        self.nd_scheduler = None
        self.nd_workers = 0
        self.nd_mode = "sequential"

    def push_scope(self, scope=None, parent=None):
        self.locals.push_frame()

    def pop_scope(self):
        if self.locals.depth() == 1:
            raise OmbrelWeirdError("Cannot pop the global scope.")
        self.locals.pop_frame()

    def push_scope_with_capture(self, captured):
        self.locals.push_frame_with_captures(captured)

    def capture_scope(self):
        return self.locals.snapshot()

    def pop_scope_with_sync(self, captured):
        self.locals.sync_to_captures(captured)
        self.pop_scope()


class Driver:
    def __init__(self, context=None):
        self.output = []
        self.ctx = ContextBase() if context is None else context
        self.ctx._pending_super = None
        self.ctx.globals = {
            "print": lambda *a: self.output.append(" ".join(str(x) for x in a)),
            "range": range, "len": len, "str": str, "int": int, "float": float, "list": list,
            "abs": abs, "sum": sum, "tuple": tuple, "ValueError": ValueError, "dict": dict,
        }
        self.registry = Registry(self.ctx)
        internals = self.registry.internals
        internals[int(OpCode.OP_LAMBDA)] = self.registry._lambda
        internals[int(OpCode.PRAGMA)] = lambda *a, **k: None
        internals[int(OpCode.NOP)] = lambda *a, **k: None
        internals[int(OpCode.BREAKPOINT)] = lambda *a, **k: None
        # The pipeline's analysis (optimisation off) marks calls in tail position, as the package does
        # before running a program on the Registry.
        self.analysis = Pipeline()

    def statements(self, src):
        self.analysis.prepare(src)
        return self.analysis.prepared_ir_to_op()

    def run(self, src):
        for stmt in self.statements(src):
            self.ctx.result = self.registry.exec_stmt(stmt)
        return self.ctx.result


def run(src):
    d = Driver()
    return d.run(src), d.output
