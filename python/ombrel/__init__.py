"""Stand-in for the outside `ombrel` package: only what the engine calls."""


def exit(code=0):
    """The language's `exit`, as the sys module offers it: ends the program.
    The runner, the debuggers and ND process mode's workers bind this one, so
    a function calling it can go to a worker like any other."""
    raise SystemExit(code)


class _Context:
    """The package context as the debuggers see it: the program's global
    namespace, seeded with the names the language offers by default."""

    def __init__(self):
        from ombrel._engine import Pipeline

        pipeline = Pipeline()
        self.globals = dict(pipeline.globals())
        self.globals["exit"] = exit


class Ombrel:
    """The package's front object, as far as the debuggers use it: `parse`
    keeps a program, `execute` runs it on the VM in `context.globals` (so
    names stay from one run to the next) and returns the value of its last
    expression."""

    def __init__(self):
        self.context = _Context()
        self.registry = None  # the debuggers pass it on to the executor, which needs none
        self.vm_mode = "auto"
        self.code = None
        self._pipeline = None

    def parse(self, source):
        from ombrel._engine import Pipeline

        if self._pipeline is None:
            self._pipeline = Pipeline()
        self._pipeline.prepare(source)
        # The program as the pipeline prepared it: the engine's compiler
        # compiles it as the pipeline does, so that it runs here (under the
        # debuggers, and what their `p` evaluates) as it runs everywhere.
        self.code = self._pipeline.get_prepared_ir_nodes()

    def execute(self):
        from ombrel.vm.executor import VMExecutor

        value = VMExecutor(self.registry, self.context).execute(self.code)
        # An assignment is a statement: a program ending with one has no value.
        if self.code and getattr(self.code[-1], "opcode", None) == "SetLocals":
            return None
        return value
