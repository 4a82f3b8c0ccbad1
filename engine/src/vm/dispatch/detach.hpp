#pragma once
// VM code of ND thread-mode items runs with the interpreter lock released
// where it touches no Python object: a loop whose iterations stay on the
// dispatch loop's inline paths lets the lock go at its back edge, and every
// path that may reach Python, a shared table or a code cache takes it back
// first. A run always returns with the lock held.
#include <Python.h>

namespace ombrel {

struct VMState;

// Whether VM runs started on this thread may release the interpreter lock:
// set for the length of an item on the ND thread pool.
bool& vm_may_detach();

// Takes the interpreter lock back when a VM run on this thread let it go.
void vm_reattach();

// The same, before an out-of-line body: the loop's next back edge keeps the
// lock (an iteration that needed it will likely need it again).
void vm_reattach_for_slow(VMState& vm);

// A loop's back edge: lets the lock go when the iteration just ended ran
// entirely on the inline paths.
void vm_back_edge(VMState& vm);

// Whether this thread's VM run holds the lock released now.
bool vm_detached();

// Lets the lock go for a run that may start released (`VMState::may_detach`
// 2); `vm_reattach` takes it back.
void vm_release_lock();

}  // namespace ombrel
