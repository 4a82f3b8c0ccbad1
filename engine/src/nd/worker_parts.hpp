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

#include "engine/src/vm/code/host.hpp"
#include "vm/src/freeze/frozen_value.hpp"

namespace ombrel {

struct FrozenFunction {
  std::string body;  // the serialized IR of the function body, as its code carries it
  std::vector<std::pair<std::string, FrozenValue>> captured;  // the closure scope, in its order
  std::vector<std::string> params;                            // the first `nargs` local names
  // Names the code (and the functions written inside it) may read from the
  // program's globals: a task carries the closure, not the globals.
  std::vector<std::string> global_reads;
  // The name by which the function calls itself (its closure or the
  // program's globals bind it to the function); empty when none does.
  std::string self_name;
  // Whether the code may change a list, dict or set in place (a mutating
  // method name or an item assignment): then none it reads can go frozen.
  bool may_mutate = false;
  // A struct type with methods the code declares: an instance made in
  // another process would come back with its fields only.
  std::string type_with_methods;
};

// A list, dict, set or bytearray: what a copy in another process would
// take changes of that the program never sees.
bool is_mutable_container(Value value);

// None unless `function` is a VMFunction whose code carries a serialized
// body and whose captured values all freeze (then a Python process pool has
// to run it instead). The function is only read.
std::optional<FrozenFunction> extract_vm_function(PyObject* function);

// Whether `value` is `function` itself: a VM function read back from a
// closure or the globals is a new object over the same code and closure.
bool is_function_itself(Value value, PyObject* function);

// The body of a task for a function that calls itself by `name`, which no
// worker binds: `{ name = (params) => { body }; name(params) }`, in the
// stored form of `body`. Empty when `body` is not a stored function body.
std::string self_binding_body(const std::string& body, const std::string& name, const std::vector<std::string>& params);

// The body of a task for a function that reads modules of the program's
// globals, which cannot go as values: each (name, module name) pair is
// imported again in the worker, `{ name = import("module"); ...; body }`, in
// the stored form of `body`. Empty when `body` is not a stored function body.
std::string module_binding_body(const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& modules);

// Submits every item in order (`submit` gives a future or its error), then
// asks each future for its `result` in order. The first failed submission is
// the answer; a failed `result` is that error, with its kind, naming its
// item of the operation `form` ("~>" or "~~"). The futures are released on
// every path.
HostResult<py::Owned> collect_future_results(std::span<PyObject* const> items, std::string_view form,
                                             const std::function<HostResult<py::Owned>(PyObject*)>& submit);

}  // namespace ombrel
