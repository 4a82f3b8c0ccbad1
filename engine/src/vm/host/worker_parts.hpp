#pragma once
// The pieces the hosts' ND operations hand to workers in process mode: a VM
// function taken apart into frozen parts a worker process can rebuild, and
// the answers of a Python process pool's futures read back in item order.
// The caller holds the interpreter lock.
#include <Python.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/vm/host.hpp"
#include "vm/src/freeze/frozen_value.hpp"

namespace ombrel {

struct FrozenFunction {
  std::string body;  // the serialized IR of the function body, as its code carries it
  std::vector<std::pair<std::string, FrozenValue>> captured;  // the closure scope, in its order
  std::vector<std::string> params;                            // the first `nargs` local names
  // Names the code (and the functions written inside it) may read from the
  // program's globals: a task carries the closure, not the globals.
  std::vector<std::string> global_reads;
};

// None unless `function` is a VMFunction whose code carries a serialized
// body and whose captured values all freeze (then a Python process pool has
// to run it instead). The function is only read.
std::optional<FrozenFunction> extract_vm_function(PyObject* function);

// Submits every item in order (`submit` gives a future or its error), then
// asks each future for its `result` in order. The first failed submission is
// the answer; a failed `result` is that error, with its kind. The futures are released on every path.
HostResult<py::Owned> collect_future_results(std::span<PyObject* const> items,
                                             const std::function<HostResult<py::Owned>(PyObject*)>& submit);

}  // namespace ombrel
