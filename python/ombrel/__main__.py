"""Stand-in for the `ombrel` command-line program: `python -m ombrel FILE.omb
[ARG ...]` (the words after the file are the program's `sys.argv`, the file
first), `--version`, and `worker` (a worker process of ND process mode, which speaks
frames on its standard input and output; see `ombrel._worker`).

Standard output carries the program's own output only. A failing program
prints its file name and the error (with its source snippet) on standard
error and exits with status 1; a missing file or a bad configuration is one
line and status 2; `exit(N)` inside the program ends with status N. Ctrl-C
ends with status 130 and any other failure with status 1, each as one line
with the file name: the runner never shows a Python traceback of its own.
"""
import sys


class ConfigError(Exception):
    """A setting the runner cannot apply; the text names key and source."""


def _origin(entry):
    detail = entry.source_detail
    return f"{detail}" if detail else str(entry.source)


def _configure(pipeline, config):
    """Hands the settings to the pipeline, as the configuration manager
    reads them in their kinds: file values as defaults, values from the
    environment or the command line as overrides of the program's own
    pragmas. Returns the module policy for the program's imports."""
    from ombrel._engine import ConfigSource

    settings = config.run_settings()
    forced = (ConfigSource.ENV, ConfigSource.CLI)
    if config.get_with_source("tco").source in forced:
        pipeline.set_tco_override(settings["tco"])
    else:
        pipeline.set_tco_enabled(settings["tco"])
    optimize_on = settings["optimize"] > 0
    if config.get_with_source("optimize").source in forced:
        pipeline.set_optimize_override(optimize_on)
    else:
        pipeline.set_optimize_enabled(optimize_on)
    pipeline.set_jit_enabled(settings["jit"])
    if settings["executor"] != "vm":
        entry = config.get_with_source("executor")
        raise ConfigError(f"executor = {entry.value!r} in {_origin(entry)}: this runner runs programs "
                          "on the virtual machine only (executor = \"vm\")")
    pipeline.set_memory_limit(settings["memory_limit"])
    return config.get_module_policy()


def _report(where, text):
    """Writes "{where}: {text}" on standard error. Memory may be exhausted and
    another Ctrl-C may land while reporting: the line is then written whole
    by the system call, or dropped, but never becomes a traceback."""
    line = f"{where}: {text}\n"
    try:
        sys.stderr.write(line)
        sys.stderr.flush()
    except BaseException:
        try:
            import os
            os.write(2, line.encode("utf-8", "replace"))
        except BaseException:
            pass


def _load_engine():
    """Imports the engine with its symbols bound on first call. Python binds
    every symbol of an extension and of the libraries it brings (the C++
    runtime alone has thousands) before the import returns; a program uses
    few of them, so binding them lazily takes a tenth off every start. Later
    imports keep Python's own flags."""
    import os

    flags = sys.getdlopenflags()
    sys.setdlopenflags((flags & ~os.RTLD_NOW) | os.RTLD_LAZY)
    try:
        from ombrel import _engine
    finally:
        sys.setdlopenflags(flags)
    return _engine


def _first_line(text):
    return text.split("\n", 1)[0]


def _silence_stdout():
    """After output failed (a closed pipe), later flushes at exit must not
    report it again."""
    try:
        import os
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except BaseException:
        pass


def main(argv):
    where = argv[0] if argv and not argv[0].startswith("-") and argv != ["worker"] else "ombrel"
    try:
        return _main(argv)
    except KeyboardInterrupt:
        _report(where, "KeyboardInterrupt")
        return 130
    except MemoryError as e:
        _report(where, _first_line(f"MemoryError: {e}" if str(e) else "MemoryError"))
        return 1
    except BrokenPipeError:
        # Whoever read the output stopped reading: nothing more to say there.
        _silence_stdout()
        _report(where, "output closed before the program finished")
        return 1
    except Exception as e:
        _report(where, _first_line(f"{type(e).__name__}: {e}"))
        return 1


def _main(argv):
    if argv == ["--version"]:
        from ombrel._version import __version__
        print(f"ombrel {__version__}")
        return 0
    if argv == ["worker"]:
        _load_engine()
        from ombrel._worker import main as worker_main
        return worker_main()
    if not argv or argv[0].startswith("-"):
        print("usage: ombrel FILE.omb [ARG ...]", file=sys.stderr)
        return 2
    path = argv[0]
    _engine = _load_engine()
    if __name__ == "__main__":
        # What exists by now lives until the process ends: the collection at
        # exit (see _leave) need not look at it again.
        import gc
        gc.freeze()

    try:
        with open(path, encoding="utf-8") as f:
            source = f.read()
    except (OSError, UnicodeDecodeError) as e:
        print(f"{path}: cannot read the program: {e}", file=sys.stderr)
        return 2
    try:
        config = _engine.ConfigManager()
        config.load_file()
        config.load_env()
    except (OSError, ValueError, TypeError) as e:
        print(f"ombrel: configuration error: {e}", file=sys.stderr)
        return 2

    Pipeline = getattr(_engine, "Pipeline", None)
    if Pipeline is None:
        # A build without the virtual machine: check the program and say so.
        try:
            statements = _engine.TreeSitterParser().parse(source, 1)
        except (SyntaxError, ValueError) as e:
            print(f"{path}: {e}", file=sys.stderr)
            return 1
        print(f"{path}: {len(statements)} statements parsed and lowered; this build has no "
              "virtual machine yet, so the program was not run.", file=sys.stderr)
        return 1

    pipeline = Pipeline()
    # The program's globals go once the atexit handlers have run (see _leave).
    _finished.append(pipeline)
    try:
        policy = _configure(pipeline, config)
    except (ConfigError, TypeError, ValueError) as e:
        print(f"ombrel: configuration error: {e}", file=sys.stderr)
        return 2
    pipeline.set_source_path(path)
    from ombrel import exit
    pipeline.set_global("exit", exit)
    # The program's arguments: its file first, then the words after it.
    pipeline.set_global("argv", list(argv))
    pipeline.set_global("_executable", sys.executable or "")
    if policy is not None:
        # Every import of the program, in every module, asks the policy.
        from ombrel import loader
        program = loader.Program(policy)
        loader.start_program(program)
        pipeline.set_global("import", loader.policed_import(pipeline, program))
    try:
        _auto_import(pipeline, config, path)
    except Exception as e:
        print(f"ombrel: configuration error: {e}", file=sys.stderr)
        return 2
    try:
        pipeline.execute(source)
    except RuntimeError as e:
        sys.stdout.flush()
        status = getattr(e, "exit_code", None)
        if status is not None:
            return status
        print(f"{path}: {_error_report(e, path)}", file=sys.stderr)
        return 1
    finally:
        sys.stdout.flush()
    return 0


def _auto_import(pipeline, config, path):
    """The modules `[modules].auto` of the configuration names, imported
    before the program runs: "name" binds the module under its last name,
    "name:alias" under the alias, "name:!" binds each of its public names."""
    specs = config.get_auto_modules()
    if not specs:
        return
    import os
    load = pipeline.get_global("import")
    here = os.path.dirname(os.path.abspath(path))
    for spec in specs:
        name, _, alias = spec.partition(":")
        try:
            if alias == "!":
                load(name, wild=True, caller_dir=here)
            else:
                pipeline.set_global(alias or name.lstrip(".").rsplit(".", 1)[-1], load(name, caller_dir=here))
        except Exception as e:
            from ombrel._engine import get_config_path
            raise ConfigError(f"auto-import {spec!r} in {get_config_path()}: {_error_head(e)}") from None


def _error_head(error):
    """The kind and message of a failure, as the first line of a report."""
    kind = getattr(error, "kind", None)
    if kind is None:  # not a program's failure
        return f"{type(error).__name__}: {error}"
    return f"{kind}: {error.message}"


def _shown(file):
    """A file as a report names it: from the working directory when it lies
    below it."""
    import os
    if not os.path.isabs(file):
        return file
    try:
        relative = os.path.relpath(file)
    except ValueError:
        return file
    return file if relative.startswith("..") else relative


def _error_report(error, path):
    """The report of a failed run: the error's kind and message, then the
    places it passed, outermost first (one in the program's own file as its
    snippet alone), each under its file, line and what the code there was
    doing (calling a function, running an ND item, importing a module)."""
    head = _error_head(error)
    places = getattr(error, "places", None) or []
    if len(places) == 1 and places[0][0] == path:
        return f"{head}\n{places[0][3]}"
    for place in places:
        file, line, _, snippet = place
        label = getattr(place, "label", "")
        head += f"\n  {_shown(file)}, line {line}{', ' + label if label else ''}:\n{snippet}"
    return head


# The pipeline that ran the program, kept past its end: a handler that atexit
# holds may call the program's functions, which read its globals, and what the
# globals hold (a file still open, an object with `__del__`) is let go only
# once every handler has run, as the interpreter's teardown would.
_finished = []


def _leave(status):
    """Ends the process once the program has run, without the interpreter's
    teardown: what that frees, the system takes back anyway, and it costs a
    short program a sixth of its run. What the teardown does that anyone can
    see is done here first, in its order: other threads are joined, atexit
    handlers run, the program's globals go, objects left in cycles are collected (their finalizers and
    plugins' drop hooks run), and the standard streams are flushed. When any
    of that fails or is interrupted, or the status is not a plain integer,
    the usual teardown takes over (atexit handlers that ran are not run
    again)."""
    try:
        import os

        threading = sys.modules.get("threading")
        if threading is not None:
            threading._shutdown()
        import atexit
        atexit._run_exitfuncs()
        # The handlers went with their run. As the interpreter's teardown
        # clears its modules' dictionaries, the program's globals let go of
        # what they hold even when a Python module still holds one of its
        # functions (and so them): finalisers run and open files are flushed.
        for pipeline in _finished:
            pipeline._release_globals()
        _finished.clear()
        import gc
        gc.collect()
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
        if type(status) is int and -(1 << 31) <= status < (1 << 31):
            os._exit(status)
    except BaseException:
        pass
    return status


if __name__ == "__main__":
    try:
        status = main(sys.argv[1:])
    except KeyboardInterrupt:
        # A second Ctrl-C while the first was being reported.
        status = 130
    # A worker's end is its pool's business: it keeps the usual teardown.
    sys.exit(status if sys.argv[1:] == ["worker"] else _leave(status))
