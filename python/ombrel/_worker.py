"""Stand-in for the worker program: `ombrel worker` answers ND tasks on its
standard input and output, one frame each (a 4-byte little-endian length,
then a body in the compact encoding). Requests: Task (0), Shutdown (1),
Ping (2); replies: Ok (0) with a frozen value, Err (1) with a text, Pong (2).

Frames come from another process: lengths are checked before anything is
read into memory, and a malformed request ends the worker (its stream can
no longer be trusted) rather than being guessed at."""
import json
import os
import struct
import sys

MAX_MESSAGE = 1 << 26

# The IR's kinds and operation names, in the numbering of the binary form.
_KINDS = ("Int Float String Bytes Bool None Decimal Imaginary Op Identifier Ref List Program Tuple Dict Set "
          "Call PatternLiteral PatternVar PatternWildcard PatternOr PatternTuple PatternStruct PatternEnum "
          "Slice Broadcast").split()
_OPCODES = ("Add Sub Mul FloorDiv Mod Pow Neg Pos Eq Ne Lt Le Gt Ge Not BAnd BOr BXor BNot LShift RShift "
            "GetAttr SetAttr GetItem SetItem Broadcast NdRecursion NdMap NdEmptyTopos Nop Breakpoint Div TrueDiv "
            "And Or In NotIn Is IsNot NullCoalesce Slice ListLiteral TupleLiteral SetLiteral DictLiteral Fstring "
            "Push Pop PushPeek OpIf OpWhile OpFor OpMatch OpBlock OpReturn OpBreak OpContinue OpTry OpRaise "
            "ExcInfo Call OpLambda FnDef SetLocals OpStruct TraitDef EnumDef Pragma TypeOf Globals Locals "
            "UnionDef").split()
_BROADCASTS = ("Binary", "Unary", "If", "Lambda", "NDMap", "NDRecursion")
# Deeper nesting is refused; Python's own recursion limit stays far away.
_MAX_DEPTH = 200


class Malformed(ValueError):
    pass


class Reader:
    """The primitives of the compact encoding over one frame body."""

    # The engine's thaw, for the program's own values (set by the worker).
    thaw = None

    def __init__(self, data):
        self.data, self.pos = data, 0

    def byte(self):
        if self.pos >= len(self.data):
            raise Malformed("Hit the end of buffer, expected more data")
        b = self.data[self.pos]
        self.pos += 1
        return b

    def varint(self, max_bytes=10):
        value = 0
        for i in range(max_bytes):
            b = self.byte()
            value |= (b & 0x7F) << (7 * i)
            if not b & 0x80:
                return value
        raise Malformed("A varint did not terminate within its byte limit")

    def zigzag(self):
        u = self.varint()
        return (u >> 1) ^ -(u & 1)

    def boolean(self):
        b = self.byte()
        if b > 1:
            raise Malformed("Found a bool that wasn't 0 or 1")
        return b == 1

    def raw(self, n):
        if n > len(self.data) - self.pos:
            raise Malformed("Hit the end of buffer, expected more data")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def bytes(self):
        return bytes(self.raw(self.varint()))

    def text(self):
        try:
            return self.bytes().decode("utf-8")
        except UnicodeDecodeError:
            raise Malformed("Tried to parse invalid utf-8") from None

    def f64(self):
        return struct.unpack("<d", self.raw(8))[0]

    def count(self):
        # Every item takes at least one byte: a larger count cannot be true.
        n = self.varint()
        if n > len(self.data) - self.pos:
            raise Malformed("Hit the end of buffer, expected more data")
        return n

    def frozen(self, depth=0):
        if depth > _MAX_DEPTH:
            raise Malformed("The original data was not well encoded")
        tag = self.byte()
        if tag == 0:
            return self.zigzag_i64()
        if tag == 1:
            return self.f64()
        if tag == 2:
            return self.text()
        if tag == 3:
            return self.boolean()
        if tag == 4:
            return None
        if tag in (5, 6, 8):
            items = [self.frozen(depth + 1) for _ in range(self.count())]
            return items if tag == 5 else tuple(items) if tag == 6 else set(items)
        if tag == 7:
            return {self.frozen(depth + 1): self.frozen(depth + 1) for _ in range(self.count())}
        if tag == 9:
            return self.bytes()
        if tag in (10, 11):
            # The program's own values (an enum variant by name; a struct by
            # its type's name and its fields) are made by the engine.
            start = self.pos - 1
            self.text()
            if tag == 11:
                for _ in range(self.count()):
                    self.frozen(depth + 1)
            return self.thaw(bytes(self.data[start:self.pos]))
        raise Malformed("The original data was not well encoded")

    def zigzag_i64(self):
        v = self.zigzag()
        if not -(1 << 63) <= v < (1 << 63):
            raise Malformed("The original data was not well encoded")
        return v

    def ir(self, depth=0):
        """One IR node in the form `ir_from_json` reads."""
        if depth > _MAX_DEPTH:
            raise Malformed("The original data was not well encoded")
        index = self.varint(5)
        if index >= len(_KINDS):
            raise Malformed("Found an enum index that names no variant")
        kind = _KINDS[index]
        d = depth + 1
        if kind in ("None", "PatternWildcard"):
            return kind
        if kind == "Int":
            value = self.zigzag_i64()
        elif kind == "Float":
            f = self.f64()
            value = "NaN" if f != f else ("inf" if f > 0 else "-inf") if f in (float("inf"), float("-inf")) else f
        elif kind in ("String", "Decimal", "Imaginary", "Identifier", "PatternVar"):
            value = self.text()
        elif kind == "Bytes":
            value = list(self.bytes())
        elif kind == "Bool":
            value = self.boolean()
        elif kind == "Op":
            opcode = self.varint()
            if opcode >= len(_OPCODES):
                raise Malformed("The original data was not well encoded")
            args = self.nodes(d)
            kwargs = self.kwargs(d)
            tail = self.boolean()
            value = {"opcode": _OPCODES[opcode], "args": args, "kwargs": kwargs, "tail": tail,
                     "start_byte": self.varint(), "end_byte": self.varint()}
        elif kind == "Ref":
            value = [self.text(), self.zigzag(), self.zigzag()]
        elif kind in ("List", "Program", "Tuple", "Set", "PatternOr", "PatternTuple"):
            value = self.nodes(d)
        elif kind == "Dict":
            value = []
            for _ in range(self.count()):
                if self.byte() != 2:
                    raise Malformed("The original data was not well encoded")
                value.append([self.ir(d), self.ir(d)])
        elif kind == "Call":
            func = self.ir(d)
            args = self.nodes(d)
            kwargs = self.kwargs(d)
            value = {"func": func, "args": args, "kwargs": kwargs, "start_byte": self.varint(),
                     "end_byte": self.varint(), "tail": self.boolean()}
        elif kind == "PatternLiteral":
            value = self.ir(d)
        elif kind == "PatternStruct":
            name = self.text()
            variant = self.text() if self.boolean() else None
            value = {"name": name, "variant": variant, "fields": [self.text() for _ in range(self.count())]}
        elif kind == "PatternEnum":
            value = {"enum_name": self.text(), "variant_name": self.text()}
        elif kind == "Slice":
            value = {"start": self.ir(d), "stop": self.ir(d), "step": self.ir(d)}
        else:  # Broadcast
            target = self.ir(d) if self.boolean() else None
            operator = self.ir(d)
            operand = self.ir(d) if self.boolean() else None
            btype = self.varint()
            if btype >= len(_BROADCASTS):
                raise Malformed("The original data was not well encoded")
            value = {"target": target, "operator": operator, "operand": operand,
                     "broadcast_type": _BROADCASTS[btype]}
        return {kind: value}

    def nodes(self, depth):
        return [self.ir(depth) for _ in range(self.count())]

    def kwargs(self, depth):
        return {self.text(): self.ir(depth) for _ in range(self.count())}


def decode_body(body):
    """The IR of a stored function body (the byte 1, then the tree), in the
    JSON form."""
    r = Reader(body)
    if r.byte() != 1:
        raise Malformed("not a function body")
    try:
        return r.ir()
    except RecursionError:
        raise Malformed("The original data was not well encoded") from None


def _varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _frame(body):
    return struct.pack("<I", len(body)) + body


def _err(text):
    data = text.encode("utf-8", "replace")
    return _frame(b"\x01" + _varint(len(data)) + data)


_PONG = _frame(b"\x02")
_LENGTH = struct.Struct("<I")
# Replies wait in memory while more requests are at hand; this much is
# written out even then.
_FLUSH_AT = 1 << 20
_SCALARS = (int, float, bool, str, bytes)


class Worker:
    def __init__(self):
        from ombrel import _engine
        from ombrel.nd import _map_apply, _worker_execute_simple
        self.engine = _engine
        self.freeze, self.thaw = _engine.freeze, _engine.thaw
        Reader.thaw = staticmethod(_engine.thaw)
        self.recursion = _worker_execute_simple
        self.map_apply = _map_apply
        self.compiler = _engine.Compiler()
        # The globals every program starts with (builtins, the language's
        # own); what the function reads of the program's globals comes
        # with the task, among the captured values.
        pipeline = _engine.Pipeline()
        pipeline.execute("None")
        self.defaults = dict(pipeline.globals().items())
        from ombrel import exit
        self.defaults["exit"] = exit
        # Made once: converting every default for each task cost more than
        # the task's own work.
        self.base = self.engine.ClosureScope(self.defaults)
        self.pipeline = pipeline
        self.codes = {}
        # The function part of the last task read (the request's index
        # included) and what it decoded to.
        self.prefix, self.parts, self.fn = b"", None, None

    def function(self, body, params, captured):
        key = (body, params)
        entry = self.codes.get(key)
        if entry is None:
            tree = self.engine.ir_from_json(json.dumps(decode_body(body)))
            code = self.compiler.compile_function(list(params), tree, "<nd task>")
            entry = self.codes[key] = (code, self.engine.VMFunction(code, self.base))
        if not captured:
            return entry[1]
        # A fresh scope of captured values for every task: an item that
        # assigns one changes its own copy, never what the worker's next
        # item reads.
        return self.engine.VMFunction(entry[0], self.engine.ClosureScope(captured, self.base))

    def task(self, data, start, end):
        """The reply frame to the Task request in data[start:end]."""
        try:
            # The tasks of a batch differ only in their argument, which
            # comes last: a task that repeats the previous one's function
            # part is read from its argument on.
            prefix = self.prefix
            if prefix and end - start > len(prefix) and data.startswith(prefix, start):
                arg = self.argument(data, start + len(prefix), end)
            else:
                arg = self.read_task(data, start, end)
        except (TypeError, ValueError, OverflowError) as e:
            if isinstance(e, Malformed):
                raise
            # A whole frame that decodes to no value of this program (a
            # dict keyed by a list): the stream is still in step.
            return _err(f"{type(e).__qualname__}: {e}")
        return self.run(arg)

    def read_task(self, data, start, end):
        """Reads a task's function part and returns its argument."""
        self.prefix = b""
        r = Reader(data[start:end])
        if r.varint(5) != 0:
            raise Malformed("Found an enum index that names no variant")
        body = r.bytes()
        captured = {}
        for _ in range(r.count()):
            name = r.text()
            captured[name] = r.frozen()
        params = tuple(r.text() for _ in range(r.count()))
        arg = self.argument(data, start + r.pos, end)
        self.prefix, self.parts = r.data[:r.pos], (body, params, captured)
        # Compiled when first needed; without captured values one function
        # serves every task.
        self.fn = None
        return arg

    def argument(self, data, start, end):
        if start >= end:
            raise Malformed("Hit the end of buffer, expected more data")
        try:
            return self.thaw(data[start:end])
        except (RecursionError, RuntimeError) as e:
            # Bytes that are no frozen value: nothing after them can be trusted.
            raise Malformed(str(e)) from None

    def run(self, arg):
        try:
            fn = self.fn
            body, params, captured = self.parts
            if fn is None:
                fn = self.function(body, params, captured)
                if not captured:
                    self.fn = fn
            if len(params) == 2:
                result = self.recursion(arg, fn)
            elif type(arg) in _SCALARS:
                result = fn(arg)
            else:
                result = self.map_apply(fn, arg)
            frozen = self.freeze(result)
        except SystemExit as e:
            # The item asked the program to end: the text says with which
            # status, and a message goes out here, as the runner writes it.
            code = e.code
            if code is None:
                code = 0
            elif not isinstance(code, int) or not -(1 << 31) <= code < (1 << 31):
                print(code, file=sys.stderr, flush=True)
                code = 1
            return _err(f"exit({code})")
        except Exception as e:  # the item's error goes back as text
            try:
                text = str(e)
            except Exception:
                text = "<exception str() failed>"
            return _err(f"{type(e).__qualname__}: {text}")
        return _LENGTH.pack(len(frozen) + 1) + b"\x00" + frozen


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


class _Replies:
    """Replies in request order, written together: one write (and one
    wake-up of the reader) for all the requests at hand, not one each."""

    def __init__(self, fd):
        self.fd, self.pending, self.size = fd, [], 0

    def add(self, frame):
        self.pending.append(frame)
        self.size += len(frame)
        if self.size >= _FLUSH_AT:
            self.flush()

    def flush(self):
        if self.pending:
            data = b"".join(self.pending)
            self.pending, self.size = [], 0
            _write_all(self.fd, data)


def serve(in_fd, out_fd):
    """Answers requests until Shutdown or the end of input. Returns the exit
    status: 0 at a clean end, 1 for a request that cannot be read."""
    # Ready before the first Ping is answered: a batch never waits for a
    # worker's own start.
    worker = Worker()
    replies = _Replies(out_fd)
    try:
        return _answer(worker, in_fd, replies)
    finally:
        # What was answered goes out, whatever ends the worker.
        replies.flush()


def _answer(worker, in_fd, replies):
    data, pos = b"", 0
    while True:
        # Every whole request at hand is answered before the next read.
        while len(data) - pos >= 4:
            (length,) = _LENGTH.unpack_from(data, pos)
            if length > MAX_MESSAGE:
                print(f"ombrel worker: request too large: {length} bytes (max {MAX_MESSAGE})", file=sys.stderr)
                return 1
            end = pos + 4 + length
            if end > len(data):
                break
            start, pos = pos + 4, end
            try:
                if length == 0:
                    raise Malformed("Hit the end of buffer, expected more data")
                index = data[start]
                if index == 0:
                    replies.add(worker.task(data, start, end))
                elif index == 1:
                    return 0
                elif index == 2:
                    replies.add(_PONG)
                else:
                    raise Malformed("Found an enum index that names no variant")
            except Malformed as e:
                print(f"ombrel worker: bad request: {e}", file=sys.stderr)
                return 1
        # Nothing whole is left: answer what was asked before waiting.
        replies.flush()
        pieces = [data[pos:]]
        have = len(pieces[0])
        # The rest of a request whose length was checked above comes in
        # one join, not a copy of the buffer per read.
        need = 4 + _LENGTH.unpack_from(data, pos)[0] if have >= 4 else 1
        while True:
            chunk = os.read(in_fd, max(1 << 16, min(need - have, 1 << 24)))
            if not chunk:
                if have:
                    print("ombrel worker: input ended inside a request", file=sys.stderr)
                    return 1
                return 0
            pieces.append(chunk)
            have += len(chunk)
            if have >= need:
                break
        data, pos = b"".join(pieces), 0

def _end_without_reader(fd):
    """Ends the process as soon as nothing reads `fd` (its replies) any more:
    the program that started the worker has gone, or let go of it, and what
    the worker is running (an item that never ends included) has no one to
    answer. Noticed at once by a thread of its own, which the engine lets in
    at its interrupt poll; the end of input is noticed between requests."""
    import select
    import threading

    def watch():
        poll = select.poll()
        poll.register(fd, 0)  # a pipe without readers is reported whatever is asked
        while True:
            try:
                events = poll.poll()
            except InterruptedError:
                continue
            if any(e & (select.POLLERR | select.POLLHUP | select.POLLNVAL) for _, e in events):
                os._exit(0)

    threading.Thread(target=watch, name="ombrel-worker-watch", daemon=True).start()


def main():
    import signal
    # Ctrl-C belongs to the program that started the worker; it ends a batch
    # by restarting the workers that owe replies.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Standard output carries frames only: an item's `print` goes to
    # standard error.
    out_fd = os.dup(1)
    os.dup2(2, 1)
    _end_without_reader(out_fd)
    try:
        return serve(0, out_fd)
    except BrokenPipeError:
        return 0
