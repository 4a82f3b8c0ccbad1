#include "engine/src/pipeline/executor.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/pipeline/standalone_globals.hpp"
#include "tools/src/sourcemap/source_map.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

using py::Owned;

namespace {

// A failure recorded at byte 0 that is a text's failure to parse (another
// pipeline's source the program ran) has no place in this program: a
// snippet there would mislead.
bool reports_unplaced_parse(const VmError& error, uint32_t start_byte) {
  return start_byte == 0 && error.parse_failure;
}

}  // namespace

PipelineExecutor::~PipelineExecutor() {
  // The globals go while the VM's tables still stand.
  GlobalsRef globals = host ? host->globals() : GlobalsRef();
  host.reset();
  vm.reset();
  // Functions the program stored in its globals hold them through their
  // scopes: unless something outside still holds one, the group goes now.
  if (globals) release_kept_globals(std::move(globals));
}

std::expected<void, VmError> PipelineExecutor::ensure_host() {
  if (host) return {};
  auto made = build_standalone_globals(nullptr);
  if (!made)
    return std::unexpected(
        VmError::with_message(VmError::Kind::RuntimeError,
                              fmt::format("Failed to initialize host: {}", made.error().display())));
  host = std::move(*made);
  host->globals()->set_owner(vm->tables_link());
  // An imported module's globals outlive its run, held by its functions.
  vm->structs->watch(host->globals());
  return {};
}

void PipelineExecutor::set_source_text(const std::string& text, const std::string& name) {
  run_source = RunSource{text, name};
  vm->source_text = text;
  vm->source_name = name;
}

std::expected<void, VmError> PipelineExecutor::init_host_meta(const std::string& path) {
  if (auto made = ensure_host(); !made) return made;
  auto meta = host->globals()->get("META");
  if (!meta) return {};
  Owned object = Owned::steal(meta->to_py());
  Owned text = Owned::steal(py::new_str(path));
  if (!object || PyObject_SetAttrString(object.get(), "file", text.get()) < 0)
    return std::unexpected(VmError::with_message(
        VmError::Kind::RuntimeError, fmt::format("Failed to set META.file: {}", PyError::fetch().display())));
  return {};
}

std::expected<Value, RunFailure> PipelineExecutor::execute_code(CodeRef code) {
  if (auto made = ensure_host(); !made) return std::unexpected(RunFailure{std::move(made.error()), std::nullopt});
  // A run nested in another run's Python callback must hand the slot back
  // as it found it, or the outer program's functions lose their globals.
  GlobalsRef previous = current_globals();
  set_current_globals(host->globals());
  // Globals set from Python since the last run replace this VM's copies.
  if (globals_generation.load(std::memory_order_relaxed) != vm->seen_generation) {
    RunTables tables(vm->tables());
    refresh_exports(*vm, *host);
  }
  std::expected<Value, VmError> result = run_code(*vm, *host, std::move(code), nullptr, 0, nullptr);
  set_current_globals(std::move(previous));
  if (result) return *result;
  RunFailure failure{std::move(result.error()), std::nullopt, {}};
  if (const auto& ctx = vm->last_error; ctx && !reports_unplaced_parse(failure.error, ctx->start_byte)) {
    failure.start_byte = ctx->start_byte;
    failure.places = ctx->places;
  }
  return std::unexpected(std::move(failure));
}

namespace {

// A file as a report names it: from the working directory when it lies
// below it.
std::string shown_name(const std::string& name) {
  std::error_code ec;
  std::filesystem::path path(name);
  if (!path.is_absolute()) return name;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return name;
  std::filesystem::path relative = path.lexically_relative(here);
  if (relative.empty() || *relative.begin() == "..") return name;
  return relative.string();
}

bool same_text(const SourceText& a, const RunSource& b) { return a.name == b.name && a.text == b.text; }

// The places worth showing, each the last of a stretch of places in one
// text: where the error left that text, or where it arose. An ND item
// starts a stretch of its own, so that the operation that ran it shows.
struct Shown {
  const SourceText* source;  // null: the run's own text
  uint32_t start_byte;
  std::string label;
};

std::vector<Shown> shown_places(const std::vector<ErrorPlace>& places, const RunSource& own) {
  std::vector<Shown> out;
  for (size_t i = 0; i < places.size(); ++i) {
    const ErrorPlace& p = places[i];
    if (p.start_byte == ErrorPlace::NOWHERE) continue;
    const SourceText* source = p.source && !same_text(*p.source, own) ? p.source.get() : nullptr;
    const ErrorPlace* next = nullptr;
    for (size_t j = i + 1; j < places.size() && !next; ++j)
      if (places[j].start_byte != ErrorPlace::NOWHERE) next = &places[j];
    const SourceText* next_source =
        next && next->source && !same_text(*next->source, own) ? next->source.get() : nullptr;
    bool last = !next || !p.item.empty() || next_source != source;
    if (!last) continue;
    std::string label;
    if (!p.item.empty()) label = p.item;
    else if (next && !p.callee.empty()) label = "calling " + p.callee;
    out.push_back({source, p.start_byte, std::move(label)});
  }
  return out;
}

}  // namespace

std::string RunFailure::text(const RunSource* source) const {
  std::string out = error.fmt();
  if (!start_byte || !source) return out;
  std::vector<Shown> shown = places ? shown_places(*places, *source) : std::vector<Shown>();
  if (shown.size() <= 1) {
    // One place: where the error arose, as a direct call shows it.
    const SourceText* text = shown.empty() ? nullptr : shown.front().source;
    uint32_t at = shown.empty() ? *start_byte : shown.front().start_byte;
    SourceMap map(text ? text->text : source->text, text ? text->name : source->name);
    out += '\n';
    out += map.snippet(at, std::uint64_t(at) + 1, 0);
    if (text) out.insert(error.fmt().size() + 1, fmt::format("  {}, line {}:\n", shown_name(text->name),
                                                               map.byte_to_line_col(at).first));
    return out;
  }
  for (const Shown& place : shown) {
    SourceMap map(place.source ? place.source->text : source->text, place.source ? place.source->name : source->name);
    out += fmt::format("\n  {}, line {}{}:\n", shown_name(map.filename()), map.byte_to_line_col(place.start_byte).first,
                       place.label.empty() ? "" : ", " + place.label);
    out += map.snippet(place.start_byte, std::uint64_t(place.start_byte) + 1, 0);
  }
  return out;
}

}  // namespace ombrel
