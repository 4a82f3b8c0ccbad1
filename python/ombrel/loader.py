"""Stand-in for the package's module loader: runs `.omb` source modules on
a pipeline of their own and hands back the names they defined.

One program has one table of loaded source modules, keyed by canonical
path: every module the program imports, directly or through another
module, shares it, so a module runs once per program however many files
import it. The table lives in a `Program`; the runner makes one for the
program it runs, and a loader made outside a run makes its own."""
import os
import threading
import types
import weakref

_local = threading.local()
# The program the runner runs: modules imported on any thread of it (an ND
# item, a callback) share its table and its policy.
_running = None


class Program:
    """The modules of one program: the table of loaded source modules and
    the module policy."""

    def __init__(self, policy=None):
        self.modules = {}
        self.policy = policy


def current_program():
    """The program a module loaded now belongs to: the one whose module
    this thread is loading, else the one the runner runs, else None."""
    stack = getattr(_local, "stack", None)
    if stack:
        return stack[-1]
    return _running


def start_program(program):
    """Makes `program` the one the runner runs (None ends it)."""
    global _running
    _running = program


# The names a runner adds to a program's globals: the language's `exit`, and
# the arguments and interpreter that `sys` reports.
_INHERITED = ("exit", "argv", "_executable")


def policed_import(pipeline, program):
    """An `import` for the globals of `pipeline` that asks the program's
    module policy first and loads source modules into the program."""
    from ombrel._engine import ImportLoader

    loader = ModuleLoader(types.SimpleNamespace(globals=pipeline.globals()), program_ref=weakref.ref(program))
    return ImportLoader(pipeline.globals(), policy=program.policy, omb_loader=loader.load_ombrel_module)


def current_program_ref():
    """A weak reference to `current_program()`, or None. A module's globals
    keep their loader, and the program keeps the module: held strongly,
    the program and the module's globals would keep each other alive."""
    program = current_program()
    return weakref.ref(program) if program is not None else None


class ModuleLoader:
    def __init__(self, ns, program=None, program_ref=None):
        self.ns = ns
        self._program = program
        self._program_ref = program_ref
        if program is None and program_ref is None:
            self._program_ref = current_program_ref()

    @property
    def program(self):
        program = self._program
        if program is None and self._program_ref is not None:
            program = self._program_ref()
        if program is None:
            # The loader of a program's own globals owns its table.
            program = self._program = Program()
        return program

    def load_ombrel_module(self, path, module_name=None):
        program = self.program
        key = os.path.realpath(path)
        found = program.modules.get(key)
        if found is not None:
            return found
        # The modules this thread is loading, outermost first: meeting one
        # of them again is a cycle.
        chain = getattr(_local, "chain", None)
        if chain is None:
            chain = _local.chain = []
            _local.stack = []
        if key in chain:
            names = [os.path.basename(p) for p in chain[chain.index(key):]]
            raise ImportError("import cycle: " + " -> ".join(names + [os.path.basename(key)]))
        with open(path, encoding="utf-8") as f:
            source = f.read()
        chain.append(key)
        _local.stack.append(program)
        try:
            module = self._run(program, path, source, module_name)
        finally:
            _local.stack.pop()
            chain.pop()
        # Another thread may have loaded it meanwhile: the first one stays.
        return program.modules.setdefault(key, module)

    def _run(self, program, path, source, module_name):
        from ombrel._engine import Pipeline

        pipeline = Pipeline()
        pipeline.set_source_path(path)
        before = set(pipeline.globals().keys())
        if program.policy is not None:
            pipeline.set_global("import", policed_import(pipeline, program))
        # What the runner gives a program it gives every module of it.
        parent = getattr(self.ns, "globals", None)
        if parent is not None:
            for name in _INHERITED:
                if name in parent:
                    pipeline.set_global(name, parent[name])
        # A failure goes on as the pipeline raised it: the import that ran
        # the module adds its own place, and an exit ends the program.
        pipeline.execute(source)
        g = pipeline.globals()
        exports = g["META"].resolve_exports(g) if "META" in g else None
        names = exports.keys() if exports is not None else [name for name in g.keys() if name not in before]
        # The module's own variables, as they are now: what its functions
        # change, the importer reads, and what the importer sets, they see.
        shown = module_name.rsplit(".", 1)[-1] if module_name else os.path.splitext(os.path.basename(path))[0]
        return g._namespace(shown, names)
