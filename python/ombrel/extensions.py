"""Stand-in for the package's extension registry: a Python module that sets
`__ombrel_extension__` to a dict is recorded here and may export names."""


def load_extension(module, ns):
    ext = getattr(module, "__ombrel_extension__", None)
    if not isinstance(ext, dict):
        return None
    name = ext.get("name", getattr(module, "__name__", "?"))
    ns._extensions[name] = ext
    exports = ext.get("exports")
    if isinstance(exports, dict):
        for key, value in exports.items():
            ns.globals[key] = value
    return ext
