// The run state of a pipeline: its VM, the source of the last text run and
// the standalone host with the program's globals. Created on first need,
// dropped whole by `reset`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/src/vm/code/code_object.hpp"
#include "engine/src/vm/state/state.hpp"
#include "engine/src/vm/host/hosts.hpp"
#include "engine/src/vm/code/vm_error.hpp"
#include "engine/src/vm/py_interop/program_error.hpp"

namespace ombrel {

struct RunSource {
  std::string text;
  std::string name;
};

// A failed run as values, for the binding boundary to raise: the error the VM
// ended with and, when the failure has a place in the program, the start
// byte of the instruction that failed.
struct RunFailure {
  VmError error;
  std::optional<uint32_t> start_byte;
  // The places the error passed (VMState's error context), when it has them.
  ErrorPlaces places = {};

  // The failure as the pipeline raises it. Its text is the error's display
  // text; when `source` is given and the failure has a place, a newline and
  // the snippet of `source` there follow. An error that arose in another
  // text (a module's function) or inside an ND item shows instead each place
  // it passed, under its file and line.
  ProgramFailure program_failure(const RunSource* source) const;
};

// The places of a failure after its display text, as str() of the raised
// error shows them: a place in the run's own text that is the only one as
// its snippet alone (`bare`), else each under its file, line and label.
std::string places_text(const std::vector<ShownPlace>& places, bool bare);

struct PipelineExecutor {
  std::unique_ptr<VMState> vm = std::make_unique<VMState>();
  std::optional<RunSource> run_source;
  // Declared after the VM so that it goes first: the globals release their
  // values through the VM's tables.
  std::unique_ptr<StandaloneHost> host;

  ~PipelineExecutor();

  // Creates the host when missing.
  std::expected<void, VmError> ensure_host();
  void set_source_text(const std::string& text, const std::string& name);
  // Sets `META.file`.
  std::expected<void, VmError> init_host_meta(const std::string& path);
  // Runs one compiled unit.
  std::expected<Value, RunFailure> execute_code(CodeRef code);
  // At the process's end, once its exit handlers have run: the program's
  // globals let go of what they hold, even when something outside (a
  // Python module keeping one of its functions) still holds them, as an
  // interpreter's teardown clears its modules. Finalisers run and files
  // left open are flushed.
  void let_globals_go();
};

}  // namespace ombrel
