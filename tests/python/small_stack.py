"""Runs a function on a thread with a small stack, for tests of deep walks
that must stop with RecursionError before the native stack ends."""
import threading


def run_on_small_stack(fn, stack_bytes):
    old = threading.stack_size(stack_bytes)
    try:
        t = threading.Thread(target=fn)
        t.start()
    finally:
        threading.stack_size(old)
    t.join()
