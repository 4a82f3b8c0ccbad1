"""Stand-in for the package's module loader: runs `.omb` source modules on
a pipeline of their own and hands back the names they defined."""
import os
import threading
import types

_loading = threading.local()


class ModuleLoader:
    def __init__(self, ns):
        self.ns = ns

    def load_ombrel_module(self, path, module_name=None):
        from ombrel._engine import Pipeline

        key = os.path.realpath(path)
        chain = getattr(_loading, "chain", None)
        if chain is None:
            chain = _loading.chain = []
        if key in chain:
            names = [os.path.basename(p) for p in chain[chain.index(key):]] + [os.path.basename(key)]
            raise ImportError("import cycle: " + " -> ".join(names))
        with open(path, encoding="utf-8") as f:
            source = f.read()
        chain.append(key)
        try:
            pipeline = Pipeline()
            pipeline.set_source_path(path)
            before = set(pipeline.globals().keys())
            pipeline.execute(source)
            g = pipeline.globals()
            exports = g["META"].resolve_exports(g) if "META" in g else None
            if exports is None:
                exports = {name: g[name] for name in g.keys() if name not in before}
        finally:
            chain.pop()
        module = types.SimpleNamespace(**exports)
        module.__name__ = module_name or path
        module.__file__ = path
        return module
