// Process mode of ND map and ND recursion over a collection: the items as
// tasks for the worker processes when the function and every item can be
// frozen, else on a Python process pool made for the call; what cannot
// cross to another process at all runs here instead. Called with the
// interpreter lock held; results come back in item order.
#pragma once

#include <Python.h>

#include <functional>
#include <memory>
#include <vector>

#include "engine/src/vm/code/globals.hpp"
#include "engine/src/vm/code/host.hpp"
#include "engine/src/vm/state/nd_port.hpp"

namespace ombrel {

// `run_here` runs the operation in this process (the thread pool) over the
// same items; it is used when the function, an item or a result cannot be
// carried to another process. `workers`: the number of worker processes
// the program asks for (0: one per processor).
HostResult<py::Owned> run_nd_items_in_processes(
    const std::vector<py::Owned>& items, PyObject* function, bool recursion, WorkerPoolSlot& slot, long long workers,
    const GlobalsRef& globals, const std::function<HostResult<py::Owned>(const std::vector<py::Owned>&)>& run_here);

// Ends what a host's process mode leaves running, as the host goes: the
// workers of the process's pool that no other live host asked for, and the
// processes of the Python pools it used. Called with the interpreter lock
// held, which is let go while workers are waited for.
void end_process_work(WorkerPoolSlot& slot);

}  // namespace ombrel
