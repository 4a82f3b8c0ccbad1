// The pragma classes: `PragmaType` (the kinds of directive), `Pragma` (one
// directive as the package's Python side records it) and `PragmaContext`
// (the settings a sequence of pragmas produces, with saved states).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/binding/class.hpp"
#include "engine/src/binding/enum_class.hpp"

namespace ombrel {

struct PragmaTypeClass;
using PragmaTypeBinding = py::Class<PragmaTypeClass>;

struct PragmaTypeClass : py::SimpleEnum<PragmaTypeClass> {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::PragmaType);
  static constexpr py::EnumMember members[] = {
      {"OPTIMIZE", 1, "Optimize"},    {"WARNING", 2, "Warning"},     {"INLINE", 3, "Inline"},
      {"PURE", 4, "Pure"},            {"CACHE", 5, "Cache"},         {"DEBUG", 6, "Debug"},
      {"TCO", 7, "Tco"},              {"JIT", 8, "Jit"},             {"ND_MODE", 10, "NdMode"},
      {"ND_WORKERS", 11, "NdWorkers"}, {"ND_MEMOIZE", 12, "NdMemoize"}, {"ND_BATCH_SIZE", 13, "NdBatchSize"},
      {"UNKNOWN", 14, "Unknown"},
  };
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};

enum class PragmaKind : std::uint8_t {
  Optimize = 1, Warning, Inline, Pure, Cache, Debug, Tco, Jit,
  NdMode = 10, NdWorkers, NdMemoize, NdBatchSize, Unknown,
};

struct PragmaRecord {
  std::uint8_t type = static_cast<std::uint8_t>(PragmaKind::Unknown);
  std::string directive;
  py::Owned value;
  py::Owned options;
  std::optional<std::int32_t> line;
};

struct PragmaClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Pragma);
  using Record = PragmaRecord;
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using PragmaBinding = py::Class<PragmaClass>;

// What a saved state holds: every setting, the collections by reference.
struct PragmaSettings {
  std::int32_t optimize_level = 0;
  py::Owned warnings;        // dict: warning name -> bool
  py::Owned inline_hints;    // dict: function name -> hint
  py::Owned pure_functions;  // set of function names
  bool cache_enabled = true;
  bool debug_mode = false;
  bool tco_enabled = true;
  bool jit_enabled = false;
  bool jit_all = false;
  std::string nd_mode = "sequential";
  std::int32_t nd_workers = 0;
  bool nd_memoize = false;
  std::int32_t nd_batch_size = 0;
};

struct PragmaContextRecord : PragmaSettings {
  std::vector<py::Owned> pragmas;  // accepted Pragma objects, in order
  std::vector<PragmaSettings> saved;
};

struct PragmaContextClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::PragmaContext);
  using Record = PragmaContextRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using PragmaContextBinding = py::Class<PragmaContextClass>;

// Adds PragmaType, Pragma and PragmaContext to the module, in this order.
int register_pragma_classes(PyObject* module);

}  // namespace ombrel
