// The run state of a pipeline: its VM, the source of the last text run and
// the standalone host with the program's globals. Created on first need,
// dropped whole by `reset`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/src/vm/code_object.hpp"
#include "engine/src/vm/dispatch/state.hpp"
#include "engine/src/vm/host/hosts.hpp"

namespace ombrel {

struct RunSource {
  std::string text;
  std::string name;
};

struct PipelineExecutor {
  std::unique_ptr<VMState> vm = std::make_unique<VMState>();
  std::optional<RunSource> run_source;
  // Declared after the VM so that it goes first: the globals release their
  // values through the VM's tables.
  std::unique_ptr<StandaloneHost> host;

  ~PipelineExecutor();

  // Creates the host when missing; the error is the text to raise.
  std::optional<std::string> ensure_host();
  void set_source_text(const std::string& text, const std::string& name);
  // Sets `META.file`; the error is the text to raise.
  std::optional<std::string> init_host_meta(const std::string& path);
  // Runs one compiled unit; the error text carries a snippet from
  // `snippet_source` when the failure has a position in it.
  std::expected<Value, std::string> execute_code(CodeRef code, const RunSource* snippet_source);
};

}  // namespace ombrel
