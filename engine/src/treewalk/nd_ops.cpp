// The tree-walker's ND operations: `~~` and `~>` nodes, by their arguments.
#include "engine/src/semantics/nd.hpp"
#include "engine/src/nd/scheduler.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/treewalk/registry.hpp"
#include "engine/src/nd/nd_declaration.hpp"

namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

// The arity check comes before the scheduler starts, so a function that does not take two
// arguments fails before any work is done.
Evaluated RegistryRecord::run_nd_recursion(PyObject* seed, PyObject* fn) const {
  if (!check_nd_arity(fn, 2, "~~")) return py::err();
  return run_on_scheduler(ctx_.get(), seed, fn);
}

Evaluated RegistryRecord::nd_map_checked(PyObject* data, PyObject* fn) const {
  if (!check_nd_arity(fn, 1, "~>")) return py::err();
  return nd_map_apply(data, fn);
}

// With no lambda node, the first argument is itself the function and yields a declaration; with
// neither, the result is the empty topos.
Evaluated RegistryRecord::nd_recursion(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 2) return type_error("nd_recursion requires 2 arguments: data_or_seed, lambda_node");
  PyObject* data = PyTuple_GET_ITEM(a, 0);
  PyObject* lambda = PyTuple_GET_ITEM(a, 1);
  if (lambda == Py_None) {
    if (data == Py_None) return empty_topos();
    auto fn = exec(data);
    if (!fn) return fn;
    return nd_declaration(fn->get(), ctx_.get());
  }
  // The function is evaluated before the seed, so its side effects and errors come first.
  auto fn = exec(lambda);
  if (!fn) return fn;
  if (data == Py_None) return nd_declaration(fn->get(), ctx_.get());
  auto seed = exec(data);
  if (!seed) return seed;
  return run_nd_recursion(seed->get(), fn->get());
}

// With no function node, the first argument is evaluated and returned as it is, with neither an
// arity check nor an nd_declaration wrapper.
Evaluated RegistryRecord::nd_map(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 2) return type_error("nd_map requires 2 arguments: data_or_func, func_node");
  PyObject* data = PyTuple_GET_ITEM(a, 0);
  PyObject* func = PyTuple_GET_ITEM(a, 1);
  if (func == Py_None) {
    if (data == Py_None) return empty_topos();
    return exec(data);
  }
  auto fn = exec(func);
  // One return serves two cases: a failed evaluation, and a function given without data, which is
  // handed back unapplied.
  if (!fn || data == Py_None) return fn;
  auto value = exec(data);
  if (!value) return value;
  return nd_map_checked(value->get(), fn->get());
}

}  // namespace ombrel
