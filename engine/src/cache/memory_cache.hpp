#pragma once
// `MemoryCache`: the in-process backend. Entries live in insertion order
// under their key text; a bounded cache evicts the entry inserted first.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include <tsl/ordered_map.h>
#include <xxhash.h>

#include "engine/src/binding/class.hpp"
#include "engine/src/cache/cache_types.hpp"

namespace ombrel {

struct KeyTextHash {
  std::size_t operator()(const std::string& s) const noexcept { return XXH3_64bits(s.data(), s.size()); }
};

struct StoredEntry {
  std::string key;
  py::Owned value;
  py::Owned metadata;
  std::uint8_t cache_type = 1;
};

struct MemoryCacheRecord {
  std::optional<std::uint64_t> max_size;
  tsl::ordered_map<std::string, StoredEntry, KeyTextHash> entries;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;

  // The operations behind the Python methods, for callers holding the
  // record (`Memoization`). Key texts are computed by the caller.
  PyObject* get(const std::string& text);  // new CacheEntry, None, or null with error
  // The same look-up and count giving the stored value alone (or None):
  // no entry object is built for a hit.
  PyObject* get_value(const std::string& text);
  void set(std::string text, py::Owned value, py::Owned metadata, std::uint8_t cache_type);
  bool remove(const std::string& text);  // keeps the order of the rest
  void clear();
  PyObject* stats() const;
};

struct MemoryCacheClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::MemoryCache);
  using Record = MemoryCacheRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using MemoryCacheType = py::Class<MemoryCacheClass>;

}  // namespace ombrel
