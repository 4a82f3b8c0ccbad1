"""Stand-in for the package's ND execution: the empty topos, the engine's
scheduler, and the entry points of the worker processes of the Python
process pools."""

from ombrel._engine import NDScheduler  # noqa: F401  (the package's scheduler)

class NDTopos:
    """The empty topos: one object for the whole process."""

    _instance = None

    @classmethod
    def instance(cls):
        if cls._instance is None:
            cls._instance = cls()
        return cls._instance

    def __repr__(self):
        return "~[]"


def _worker_init():
    """Runs once in each new pool process: a registry for the functions and
    lambdas that arrive pickled. The process ends with the one that started
    it, and leaves Ctrl-C to it: that one ends the pool."""
    import multiprocessing
    import os
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    parent = multiprocessing.parent_process()
    try:
        import ctypes
        PR_SET_PDEATHSIG = 1
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass
    # Gone already, before the signal was asked for.
    if parent is not None and os.getppid() != parent.pid:
        os._exit(1)
    from ombrel import _engine

    _engine.set_global_registry(_engine.Registry(_engine.ContextBase()))


def _end_pool(executor):
    """Ends a process pool whose work was given up (an error, Ctrl-C). Its
    processes are killed rather than waited for: an item may never end, and
    the interpreter's exit would wait for the pool."""
    for process in list((getattr(executor, "_processes", None) or {}).values()):
        try:
            process.kill()
        except Exception:  # gone already
            pass
    executor.shutdown(wait=False, cancel_futures=True)


def _leftovers(executor):
    """What still runs of a process pool once it is told to shut down
    without waiting: the thread that reaps its processes, and the pipe its
    results came through. Taken before the shutdown, which forgets them."""
    return (getattr(executor, "_executor_manager_thread", None), getattr(executor, "_result_queue", None))


def _finish_pool(leftovers, wait):
    """Ends what `_leftovers` gave: waits for the reaping thread (only when
    `wait`; False, with nothing done, when it still runs) and closes the
    pipe. True once all is gone: no process, no zombie, no descriptor."""
    thread, results = leftovers
    if thread is not None:
        if not wait and thread.is_alive():
            return False
        thread.join()
    if results is not None:
        try:
            results.close()
        except OSError:  # closed already
            pass
    return True


_start = None


def _worker_execute_simple(seed, fn):
    """The ND recursion of one seed in a pool process, started as the host's
    sequential mode starts it: the lambda's first recur is the engine's
    declaration, and each top-level call of it starts a handle with its own
    memo and depth, whose calls of a VM lambda run as VM frames."""
    global _start
    if _start is None:
        from ombrel import _engine
        program = _engine.Pipeline()
        # Named apart from any program's text: the place an error passes
        # here is no place of the program the seed came from.
        program.set_source_path("<nd start>")
        program.execute("__nd_start = (seed, fn) => { ~~(seed, fn) }")
        _start = program.globals()["__nd_start"]
    return _start(seed, fn)


class _RunHere:
    """Stands for a result that cannot be carried back from a pool process:
    the caller then runs the whole operation in its own process."""


# An item crosses to a pool process pickled here, with every function of
# the program in it sent by its place in a list the caller keeps; a result
# that holds one of those functions (the item's own, passed back) names it
# by that place again, and comes back as the function itself: the program
# sees what it would see had the item run in its own process. In the pool
# process a function is known by its code object: each one sent is
# unpickled with a code object of its own, which every Python object the
# VM makes of that function shares.


def _send(item):
    """`item` pickled for a pool process, and the functions of the program
    found in it, in the order the pickle names them."""
    import io
    import pickle
    from ombrel._engine import VMFunction

    sent, places = [], {}

    class Sender(pickle.Pickler):
        def persistent_id(self, obj):
            if type(obj) is not VMFunction:
                return None
            place = places.get(id(obj))
            if place is None:
                place = places[id(obj)] = len(sent)
                sent.append(obj)
            return ("sent", place, pickle.dumps(obj))

    data = io.BytesIO()
    Sender(data).dump(item)
    return data.getvalue(), sent


def _received(data):
    """The item `_send` pickled, in a pool process, and the places of the
    functions that came with it, by the identity of their code objects."""
    import io
    import pickle

    places = {}

    class Receiver(pickle.Unpickler):
        def persistent_load(self, pid):
            _, place, payload = pid
            fn = pickle.loads(payload)
            places[id(fn.vm_code)] = (fn.vm_code, place)
            return fn

    return Receiver(io.BytesIO(data)).load(), places


def _carried(result, places):
    """`result` pickled to go back to the caller, each function that came
    with the item named by its place; `_RunHere` when it cannot go."""
    import io
    import pickle
    from ombrel._engine import VMFunction

    class Returner(pickle.Pickler):
        def persistent_id(self, obj):
            if type(obj) is not VMFunction:
                return None
            code = obj.vm_code
            came = places.get(id(code))
            return ("back", came[1]) if came is not None and came[0] is code else None

    data = io.BytesIO()
    try:
        Returner(data).dump(result)
    except Exception:
        return _RunHere()
    return data.getvalue()


def _arrived(data, sent):
    """A result of a pool process, in the caller: the functions it names by
    place are the ones `_send` found in the item."""
    import io
    import pickle

    class Arrival(pickle.Unpickler):
        def persistent_load(self, pid):
            return sent[pid[1]]

    return Arrival(io.BytesIO(data)).load()


def _map_apply(fn, data):
    """ND map of one item, as the host's sequential mode does it: a scalar
    goes to the function whole, a collection element by element."""
    if type(data) in (int, float, bool, str, bytes):
        return fn(data)
    try:
        it = iter(data)
    except TypeError:
        return fn(data)
    results = [fn(x) for x in it]
    return tuple(results) if type(data) is tuple else results


_program = None


def _in_program(run):
    """`run()` with a program's globals current, as a function of the VM
    finds them in the process it came from (builtins and the language's
    own)."""
    global _program
    from ombrel import _engine
    if _program is None:
        _program = _engine.Pipeline()
    outcome = []

    def call():
        try:
            outcome.append((True, run()))
        except BaseException as e:
            # Kept to be raised as it is: the program would report it as text.
            outcome.append((False, e))
            raise

    _program.set_global("__nd_run", call)
    try:
        _program.execute("__nd_run()")
    except BaseException:
        if outcome and not outcome[0][0]:
            raise outcome[0][1] from None
        raise
    return outcome[0][1]


_functions = {}


def _function(pickled):
    """The function of a task, sent pickled; unpickled once per process."""
    fn = _functions.get(pickled)
    if fn is None:
        import pickle
        fn = _functions[pickled] = pickle.loads(pickled)
    return fn


def _worker_map_item(sent_item, pickled_fn):
    """One item of a process-mode ND map in a pool process (as `_send`
    made it), its result as `_carried` makes it."""
    fn = _function(pickled_fn)
    item, places = _received(sent_item)
    return _carried(_in_program(lambda: _map_apply(fn, item)), places)


def _worker_recursion_item(sent_seed, pickled_fn):
    """One seed of a process-mode ND recursion in a pool process."""
    fn = _function(pickled_fn)
    seed, places = _received(sent_seed)
    return _carried(_in_program(lambda: _worker_execute_simple(seed, fn)), places)
