// `NDScheduler`, which runs ND recursion for the tree-walking executor and for
// ND declarations, and `NDRecur`, the recur handle it hands the lambda: each
// call of the handle comes back as one nested step (`submit_recursive`),
// counted against the depth limit and answered from the memo table when the
// scheduler memoises.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "engine/src/binding/class.hpp"
#include "engine/src/nd/memo.hpp"

namespace ombrel {

// The results of one lambda: entries of two lambdas never answer each other.
struct NdLambdaMemo {
  py::Owned lambda;
  NdMemo memo;
};

struct NDSchedulerRecord {
  std::string mode = "sequential";
  std::uint64_t n_workers = 0;
  bool memoize_enabled = false;
  std::unordered_map<PyObject*, NdLambdaMemo> cache;  // by lambda identity
  std::uint64_t depth = 0;
  py::Owned thread_pool;
  py::Owned process_pool;
  bool process_pool_usable = true;

  NDSchedulerRecord() = default;
  NDSchedulerRecord(NDSchedulerRecord&&) = default;
  NDSchedulerRecord& operator=(NDSchedulerRecord&&) = default;
  // Shuts the pools down, waiting for work in progress.
  ~NDSchedulerRecord();
  std::size_t cache_size() const;
};

struct NDSchedulerClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::NDScheduler);
  using Record = NDSchedulerRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using NDSchedulerType = py::Class<NDSchedulerClass>;

struct NDRecurRecord {
  std::string mode = "sequential";
  py::Owned scheduler;
  py::Owned lambda_func;
  py::Owned parent_future;
};

struct NDRecurClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::NDRecur);
  using Record = NDRecurRecord;
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using NDRecurType = py::Class<NDRecurClass>;

// The context's `nd_scheduler`, made from its settings and stored when missing.
py::Result<py::Owned> nd_scheduler_of(PyObject* ctx);
// ND recursion of `fn` from `seed` on the context's scheduler, by its mode.
py::Result<py::Owned> run_on_scheduler(PyObject* ctx, PyObject* seed, PyObject* fn);

}  // namespace ombrel
