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

// A compiled program with what the pipeline reads of its IR besides.
struct CompiledUnit {
  CodeRef code;
  // The ND mode the program's own `pragma nd_mode` chooses.
  std::optional<std::uint8_t> nd_mode;
  // The ND memoisation and the JIT switch its own pragmas choose.
  std::optional<bool> nd_memoize;
  std::optional<bool> jit;
  // The worker processes its `pragma nd_workers` asks for.
  std::optional<long long> nd_workers;
};

// Everything the analysis of a text depends on besides the text.
struct AnalysisSettings {
  bool tco_enabled = true;
  bool optimize_enabled = true;
  std::optional<bool> tco_override;
  std::optional<bool> optimize_override;
  bool operator==(const AnalysisSettings&) const = default;
};

struct CompiledText {
  std::string source;
  AnalysisSettings settings;
  bool quiet = false;
  // None for a quiet run of a text without statements, which runs nothing.
  std::optional<CompiledUnit> unit;
};

struct PipelineRecord {
  ParserPtr parser;
  std::optional<std::string> source_path;
  std::optional<IR> prepared_ir;
  // The text the prepared IR came from: its errors are cut from it, not
  // from whatever text ran last.
  std::optional<RunSource> prepared_source;
  // What the prepared IR compiles to, made by the first prepared run. The IR
  // was analysed when it was prepared and the compilers read nothing but the
  // IR, so no later setting or run changes it: it goes with the IR.
  std::optional<CompiledUnit> prepared_code;
  // The last text `execute` or `execute_quiet` compiled, under the analysis
  // settings it was analysed with: the same text run again under the same
  // settings skips parsing, analysis and compiling.
  std::optional<CompiledText> last_text;
  std::unique_ptr<PipelineExecutor> executor;
  std::uint32_t jit_threshold = 100;
  // The VM's memory limit in megabytes (0: none); the VM's own default
  // while unset.
  std::optional<std::uint64_t> memory_limit_mb;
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
