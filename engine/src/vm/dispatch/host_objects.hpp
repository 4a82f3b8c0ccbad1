#pragma once
// Python objects between the stack and the host: a host's result pushed as
// a value word, the top of the stack taken as an object. Inline, since the
// attribute and item instructions use them on every run.
#include <Python.h>

#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/py_interop/convert.hpp"

namespace ombrel {

inline Step push_object(VMState& vm, HostResult<py::Owned> r, bool runtime_on_conversion = false) {
  if (!r) {
    vm.fail(std::move(r.error()));
    return Step::Fail;
  }
  auto v = Value::from_py(r->get());
  if (!v) {
    std::move(v.error()).restore();
    vm.fail(runtime_on_conversion ? runtime_error_from_pyerr() : vm_error_from_pyerr());
    return Step::Fail;
  }
  vm.current().stack.push(*v);
  return Step::Next;
}

inline py::Owned pop_object(Frame& f) {
  Value v = f.stack.pop();
  py::Owned o = py::Owned::steal(v.to_py());
  release(v);
  return o;
}

}  // namespace ombrel
