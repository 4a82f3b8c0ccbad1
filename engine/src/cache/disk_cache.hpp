#pragma once
// `DiskCache`: the persistent backend. Each entry is one file, named after
// its key text, holding a pickled record; entries expire after a time to
// live and the folder is kept under a size limit, least recently accessed
// first. Only files named "ombrel_..." are ever counted or removed.
#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/src/binding/class.hpp"

namespace ombrel {

struct DiskCacheRecord {
  std::optional<std::uint64_t> max_size_bytes;
  std::optional<std::uint64_t> ttl_seconds;
  std::filesystem::path directory;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

struct DiskCacheClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::DiskCache);
  using Record = DiskCacheRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using DiskCacheType = py::Class<DiskCacheClass>;

}  // namespace ombrel
