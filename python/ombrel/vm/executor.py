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


class _RunThreadServices:
    """What a run needs that is bound to the thread using it: the `import`
    loader and the registry through which broadcasts and ND operations run.
    The debuggers run a program on a thread of its own, while the context
    and its globals were made on the caller's; for the length of the run
    the context gets ones made on the running thread, and the run's own go
    again on that thread when it ends."""

    def __init__(self, context):
        self.context = context

    def __enter__(self):
        globals_ = self.context.globals
        self.saved_import = globals_.get("import")
        self.saved_registry = getattr(self.context, "_registry", None)
        self.pipeline = None
        # Both are made on first use only: most runs import nothing and
        # broadcast nothing, and a registry costs more than the run.
        services = self

        def import_(*args, **kwargs):
            return services.loader()(*args, **kwargs)

        globals_["import"] = import_
        self.context._registry = _LazyRegistry()
        return self

    def loader(self):
        """The `import` loader of a pipeline made on this thread for the run."""
        from ombrel._engine import Pipeline

        if self.pipeline is None:
            # The loader reads and writes the globals of the pipeline that
            # made it: that pipeline lives as long as the run.
            self.pipeline = Pipeline()
            # Modules are found beside the program's file, as the runner finds them.
            path = getattr(self.context.globals.get("META"), "file", None)
            if isinstance(path, str) and path:
                self.pipeline.set_source_path(path)
                self.pipeline.execute_quiet("None")
        return self.pipeline.globals()["import"]

    def __exit__(self, *exc):
        globals_ = self.context.globals
        if self.saved_import is None:
            globals_.pop("import", None)
        else:
            globals_["import"] = self.saved_import
        if self.saved_registry is None:
            del self.context._registry
        else:
            self.context._registry = self.saved_registry
        self.pipeline = None
        return False


class _LazyRegistry:
    """The registry broadcasts and ND operations of a run go through, made
    when the run first asks for one, on the thread that asks."""

    def __init__(self):
        self._made = None

    def __getattr__(self, name):
        if self._made is None:
            from ombrel._engine import ContextBase, Registry

            self._made = Registry(ContextBase())
        return getattr(self._made, name)


class VMExecutor:
    def __init__(self, registry, context):
        self.registry = registry
        self.context = context
        self.vm = _VMHandle(context)

    def execute(self, code):
        # The same compiler as the debuggers use, so the line tables behind
        # their breakpoints are those of the code that runs.
        compiled = Compiler().compile(code, "<module>")
        with _RunThreadServices(self.context):
            return self.vm._vm.execute(compiled)
