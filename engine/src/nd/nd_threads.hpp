// The thread mode of ND map and ND recursion over a collection: every item
// runs on the process-wide thread pool while the caller waits with the
// interpreter lock released; results come back in item order.
#pragma once

#include <Python.h>

#include <functional>
#include <vector>

#include "engine/src/vm/code/globals.hpp"
#include "engine/src/vm/code/host.hpp"
#include "engine/src/vm/state/nd_port.hpp"

namespace ombrel {

// Runs `step` over every item on the pool and builds the list of results in
// item order. Every item runs even when some fail; the error returned is the
// one of the failing item with the lowest index, with its kind. `globals`
// (may be empty) is shared by the items and copied for one that writes, so
// nothing an item assigns is seen by the caller or by another item. Called
// with the interpreter lock held.
// A VM function given as `map_function` (the map's own function) is called
// directly on scalar items, with the interpreter lock released while its
// code allows.
HostResult<py::Owned> run_nd_items_on_pool(const std::vector<py::Owned>& items, const GlobalsRef& globals,
                                           const NdItemStep& step, PyObject* map_function = nullptr);

}  // namespace ombrel
