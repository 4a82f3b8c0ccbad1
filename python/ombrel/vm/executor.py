"""Stand-in for the package's VM executor: compiles a parsed program and
runs it on the engine's VM over the context's globals."""
from ombrel._engine import VM, Compiler


class _VMHandle:
    """The executor's `vm`: the source for error reports and the inner VM."""

    def __init__(self, context):
        self._vm = VM()
        self._vm.set_context(context)

    def set_source(self, source, filename):
        self._vm.set_source(source, filename)


class VMExecutor:
    def __init__(self, registry, context):
        self.registry = registry
        self.context = context
        self.vm = _VMHandle(context)

    def execute(self, code):
        # The same compiler as the debuggers use, so the line tables behind
        # their breakpoints are those of the code that runs.
        return self.vm._vm.execute(Compiler().compile(code, "<module>"))
