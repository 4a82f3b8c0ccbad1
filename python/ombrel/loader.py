"""Stand-in for the package's module loader: loads `.omb` source modules
into a namespace through a pipeline of their own."""
import types


class ModuleLoader:
    def __init__(self, ns):
        self.ns = ns

    def load_ombrel_module(self, path, module_name=None):
        from ombrel._engine import Pipeline  # noqa: F401  (the run road of the system)

        with open(path, encoding="utf-8") as f:
            source = f.read()
        pipeline = Pipeline()
        pipeline.execute(source)
        module = types.SimpleNamespace(__name__=module_name or path)
        for name, value in pipeline.globals().items():
            setattr(module, name, value)
        return module
