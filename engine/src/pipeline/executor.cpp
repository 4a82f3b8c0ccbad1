#include "engine/src/pipeline/executor.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <vector>

#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/code/memory_reserve.hpp"
#include "engine/src/vm/state/module_runs.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/pipeline/standalone_globals.hpp"
#include "tools/src/sourcemap/source_map.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

using py::Owned;

PipelineExecutor::~PipelineExecutor() {
  // The globals go while the VM's tables still stand. Functions the program
  // stored in them hold them through their scopes: unless something outside
  // still holds one, the group goes now, and the VM has nothing left to
  // detach from its instances (a program ending with a million instances in
  // its globals would convert each to a proxy only to free it, and may have
  // no memory left to do so).
  GlobalsRef held = host ? host->globals() : GlobalsRef();
  std::weak_ptr<Globals> globals = held;
  host.reset();
  // What the VM holds of the program (frames, exports) goes while its
  // tables still stand: only instances that outlive it are given their
  // values when it ends.
  if (vm) vm->let_program_values_go();
  if (held) release_kept_globals(std::move(held));
  vm.reset();
  // Functions the VM still held (pooled frames, exports) kept the group;
  // with them gone it may go now.
  if (GlobalsRef left = globals.lock()) release_kept_globals(std::move(left));
}

namespace {

// Whether a global's value can hold what runs code or writes out as it goes
// (an object with a finaliser, an open file, a container or an instance
// holding one). Numbers, texts, functions, modules, types and other
// callables cannot, or are what such code calls and reads.
bool may_hold_finalisers(Value v) {
  if (v.is(ValueTag::Struct)) return true;
  if (!v.is(ValueTag::Object)) return false;
  PyObject* o = ObjectTable::instance().peek(v.handle());
  return o && !(o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
                PyBytes_CheckExact(o) || PyBool_Check(o) || PyModule_Check(o) || PyCallable_Check(o));
}

}  // namespace

void PipelineExecutor::let_globals_go() {
  if (!host) return;
  GlobalsRef globals = host->globals();
  // What the VM holds of the program (its frames, the exports) goes first:
  // the globals' counts are then the last ones.
  vm->let_program_values_go();
  ThreadTables& t = current_tables();
  ThreadTables saved = t;
  t = vm->tables();
  // Whatever can own a finaliser goes first, in the order the program bound
  // it, while the names of plain values and functions still read as they
  // did (a finaliser may call one of the program's functions); then the rest.
  std::vector<std::string> names;
  for (const auto& [name, v] : globals->entries())
    if (may_hold_finalisers(v)) names.push_back(name);
  for (const std::string& name : names)
    if (auto v = globals->get(name); v && may_hold_finalisers(*v)) globals->set(name, Value::nil());
  globals->clear();
  t = saved;
}

std::expected<void, VmError> PipelineExecutor::ensure_host() {
  if (host) return {};
  hold_memory_reserve();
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
  std::expected<Value, VmError> result;
  {
    CurrentGlobalsScope current(host->globals());
    // Globals set from Python since the last run replace this VM's copies.
    if (globals_generation.load(std::memory_order_relaxed) != vm->seen_generation) {
      RunTables tables(vm->tables());
      refresh_exports(*vm, *host);
    }
    ModuleRun module_run(*vm, *host, code->is_module_code() && !code->lap_runs().empty());
    result = run_code(*vm, *host, std::move(code), nullptr, 0, nullptr);
  }
  if (result) return *result;
  RunFailure failure{std::move(result.error()), std::nullopt, {}};
  if (const auto& ctx = vm->last_error) {
    failure.start_byte = ctx->start_byte;
    failure.places = ctx->places;
  }
  return std::unexpected(std::move(failure));
}

namespace {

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

ProgramFailure RunFailure::program_failure(const RunSource* source) const {
  ProgramFailure f;
  std::tie(f.kind, f.message) = error.report_head();
  if (error.kind == VmError::Kind::Exit) f.exit_code = error.exit_code;
  else f.error = error;
  f.text = error.fmt();
  if (!start_byte || !source) return f;
  std::vector<Shown> shown = places ? shown_places(*places, *source) : std::vector<Shown>();
  // No place of its own: where the error arose, as a direct call shows it.
  if (shown.empty()) shown.push_back({nullptr, *start_byte, {}});
  for (const Shown& place : shown) {
    SourceMap map(place.source ? place.source->text : source->text, place.source ? place.source->name : source->name);
    auto [line, column] = map.byte_to_line_col(place.start_byte);
    f.places.push_back({map.filename(), uint32_t(line), uint32_t(column),
                        map.clipped_snippet(place.start_byte, std::uint64_t(place.start_byte) + 1, 0), place.label});
  }
  f.text += places_text(f.places, shown.size() == 1 && !shown.front().source);
  return f;
}

std::string places_text(const std::vector<ShownPlace>& places, bool bare) {
  if (bare && places.size() == 1) return '\n' + places.front().snippet;
  std::string out;
  for (const ShownPlace& p : places)
    out += fmt::format("\n  {}, line {}{}:\n{}", shown_file_name(p.file), p.line, p.label.empty() ? "" : ", " + p.label,
                       p.snippet);
  return out;
}

}  // namespace ombrel
