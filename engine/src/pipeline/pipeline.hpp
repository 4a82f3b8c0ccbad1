// `Pipeline`: source text through the front end, the analyzer, the
// compilers and the VM, in the virtual-machine mode. Bound to its thread.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "core/src/ir/ir.hpp"
#include "core/src/parser/grammar.hpp"
#include "engine/src/binding/class.hpp"
#include "engine/src/pipeline/executor.hpp"

namespace ombrel {

struct PipelineRecord {
  ParserPtr parser;
  std::optional<std::string> source_path;
  std::optional<IR> prepared_ir;
  // The text the prepared IR came from: its errors are cut from it, not
  // from whatever text ran last.
  std::optional<RunSource> prepared_source;
  std::unique_ptr<PipelineExecutor> executor;
  std::uint32_t jit_threshold = 100;
  bool jit_enabled = false;
  bool tco_enabled = true;
  bool optimize_enabled = true;
  std::optional<bool> tco_override;
  std::optional<bool> optimize_override;
  // ND settings given before the host exists wait here for it.
  std::optional<std::uint8_t> nd_mode;
  std::optional<bool> nd_memoize;

  PipelineRecord() = default;
  PipelineRecord(PipelineRecord&&) = default;
  PipelineRecord& operator=(PipelineRecord&&) = default;
  ~PipelineRecord();
};

struct PipelineClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Pipeline);
  using Record = PipelineRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};

}  // namespace ombrel
