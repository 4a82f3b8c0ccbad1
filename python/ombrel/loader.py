"""Stand-in for the package's module loader: runs `.omb` source modules on
a pipeline of their own and hands back the names they defined.

One program has one table of loaded source modules, keyed by canonical
path: every module the program imports, directly or through another
module, shares it, so a module runs once per program however many files
import it. The table lives in a `Program`; the runner makes one for the
program it runs, and a loader made outside a run makes its own."""
import builtins
import os
import threading
import types
import weakref

_local = threading.local()
# The program the runner runs: modules imported on any thread of it (an ND
# item, a callback) share its table and its policy.
_running = None


def _snippet_start(lines):
    """Index of the first line of a source snippet ("  N | text") in the
    lines of an error text, or None."""
    for i, line in enumerate(lines):
        head, bar, _ = line.partition(" | ")
        if bar and i > 0 and head.strip().isdigit():
            return i
    return None


def split_error(text):
    """(kind, message, snippet) of a pipeline's error text "Kind: message"
    followed by the snippet of the failing line; kind is None when the text
    does not start with one."""
    lines = text.split("\n")
    start = _snippet_start(lines)
    head = "\n".join(lines[:start] if start is not None else lines)
    # What the compiler refuses is told once, by its kind.
    compiling = "Compilation error: "
    if head.startswith(compiling):
        head = head[len(compiling):]
        while head.startswith("SyntaxError: SyntaxError: "):
            head = head[len("SyntaxError: "):]
    snippet = "\n".join(lines[start:]) if start is not None else ""
    kind, sep, message = head.partition(": ")
    if not sep or not kind.isidentifier():
        return None, head, snippet
    return kind, message, snippet


def snippet_line(snippet):
    """The line number a snippet shows first."""
    head = snippet.split(" | ", 1)[0].strip()
    return int(head) if head.isdigit() else None


def syntax_snippet(source, message):
    """The numbered source line and a caret under the spot that a friendly
    syntax message names with "at line N, column M" (a byte column): the
    opener a hint says is not closed, else the message's own place."""
    # The place follows the quoted token; a hint after it may name others.
    key = "' at line " if message.startswith("Unexpected token '") else " at line "
    at = message.rfind(key) if key[0] == "'" else message.find(key)
    opened = message.rfind(" opened at line ")
    if opened >= 0 and message.endswith(" is not closed"):
        key, at = " opened at line ", opened
    if at < 0:
        return None
    line_text, _, col_text = message[at + len(key):].partition(", column ")
    col_text = col_text.split(" ", 1)[0]
    col_text = col_text.split(".", 1)[0]
    if not (line_text.isdigit() and col_text.isdigit()):
        return None
    line, col = int(line_text), int(col_text)
    lines = source.split("\n")
    if not 1 <= line <= len(lines):
        return None
    width = len(str(line))
    # The column counts bytes; the caret goes under characters.
    lead = len(lines[line - 1].encode()[:col - 1].decode(errors="ignore"))
    return f"  {line} | {lines[line - 1]}\n  {' ' * width} | {' ' * lead}^"


def _first_line_token(message):
    """The friendly message with a quoted token that spans lines cut to its
    first line: the snippet shows where it starts."""
    head, quote, rest = message.partition("Unexpected token '")
    token, end, tail = rest.rpartition("' at line ")
    if not quote or not end or "\n" not in token:
        return message
    return f"{head}{quote}{token.split(chr(10), 1)[0]} ...{end}{tail}"


def byte_snippet(source, offset):
    """The numbered line holding byte `offset` of `source` and a caret
    under it."""
    data = source.encode("utf-8")
    if not 0 <= offset <= len(data):
        return ""
    start = data.rfind(b"\n", 0, offset) + 1
    line = data.count(b"\n", 0, offset) + 1
    end = data.find(b"\n", offset)
    text = data[start:end if end >= 0 else len(data)].decode("utf-8", "replace")
    column = len(data[start:offset].decode("utf-8", "replace"))
    width = len(str(line))
    return f"  {line} | {text}\n  {' ' * width} | {' ' * column}^"


def pragma_report(source, text):
    """(message, snippet) of the analyzer's "@pragma:N message", N the
    statement's byte offset; else None."""
    if not text.startswith("@pragma:"):
        return None
    offset, _, message = text[8:].partition(" ")
    if not offset.isdigit():
        return None
    return message, byte_snippet(source, int(offset))


def syntax_report(pipeline, source, text):
    """(message, snippet) when `text`, the failure of running `source`, is
    its syntax error; else None. The pipeline reports a syntax error as its
    bare message: checking the text again tells it apart from a run-time
    error, at no cost to a program that runs."""
    pragma = pragma_report(source, text)
    if pragma is not None:
        return pragma
    try:
        pipeline.check(source)
    except SyntaxError as syntax:
        if str(syntax) == text:
            return _first_line_token(text), syntax_snippet(source, text) or ""
    except Exception:
        pass
    return None


def render_trail(frames):
    """The places of an error that crossed imports, outermost first, in the
    manner of a traceback: each snippet under its file and line, each
    import naming the file it imported."""
    out = []
    for i, (path, snippet) in enumerate(frames):
        line = snippet_line(snippet) if snippet else None
        where = f"{path}, line {line}" if line is not None else path
        if i + 1 < len(frames):
            where += f", importing {frames[i + 1][0]}"
        out.append(f"  {where}:" + (f"\n{snippet}" if snippet else ""))
    return "\n".join(out)


class ImportFailure:
    """An error that left a module while the program imported it: its kind,
    its message and the (file, snippet) places of the import chain,
    outermost first."""

    def __init__(self, kind, message, frames):
        self.kind = kind
        self.message = message
        self.frames = frames

    def matches(self, kind, message):
        return self.kind == kind and self.message == message


# The last error that left an imported module, for the runner's report.
last_failure = None


class Program:
    """The modules of one program: the table of loaded source modules,
    the module policy, and the last error that left an imported module."""

    def __init__(self, policy=None):
        self.modules = {}
        self.policy = policy
        self.failure = None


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


class SourceModule(types.SimpleNamespace):
    """The names a source module defined. A name it lacks is reported as
    for every other module."""

    def __getattr__(self, attr):
        if attr.startswith("__"):
            raise AttributeError(attr)
        name = self.__dict__.get("__name__", "?").rsplit(".", 1)[-1]
        raise AttributeError(f"Module '{name}' has no attribute '{attr}'")


def _exception_for(kind, message):
    """A Python exception of the language error's kind, so that a handler
    around the import sees the kind the module raised."""
    cls = getattr(builtins, kind, None) if kind else None
    if isinstance(cls, type) and issubclass(cls, Exception) and cls not in (SystemExit,):
        try:
            return cls(message)
        except Exception:
            pass
    return RuntimeError(f"{kind}: {message}" if kind else message)


def _shown(path):
    """A module's file as a report names it: from the working directory
    when it lies below it."""
    try:
        relative = os.path.relpath(path)
    except ValueError:
        return path
    return path if relative.startswith("..") else relative


def _exit_code(text):
    if text.startswith("exit(") and text.endswith(")"):
        digits = text[5:-1]
        try:
            return int(digits)
        except ValueError:
            return None
    return None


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
        try:
            pipeline.execute(source)
        except RuntimeError as e:
            raise self._failure(program, pipeline, path, source, str(e)) from None
        g = pipeline.globals()
        exports = g["META"].resolve_exports(g) if "META" in g else None
        if exports is None:
            exports = {name: g[name] for name in g.keys() if name not in before}
        module = SourceModule(**exports)
        module.__name__ = module_name or path
        module.__file__ = path
        return module

    def _failure(self, program, pipeline, path, source, text):
        """The exception an import of this module raises for its failure
        `text`; the error's place in the module joins the program's
        import trail."""
        code = _exit_code(text)
        if code is not None:
            return SystemExit(code)
        if text.split("\n", 1)[0].startswith("KeyboardInterrupt"):
            return KeyboardInterrupt()
        kind, message, snippet = split_error(text)
        syntax = syntax_report(pipeline, source, text) if not snippet else None
        if syntax is not None:
            kind, (message, snippet) = "SyntaxError", syntax
        global last_failure
        frame = (_shown(path), snippet)
        last = program.failure
        if last is not None and last.matches(kind, message):
            # The error came out of a module this one imports: this file's
            # place is the import, outside the trail so far.
            last.frames.insert(0, frame)
        else:
            program.failure = ImportFailure(kind, message, [frame])
        last_failure = program.failure
        return _exception_for(kind, message)
