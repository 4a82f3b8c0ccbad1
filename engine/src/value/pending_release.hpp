#pragma once
// Python references dropped by threads that do not hold the interpreter
// lock wait here until some thread that holds it releases them.
#include <cstddef>

typedef struct _object PyObject;

namespace ombrel {

// Drops the reference now when this thread holds the interpreter lock,
// otherwise queues it.
void release_py_reference(PyObject* object);
// Drops every queued reference; the caller holds the interpreter lock.
void drain_pending_releases();
size_t pending_release_count();

}  // namespace ombrel
