#pragma once
// The VM's trait table as the Python class `TraitRegistry`, and `SuperProxy`,
// the value of `super` inside a method.
#include <Python.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "core/src/mro/traits.hpp"
#include "engine/src/binding/class.hpp"
#include "engine/src/value/value.hpp"

namespace ombrel {

// A value word holding its own count for as long as it lives.
class CountedValue {
 public:
  CountedValue() = default;
  // Takes a count of `v`.
  explicit CountedValue(Value v) : v_(v) { v_.incref(); }
  CountedValue(const CountedValue& o) : v_(o.v_) { v_.incref(); }
  CountedValue& operator=(CountedValue o) {
    std::swap(v_, o.v_);
    return *this;
  }
  ~CountedValue() { v_.decref(); }
  Value get() const { return v_; }

 private:
  Value v_;
};

using VmTraitTable = TraitTable<CountedValue, py::Owned>;
using VmTraitDef = VmTraitTable::Def;

struct TraitRegistryRecord {
  VmTraitTable traits;
};

struct TraitRegistryClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::TraitRegistry);
  using Record = TraitRegistryRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using TraitRegistryType = py::Class<TraitRegistryClass>;

struct SuperProxyRecord {
  MethodMap<py::Owned> methods;
  std::optional<uint32_t> registry_handle;
  py::Owned instance;
  std::unordered_map<std::string, std::string> method_sources;
};

struct SuperProxyClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::SuperProxy);
  using Record = SuperProxyRecord;
  static void slots(std::vector<PyType_Slot>& s);
};
using SuperProxyType = py::Class<SuperProxyClass>;

}  // namespace ombrel
