#pragma once
// `OmbrelCache` (the compilation cache in front of any backend, reached
// through Python calls) and `Memoization` (call results in a `MemoryCache`
// record, with an index from function names to what they stored).
#include <Python.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/src/binding/class.hpp"

namespace ombrel {

struct OmbrelCacheRecord {
  py::Owned backend;
  bool cache_source = true;
  bool cache_ast = true;
  bool cache_bytecode = true;
};

struct OmbrelCacheClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::OmbrelCache);
  using Record = OmbrelCacheRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using OmbrelCacheType = py::Class<OmbrelCacheClass>;

struct MemoizationRecord {
  py::Owned backend;  // a MemoryCache
  // Per function: (call text, key text) of every successful set, in order.
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> func_index;
  bool enabled = true;
};

struct MemoizationClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Memoization);
  using Record = MemoizationRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using MemoizationType = py::Class<MemoizationClass>;

}  // namespace ombrel
