"""Test-only driver: parses a program and runs it statement by statement on
the engine's Registry, with a small context and a Python stand-in for the
functions that lambdas create (the object model's own classes replace it)."""
from ombrel import nodes
from ombrel._engine import Registry, Scope, TreeSitterParser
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


class Function:
    """A lambda value: parameters, body, captured names; calls follow the
    package's protocol (capture frame, parameters, return and tail calls)."""

    def __init__(self, registry, params, body):
        self.registry, self.body = registry, body
        self.params = [p[1] if p[0] == "*" else p[0] for p in params]
        self._spec = list(params)
        self.closure_scope = registry.ctx.capture_scope()
        self.__name__ = "lambda"

    def _bind(self, scope, args, kwargs):
        args = list(args)
        for name, default in self._spec:
            if name == "*":
                scope._set_param(default, args)
                args = []
            elif args:
                scope._set_param(name, args.pop(0))
            elif name in kwargs:
                scope._set_param(name, kwargs[name])
            else:
                scope._set_param(name, self.registry.exec_stmt(default))

    def _run(self, args, kwargs):
        ctx = self.registry.ctx
        ctx.push_scope_with_capture(self.closure_scope)
        try:
            if ctx._pending_super is not None:
                ctx.locals._set("super", ctx._pending_super)
                ctx._pending_super = None
            self._bind(ctx.locals, args, kwargs)
            try:
                return self.registry.exec_stmt(self.body)
            except nodes.ReturnValue as r:
                return r.value
        finally:
            ctx.locals.sync_to_captures(self.closure_scope)
            ctx.pop_scope()

    def __call__(self, *args, **kwargs):
        result = self._run(args, kwargs)
        while type(result).__name__ == "TailCall":
            fn, args, kwargs = result.func, result.args, result.kwargs
            result = fn._run(args, kwargs) if isinstance(fn, Function) else fn(*args, **kwargs)
        return result


class Driver:
    def __init__(self):
        self.output = []
        self.ctx = Context({
            "print": lambda *a: self.output.append(" ".join(str(x) for x in a)),
            "range": range, "len": len, "str": str, "int": int, "float": float, "list": list,
            "abs": abs, "sum": sum, "tuple": tuple, "ValueError": ValueError, "dict": dict,
        })
        self.registry = Registry(self.ctx)
        internals = self.registry.internals
        internals[int(OpCode.OP_LAMBDA)] = lambda params, body: Function(self.registry, params, body)
        internals[int(OpCode.PRAGMA)] = lambda *a, **k: None
        internals[int(OpCode.NOP)] = lambda *a, **k: None
        internals[int(OpCode.BREAKPOINT)] = lambda *a, **k: None
        self.parser = TreeSitterParser()

    def run(self, src):
        for stmt in self.parser.parse(src, 1):
            self.ctx.result = self.registry.exec_stmt(stmt)
        return self.ctx.result


def run(src):
    d = Driver()
    return d.run(src), d.output
