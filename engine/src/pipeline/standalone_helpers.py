# The builtins of a standalone run that are written in Python. The build
# embeds this text and its compiled form (cmake/EmbedPythonCode.py), so a
# program's start loads bytecode instead of compiling it.


def fold(xs, init, f):
    acc = init
    for x in xs:
        acc = f(acc, x)
    return acc


def reduce(xs, f):
    it = iter(xs)
    try:
        acc = next(it)
    except StopIteration:
        raise ValueError('reduce() of empty sequence with no initial value') from None
    for x in it:
        acc = f(acc, x)
    return acc


def __ombrel_spread_list(entries):
    out = []
    for e in entries:
        if e[0]:
            _extend(out, e[1])
        else:
            out.append(e[1])
    return out


def __ombrel_spread_tuple(entries):
    import builtins
    return builtins.tuple(__ombrel_spread_list(entries))


def __ombrel_spread_set(entries):
    import builtins
    out = builtins.set()
    for e in entries:
        if e[0]:
            out.update(e[1])
        else:
            out.add(e[1])
    return out


def __ombrel_spread_dict(entries):
    import builtins
    out = builtins.dict()
    for e in entries:
        if e[0]:
            out.update(e[1])
        else:
            out[e[1]] = e[2]
    return out


# The loader is made on the first source import: importing `ombrel.loader`
# (and `threading` with it) is a good part of a small program's start. The
# globals of a module being loaded belong to the program that loads it: its
# loader shares that program's table of modules, even for an import made
# after the module has loaded.
def _make_omb_loader(globals_proxy):
    import sys
    program = None
    if 'ombrel.loader' in sys.modules:
        # Present there may still mean half run, by another thread starting
        # a pipeline at the same moment: the import statement waits for it
        # to finish. Half run on this thread (the module's own code making
        # a pipeline), it has no program to offer yet.
        import ombrel.loader as loading
        ref = getattr(loading, 'current_program_ref', None)
        program = ref() if ref is not None else None
    loader = None

    def omb_loader(path, name):
        nonlocal loader
        if loader is None:
            import types
            from ombrel.loader import ModuleLoader
            loader = ModuleLoader(types.SimpleNamespace(globals=globals_proxy), program_ref=program)
        return loader.load_ombrel_module(path, module_name=name)
    return omb_loader
