"""Stand-in for the `ombrel` command-line program: `python -m ombrel FILE.omb`,
`--version`, and `worker` (a worker process of ND process mode, which speaks
frames on its standard input and output; see `ombrel._worker`).

Standard output carries the program's own output only. A failing program
prints its file name and the error (with its source snippet) on standard
error and exits with status 1; a missing file or a bad configuration is one
line and status 2; `exit(N)` inside the program ends with status N. Ctrl-C
ends with status 130 and any other failure with status 1, each as one line
with the file name: the runner never shows a Python traceback of its own.
"""
import sys


def _exit_status(text):
    """N for the text "exit(N)" the pipeline raises when a program exits."""
    # Parsed by hand: importing re would double the start-up time.
    if text.startswith("exit(") and text.endswith(")"):
        digits = text[5:-1]
        if digits.lstrip("-").isdigit() and digits.count("-") <= 1 and not digits.endswith("-"):
            return int(digits)
    return None


def _syntax_snippet(source, message):
    """The numbered source line and a caret under the spot that the friendly
    syntax message names with "at line N, column M" (a byte column)."""
    at = message.rfind(" at line ")
    if at < 0:
        return None
    line_text, _, col_text = message[at + 9:].partition(", column ")
    col_text = col_text.split(".", 1)[0]
    if not (line_text.isdigit() and col_text.isdigit()):
        return None
    line, col = int(line_text), int(col_text)
    lines = source.split("\n")
    if not 1 <= line <= len(lines):
        return None
    width = len(str(line))
    return f"  {line} | {lines[line - 1]}\n  {' ' * width} | {' ' * (col - 1)}^"


def _exit(code=0):
    """The language's `exit`, as the sys module offers it: ends the program."""
    raise SystemExit(code)


def _configure(pipeline, config, source_of):
    """Hands the settings to the pipeline: file values as defaults, values
    from the environment or the command line as overrides of the program's
    own pragmas."""
    from ombrel._engine import ConfigSource

    forced = (ConfigSource.ENV, ConfigSource.CLI)
    tco = config.get("tco")
    optimize = config.get("optimize")
    optimize_on = bool(optimize) if not isinstance(optimize, bool) else optimize
    if source_of("tco") in forced:
        pipeline.set_tco_override(bool(tco))
    else:
        pipeline.set_tco_enabled(bool(tco))
    if source_of("optimize") in forced:
        pipeline.set_optimize_override(optimize_on)
    else:
        pipeline.set_optimize_enabled(optimize_on)
    pipeline.set_jit_enabled(bool(config.get("jit")))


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
    where = argv[0] if len(argv) == 1 else "ombrel"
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
    if len(argv) != 1:
        print("usage: ombrel FILE.omb", file=sys.stderr)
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
    try:
        _configure(pipeline, config, lambda key: config.get_with_source(key).source)
    except (TypeError, ValueError) as e:
        print(f"ombrel: configuration error: {e}", file=sys.stderr)
        return 2
    pipeline.set_source_path(path)
    pipeline.set_global("exit", _exit)
    try:
        pipeline.execute(source)
    except RuntimeError as e:
        sys.stdout.flush()
        text = str(e)
        status = _exit_status(text)
        if status is not None:
            return status
        if _first_line(text).startswith("KeyboardInterrupt"):
            print(f"{path}: KeyboardInterrupt", file=sys.stderr)
            return 130
        if "\n" not in text:
            # The pipeline reports a syntax error as a bare RuntimeError; checking
            # the text again tells it apart from a run-time error, at no cost to a
            # program that runs.
            try:
                pipeline.check(source)
            except SyntaxError as syntax:
                text = f"SyntaxError: {syntax}"
                snippet = _syntax_snippet(source, str(syntax))
                if snippet:
                    text += "\n" + snippet
            except Exception:
                pass
        print(f"{path}: {text}", file=sys.stderr)
        return 1
    finally:
        sys.stdout.flush()
    return 0


def _leave(status):
    """Ends the process once the program has run, without the interpreter's
    teardown: what that frees, the system takes back anyway, and it costs a
    short program a sixth of its run. What the teardown does that anyone can
    see is done here first, in its order: other threads are joined, atexit
    handlers run, objects left in cycles are collected (their finalizers and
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
