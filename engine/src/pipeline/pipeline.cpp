#include "engine/src/pipeline/pipeline.hpp"

#include <fmt/format.h>

#include "core/src/lower/lower.hpp"
#include "core/src/parser/statement_runs.hpp"
#include "core/src/semantic/analyzer.hpp"
#include "core/src/semantic/pragma_check.hpp"
#include "core/src/support/unicode_case.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/ir/ir_node.hpp"
#include "engine/src/ir/python_ir.hpp"
#include "engine/src/value/py_error.hpp"
#include "engine/src/vm/classes/classes.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/compile/compile_step.hpp"
#include "engine/src/vm/compile/unified_compiler.hpp"
#include "engine/src/vm/host/globals_proxy.hpp"
#include "engine/src/vm/jit/vm_jit.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/py_interop/program_error.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "tools/src/errors/friendly_syntax_error.hpp"
#include "tools/src/sourcemap/source_map.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;
using Record = PipelineRecord;

PipelineRecord::~PipelineRecord() {
  // The VM with its tables goes before anything that could still name them.
  executor.reset();
}

namespace {

PyObject* raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  return nullptr;
}

// --- creation and settings ------------------------------------------------------

Result<Record> make(const Args&) {
  if (auto refused = language_version_error())
    return py::raise(PyExc_ValueError, "Failed to set language: " + *refused);
  Record r;
  r.parser = make_parser();
  return r;
}

PyObject* set_source_path(Record& r, PyObject*, const Args& a) {
  auto p = a.as<std::string>(0);
  if (!p) return nullptr;
  r.source_path = std::move(*p);
  return py::none();
}

template <bool Record::*Field>
PyObject* set_flag(Record& r, PyObject*, const Args& a) {
  auto b = a.as<bool>(0);
  if (!b) return nullptr;
  r.*Field = *b;
  return py::none();
}
// The switch acts at once on a VM that exists; a new one starts as it says.
PyObject* set_jit_enabled(Record& r, PyObject*, const Args& a) {
  auto b = a.as<bool>(0);
  if (!b) return nullptr;
  r.jit_enabled = *b;
  if (r.executor) {
    if (*b) jit_enable(*r.executor->vm, r.jit_threshold);
    else jit_disable(*r.executor->vm);
  }
  return py::none();
}

template <std::optional<bool> Record::*Field>
PyObject* set_override(Record& r, PyObject*, const Args& a) {
  if (a[0] == Py_None) {
    r.*Field = std::nullopt;
    return py::none();
  }
  auto b = a.as<bool>(0);
  if (!b) return nullptr;
  r.*Field = *b;
  return py::none();
}

PyObject* set_jit_threshold(Record& r, PyObject*, const Args& a) {
  auto t = a.as<std::uint32_t>(0);
  if (!t) return nullptr;
  r.jit_threshold = *t;
  if (r.executor && r.jit_enabled) jit_enable(*r.executor->vm, *t);
  return py::none();
}

PyObject* set_memory_limit(Record& r, PyObject*, const Args& a) {
  auto mb = a.as<std::uint32_t>(0);
  if (!mb) return nullptr;
  r.memory_limit_mb = *mb;
  if (r.executor) r.executor->vm->memory_limit = std::uint64_t(*mb) << 20;
  return py::none();
}

void apply_nd_settings(Record& r) {
  if (!r.executor || !r.executor->host) return;
  if (r.nd_mode) r.executor->host->nd_mode = *r.nd_mode;
  if (r.nd_memoize) r.executor->host->nd_memoize = *r.nd_memoize;
}

PyObject* set_nd_mode(Record& r, PyObject*, const Args& a) {
  auto m = a.as<std::string>(0);
  if (!m) return nullptr;
  r.nd_mode = (*m == "thread" || *m == "parallel") ? 1 : *m == "process" ? 2 : 0;
  apply_nd_settings(r);
  return py::none();
}

PyObject* set_nd_memoize(Record& r, PyObject*, const Args& a) {
  auto b = a.as<bool>(0);
  if (!b) return nullptr;
  r.nd_memoize = *b;
  apply_nd_settings(r);
  return py::none();
}

PyObject* reset(Record& r, PyObject*) {
  r.executor.reset();
  r.prepared_ir.reset();
  r.prepared_source.reset();
  r.prepared_code.reset();
  r.last_text.reset();
  return py::none();
}

// --- the road ----------------------------------------------------------------------

enum class Stage { ParseFailed, Syntax, Analysis };
struct RoadError {
  Stage stage;
  std::string text;
  // What a report shows after the kind (the text, on one line), and where.
  std::string message;
  std::optional<uint32_t> start_byte;
};

// Above this size a text is lowered a run of top-level statements at a
// time: only one run's syntax tree is held, never the whole text's, which
// the grammar's many single-child levels make a thousand times the text.
constexpr std::size_t kLowerRunBytes = std::size_t{64} << 10;

// The program of a large text lowered in runs; none when a run does not
// parse without error (the whole text then decides what to report).
std::optional<std::expected<IR, RoadError>> lowered_in_runs(Record& r, std::string_view source) {
  std::vector<IR> items;
  std::optional<RoadError> lowering_error;
  bool parsed = parse_statement_runs(r.parser.get(), source, kLowerRunBytes, [&](TSNode root) {
    // After a lowering error the rest is only parsed: a syntax error
    // anywhere is reported before any lowering error.
    if (lowering_error) return true;
    Lowering lowering{source};
    LowerResult ir = transform_node(root, lowering);
    if (!ir) {
      lowering_error = RoadError{Stage::Syntax, ir.error(), ir.error(), lowering.error_byte};
      return true;
    }
    auto& run = std::get<ir::Program>(ir->node).items;
    items.insert(items.end(), std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
    return true;
  });
  if (!parsed) return std::nullopt;
  if (lowering_error) return std::unexpected(std::move(*lowering_error));
  return IR(ir::Program{std::move(items)});
}

std::expected<IR, RoadError> front_end(Record& r, std::string_view source) {
  if (source.size() > kLowerRunBytes)
    if (auto lowered = lowered_in_runs(r, source)) return std::move(*lowered);
  auto parsed = parse_text(r.parser.get(), source);
  if (!parsed && parsed.error().failed) return std::unexpected(RoadError{Stage::ParseFailed, "", "", std::nullopt});
  if (!parsed) {
    const ParseRefusal& refused = parsed.error();
    std::optional<uint32_t> at;
    if (refused.offset) at = uint32_t(*refused.offset);
    return std::unexpected(RoadError{Stage::Syntax, refused.message, refused.message, at});
  }
  TSNode root = ts_tree_root_node(parsed->tree.get());
  if (auto problem = first_syntax_problem(*parsed, source))
    return std::unexpected(RoadError{Stage::Syntax, problem->message, problem->one_line, problem->start_byte});
  Lowering lowering{source};
  LowerResult ir = transform_node(root, lowering);
  if (!ir) return std::unexpected(RoadError{Stage::Syntax, ir.error(), ir.error(), lowering.error_byte});
  return std::move(*ir);
}

AnalysisSettings analysis_settings(const Record& r) {
  return {r.tco_enabled, r.optimize_enabled, r.tco_override, r.optimize_override};
}

SemanticAnalyzer analyzer_for(const Record& r) {
  SemanticAnalyzer a = r.optimize_enabled ? SemanticAnalyzer::with_optimizations() : SemanticAnalyzer();
  a.tco_default = tri_state(r.tco_enabled);
  a.tco_override = tri_state(r.tco_override);
  a.optimize_override = tri_state(r.optimize_override);
  return a;
}

std::expected<IR, RoadError> analysed(Record& r, std::string_view source, bool semantic = true) {
  auto ir = front_end(r, source);
  if (!ir || !semantic) return ir;
  auto out = analyzer_for(r).analyze_ir(std::move(*ir));
  if (!out) {
    RoadError e{Stage::Analysis, out.error(), out.error(), std::nullopt};
    if (auto pragma = pragma_error_parts(e.text)) {
      e.message = std::string(pragma->message);
      e.start_byte = uint32_t(pragma->start_byte);
    }
    return std::unexpected(std::move(e));
  }
  return std::move(*out);
}

// The name the pipeline's texts run under.
std::string source_name(const Record& r) { return r.source_path.value_or("<input>"); }

// The place of a failure that stops a text before it runs: its snippet in
// the report, and the place a run that meets the error through Python
// (an import) puts after its own.
void place_in_text(ProgramFailure& f, uint32_t start_byte, std::string_view source, const std::string& name) {
  auto text = std::make_shared<const SourceText>(SourceText{std::string(source), name});
  SourceMap map(text->text, name);
  auto [line, column] = map.byte_to_line_col(start_byte);
  f.places.push_back({name, uint32_t(line), uint32_t(column), map.clipped_snippet(start_byte, std::uint64_t(start_byte) + 1, 0), {}});
  if (f.error) f.error->places = std::make_shared<const std::vector<ErrorPlace>>(1, ErrorPlace{text, start_byte, {}, {}});
}

// A failure of the front end or the analysis. `check` reports syntax as
// SyntaxError; everything else is the program's error: a syntax error
// where the text does not parse or lower, or where the analyzer refuses a
// pragma statement (with its place, when it has one).
PyObject* raise_road(const RoadError& e, bool check, std::string_view source, const std::string& name) {
  if (check && e.stage == Stage::Syntax) return raise(PyExc_SyntaxError, e.text);
  ProgramFailure f;
  f.is_syntax = e.stage != Stage::Analysis || e.start_byte;
  f.kind = f.is_syntax ? "SyntaxError" : "RuntimeError";
  f.text = e.stage != Stage::ParseFailed ? e.text : check ? "Failed to parse" : "Failed to parse source";
  f.message = e.stage != Stage::ParseFailed ? e.message : f.text;
  f.error = f.is_syntax ? VmError::user(ExceptionInfo::from_type_name(f.kind, f.message))
                        : VmError::with_message(VmError::Kind::RuntimeError, f.message);
  if (e.start_byte) place_in_text(f, *e.start_byte, source, name);
  return raise_program_error(f);
}

// A pipeline used while another program runs on this thread (a module
// that program imports, a callback of it) hands the thread's tables back as
// it found them: the running program's values mean something only in its
// own registry. Used between runs, a pipeline leaves its own tables current,
// so that what it returned can still be converted.
class TablesHandedBack {
 public:
  TablesHandedBack() : saved_(current_tables()) {}
  ~TablesHandedBack() {
    // A run in progress keeps a symbol table current; none between runs.
    if (saved_.symbols) current_tables() = saved_;
  }
  TablesHandedBack(const TablesHandedBack&) = delete;
  TablesHandedBack& operator=(const TablesHandedBack&) = delete;

 private:
  ThreadTables saved_;
};

PipelineExecutor& ensure_executor(Record& r) {
  if (!r.executor) {
    r.executor = std::make_unique<PipelineExecutor>();
    if (r.jit_enabled) jit_enable(*r.executor->vm, r.jit_threshold);
    if (r.memory_limit_mb) r.executor->vm->memory_limit = *r.memory_limit_mb << 20;
  }
  current_tables().structs = r.executor->vm->structs;
  return *r.executor;
}

std::expected<void, VmError> ensure_host(Record& r) {
  PipelineExecutor& ex = ensure_executor(r);
  bool fresh = !ex.host;
  auto made = ex.ensure_host();
  if (made && fresh) apply_nd_settings(r);
  return made;
}

// Where the executor's failures become Python exceptions: the program's
// error with its kind and places (the snippet of `source` when the failure
// has a place there); a Ctrl-C stays itself.
PyObject* raise_failure(const RunFailure& failure, const RunSource* source) {
  if (failure.error.kind == VmError::Kind::Interrupted) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  return raise_program_error(failure.program_failure(source));
}
PyObject* raise_failure(const VmError& error) { return raise_failure(RunFailure{error, std::nullopt}, nullptr); }

// The program's result as a Python object, converted through this VM's
// tables so that enum variants and struct instances come back as themselves.
PyObject* result_to_py(PipelineExecutor& ex, Value v, bool normalise_objects) {
  RunTables tables(ex.vm->tables());
  if (normalise_objects && v.is(ValueTag::Object)) {
    Owned object = Owned::steal(v.to_py());
    if (object) {
      auto again = Value::from_py(object.get());
      if (again) {
        release(v);
        v = *again;
      } else {
        PyErr_Clear();
      }
    } else {
      PyErr_Clear();
    }
  }
  PyObject* out = v.to_py();
  release(v);
  return out;
}

// The run settings a program's own top-level pragma statements choose (the
// last of each): the ND mode as the host numbers modes, the ND memoisation
// and the JIT switch ("all" turns it on).
void read_run_pragmas(const IR& ir, CompiledUnit& unit) {
  const std::vector<IR>* items = nullptr;
  if (const auto* program = ir.get_if<ir::Program>()) items = &program->items;
  else if (const auto* block = ir.get_if<ir::Op>(); block && block->opcode == IROpCode::OpBlock) items = &block->args;
  std::vector<IR> single;
  if (!items) {
    single.push_back(ir);
    items = &single;
  }
  for (const IR& item : *items) {
    const auto* op = item.get_if<ir::Op>();
    if (!op || op->opcode != IROpCode::Pragma || op->args.size() < 2) continue;
    const auto* directive = op->args[0].get_if<ir::String>();
    if (!directive) continue;
    std::string name = unicode::to_lower(directive->value);
    const auto* flag = op->args[1].get_if<ir::Bool>();
    if (name == "nd_memoize" && flag) unit.nd_memoize = flag->value;
    if (const auto* count = op->args[1].get_if<ir::Int>(); name == "nd_workers" && count && count->value >= 0)
      unit.nd_workers = count->value;
    if (name == "jit") {
      if (flag) unit.jit = flag->value;
      else if (const auto* all = op->args[1].get_if<ir::String>(); all && all->value == "all") unit.jit = true;
    }
    const auto* value = op->args[1].get_if<ir::String>();
    if (name != "nd_mode" || !value) continue;
    std::string text = unicode::to_lower(value->value);
    if (text == "sequential") unit.nd_mode = 0;
    else if (text == "thread") unit.nd_mode = 1;
    else if (text == "process") unit.nd_mode = 2;
  }
}

// The first `break` or `continue` outside every loop of its function: the
// compiler refuses it without a place, and this is the place.
std::optional<std::uint32_t> stray_loop_exit(TSNode node, bool in_loop) {
  std::string_view kind = ts_node_type(node);
  if ((kind == "break_stmt" || kind == "continue_stmt") && !in_loop) return ts_node_start_byte(node);
  if (kind == "for_stmt" || kind == "while_stmt") in_loop = true;
  else if (kind == "lambda_expr" || kind == "struct_stmt") in_loop = false;
  for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i)
    if (auto at = stray_loop_exit(ts_node_child(node, i), in_loop)) return at;
  return std::nullopt;
}

std::optional<std::uint32_t> stray_loop_exit(TSParser* parser, const std::string& source) {
  TreePtr tree = parse(parser, source);
  if (!tree) return std::nullopt;
  return stray_loop_exit(ts_tree_root_node(tree.get()), false);
}

// Gives `code` and every function code it holds the text they were compiled
// from, so that an error inside them shows their own file and line wherever
// they run (a module's function runs in its importer's VM).
void give_source(CodeObject& code, const SourceRef& source) {
  if (code.source) return;
  code.source = source;
  for (const CodeRef& inner : nested_codes(code)) give_source(*inner, source);
}

std::expected<CompiledUnit, PyObject*> compile_unit(Record& r, const IR& ir, const RunSource* source) {
  UnifiedCompiler compiler;
  std::optional<CompileError> refused;
  auto code = compile_ir_to_code(compiler, ir, &refused);
  if (!code) {
    PyError error = PyError::fetch();
    ProgramFailure f;
    f.text = "Compilation error: " + error.display();
    // The pure compiler's refusal says its kind itself; the exception made
    // of it is a SyntaxError whatever the kind.
    f.kind = refused ? std::string(compile_error_kind_name(refused->kind)) : error.type_name();
    f.message = refused ? refused->message : error.message();
    f.is_syntax = f.kind == "SyntaxError";
    f.error = vm_error_from_type_name(f.kind, f.message);
    if (f.error->kind == VmError::Kind::RuntimeError && f.kind != "RuntimeError")
      f.error = VmError::user(ExceptionInfo::from_type_name(f.kind, f.message));
    // A loop exit carries no place of its own: the text says where it stands.
    std::optional<std::uint32_t> at = refused ? refused->start_byte : std::nullopt;
    if (source && f.message.ends_with("outside loop"))
      if (auto exit = stray_loop_exit(r.parser.get(), source->text)) at = *exit;
    if (source && at) {
      place_in_text(f, *at, source->text, source->name);
      f.text += places_text(f.places, true);
    }
    return std::unexpected(raise_program_error(f));
  }
  if (source) give_source(**code, std::make_shared<const SourceText>(SourceText{source->text, source->name}));
  CompiledUnit unit{std::move(*code), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  read_run_pragmas(ir, unit);
  return unit;
}

// Runs a compiled unit; when `unit` is empty it is first compiled from `ir`,
// after the host is made and `META.file` set, in the order of a run that
// compiles each time. `source` is the text whose snippet an error shows.
PyObject* run_unit(Record& r, std::optional<CompiledUnit>& unit, const IR* ir, const RunSource* source,
                   bool normalise_objects) {
  // The first run makes the host: the ND settings given before it apply then.
  if (auto made = ensure_host(r); !made) return raise_failure(made.error());
  PipelineExecutor& ex = ensure_executor(r);
  if (r.source_path)
    if (auto set = ex.init_host_meta(*r.source_path); !set) return raise_failure(set.error());
  if (!unit) {
    auto made = compile_unit(r, *ir, source);
    if (!made) return made.error();
    unit = std::move(*made);
  }
  // The program's own ND mode, memoisation and JIT switch hold for its run;
  // the pipeline's come back after it.
  std::uint8_t pipeline_mode = ex.host->nd_mode;
  bool pipeline_memoize = ex.host->nd_memoize;
  long long pipeline_workers = ex.host->nd_workers;
  if (unit->nd_mode) ex.host->nd_mode = *unit->nd_mode;
  if (unit->nd_memoize) ex.host->nd_memoize = *unit->nd_memoize;
  if (unit->nd_workers) ex.host->nd_workers = *unit->nd_workers;
  bool switch_jit = unit->jit && *unit->jit != ex.vm->jit_enabled;
  if (switch_jit) {
    if (*unit->jit) jit_enable(*ex.vm, r.jit_threshold);
    else jit_disable(*ex.vm);
  }
  auto result = ex.execute_code(unit->code);
  if (switch_jit) {
    if (r.jit_enabled) jit_enable(*ex.vm, r.jit_threshold);
    else jit_disable(*ex.vm);
  }
  if (ex.host) {
    ex.host->nd_mode = pipeline_mode;
    ex.host->nd_memoize = pipeline_memoize;
    ex.host->nd_workers = pipeline_workers;
  }
  if (!result) return raise_failure(result.error(), source);
  return result_to_py(ex, *result, normalise_objects);
}

// `execute` and `execute_quiet`: a text compiled under the same settings by
// the last of them runs again without parsing, analysis or compiling.
PyObject* run_text(Record& r, std::string source, bool quiet) {
  TablesHandedBack handed_back;
  AnalysisSettings settings = analysis_settings(r);
  CompiledText* cached = r.last_text && r.last_text->quiet == quiet && r.last_text->settings == settings &&
                                 r.last_text->source == source
                             ? &*r.last_text
                             : nullptr;
  if (!cached) {
    auto ir = analysed(r, source);
    if (!ir) return raise_road(ir.error(), false, source, source_name(r));
    IR unit = std::move(*ir);
    bool empty = false;
    if (quiet)
      if (auto* program = std::get_if<ir::Program>(&unit.node)) {
        empty = program->items.empty();
        if (program->items.size() == 1) {
          IR only = std::move(program->items[0]);
          unit = std::move(only);
        } else if (!empty) {
          ir::Op block;
          block.opcode = IROpCode::OpBlock;
          block.args = std::move(program->items);
          unit = IR(std::move(block));
        }
      }
    r.last_text.reset();
    if (empty) {
      r.last_text = CompiledText{std::move(source), settings, quiet, std::nullopt};
      return py::none();
    }
    PipelineExecutor& ex = ensure_executor(r);
    ex.set_source_text(source, source_name(r));
    std::optional<CompiledUnit> compiled;
    PyObject* out = run_unit(r, compiled, &unit, &*ex.run_source, !quiet);
    if (compiled) r.last_text = CompiledText{std::move(source), settings, quiet, std::move(compiled)};
    return out;
  }
  if (!cached->unit) return py::none();
  PipelineExecutor& ex = ensure_executor(r);
  ex.set_source_text(cached->source, source_name(r));
  std::optional<CompiledUnit> unit = cached->unit;
  return run_unit(r, unit, nullptr, &*ex.run_source, !quiet);
}

PyObject* execute(Record& r, PyObject*, const Args& a) {
  auto source = a.as<std::string>(0);
  if (!source) return nullptr;
  return run_text(r, std::move(*source), false);
}

PyObject* execute_quiet(Record& r, PyObject*, const Args& a) {
  auto source = a.as<std::string>(0);
  if (!source) return nullptr;
  return run_text(r, std::move(*source), true);
}

PyObject* execute_prepared(Record& r, PyObject*) {
  TablesHandedBack handed_back;
  if (!r.prepared_ir) return raise(PyExc_RuntimeError, "No prepared IR. Call prepare() first.");
  const RunSource* source = r.prepared_source ? &*r.prepared_source : nullptr;
  return run_unit(r, r.prepared_code, &*r.prepared_ir, source, true);
}

PyObject* check(Record& r, PyObject*, const Args& a) {
  auto source = a.as<std::string>(0);
  if (!source) return nullptr;
  auto ir = analysed(r, *source);
  if (!ir) return raise_road(ir.error(), true, *source, source_name(r));
  return py::none();
}

PyObject* prepare(Record& r, PyObject*, const Args& a) {
  auto source = a.as<std::string>(0);
  if (!source) return nullptr;
  auto ir = analysed(r, *source);
  if (!ir) return raise_road(ir.error(), false, *source, source_name(r));
  r.prepared_ir = std::move(*ir);
  r.prepared_code.reset();
  r.prepared_source = RunSource{*source, source_name(r)};
  return py::none();
}

PyObject* node_list(IR ir) {
  std::vector<IR> items;
  if (auto* program = std::get_if<ir::Program>(&ir.node)) items = std::move(program->items);
  else items.push_back(std::move(ir));
  return ir_node_list(std::move(items));
}

PyObject* parse_to_ir(Record& r, PyObject*, const Args& a) {
  auto source = a.as<std::string>(0);
  if (!source) return nullptr;
  auto semantic = a.as<bool>(1, true);
  if (!semantic) return nullptr;
  auto ir = analysed(r, *source, *semantic);
  if (!ir) return raise_road(ir.error(), false, *source, source_name(r));
  return node_list(std::move(*ir));
}

PyObject* prepared_ir_to_op(const Record& r, PyObject*) {
  if (!r.prepared_ir) return raise(PyExc_RuntimeError, "No prepared IR");
  return ir_to_python_nodes(IR(*r.prepared_ir));
}

PyObject* get_prepared_ir_nodes(const Record& r, PyObject*) {
  if (!r.prepared_ir) return raise(PyExc_RuntimeError, "No prepared IR");
  return node_list(IR(*r.prepared_ir));
}

// --- globals and the error context ------------------------------------------------

PyObject* globals(Record& r, PyObject*) {
  TablesHandedBack handed_back;
  if (auto made = ensure_host(r); !made) return raise_failure(made.error());
  // The proxy keeps the globals: it outlives the pipeline that made it.
  GlobalsRef g = r.executor->host->globals();
  auto proxy = py::Class<GlobalsProxyClass>::create(GlobalsProxyRecord{g, KeptGlobals(g)});
  return proxy ? *proxy : nullptr;
}

PyObject* get_global(Record& r, PyObject*, const Args& a) {
  TablesHandedBack handed_back;
  auto name = a.as<std::string>(0);
  if (!name) return nullptr;
  if (!r.executor || !r.executor->host) return py::none();
  auto v = r.executor->host->globals()->get(*name);
  if (!v) return py::none();
  RunTables tables(r.executor->vm->tables());
  return v->to_py();
}

PyObject* set_global(Record& r, PyObject*, const Args& a) {
  TablesHandedBack handed_back;
  auto name = a.as<std::string>(0);
  if (!name) return nullptr;
  if (auto made = ensure_host(r); !made) return raise_failure(made.error());
  auto v = Value::from_py(a[1]);
  if (!v) {
    PyError error = std::move(v.error());
    PyErr_SetObject(PyExc_ValueError, error.exception());
    return nullptr;
  }
  r.executor->host->globals()->set(*name, *v);
  release(*v);
  // The next run (and functions already made) read the name anew.
  globals_generation.fetch_add(1, std::memory_order_relaxed);
  return py::none();
}

PyObject* inject_globals(Record& r, PyObject*, const Args& a) {
  TablesHandedBack handed_back;
  auto d = a.as<py::DictArg>(0);
  if (!d) return nullptr;
  if (auto made = ensure_host(r); !made) return raise_failure(made.error());
  Globals& g = *r.executor->host->globals();
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(*d, &pos, &k, &v)) {
    if (!PyUnicode_Check(k)) continue;
    const char* name = PyUnicode_AsUTF8(k);
    auto value = Value::from_py(v);
    if (!name || !value) {
      PyErr_Clear();
      continue;
    }
    g.set(name, *value);
    release(*value);
  }
  globals_generation.fetch_add(1, std::memory_order_relaxed);
  return py::none();
}

PyObject* export_globals(Record& r, PyObject*, const Args& a) {
  TablesHandedBack handed_back;
  auto d = a.as<py::DictArg>(0);
  if (!d) return nullptr;
  if (!r.executor || !r.executor->host) return py::none();
  RunTables tables(r.executor->vm->tables());
  GlobalsRef g = r.executor->host->globals();
  for (const auto& [name, value] : g->entries()) {
    Owned object = Owned::steal(value.to_py());
    Owned key = Owned::steal(py::new_str(name));
    if (!object || PyObject_SetItem(*d, key.get(), object.get()) < 0)
      return raise(PyExc_RuntimeError, fmt::format("Failed to export '{}': {}", name, PyError::fetch().display()));
  }
  return py::none();
}

PyObject* release_globals(Record& r, PyObject*) {
  TablesHandedBack handed_back;
  if (r.executor) r.executor->let_globals_go();
  return py::none();
}

PyObject* set_context(Record& r, PyObject*, const Args& a) {
  TablesHandedBack handed_back;
  if (auto made = ensure_host(r); !made) return raise_failure(made.error());
  Owned incoming = Owned::borrow(a[0]);
  std::swap(r.executor->host->context_slot(), incoming);
  return py::none();
}

PyObject* get_last_error_context(Record& r, PyObject*) {
  if (!r.executor || !r.executor->vm->last_error) return py::none();
  LastErrorContext ctx = std::move(*r.executor->vm->last_error);
  r.executor->vm->last_error.reset();
  Owned stack = Owned::steal(PyList_New(Py_ssize_t(ctx.call_stack.size())));
  if (!stack) return nullptr;
  for (std::size_t i = 0; i < ctx.call_stack.size(); ++i) {
    PyObject* entry = Py_BuildValue("(s#I)", ctx.call_stack[i].first.data(), Py_ssize_t(ctx.call_stack[i].first.size()),
                                    ctx.call_stack[i].second);
    if (!entry) return nullptr;
    PyList_SET_ITEM(stack.get(), Py_ssize_t(i), entry);
  }
  return Py_BuildValue("{s:s#,s:s#,s:I,s:O}", "error_type", ctx.error_type.data(), Py_ssize_t(ctx.error_type.size()),
                       "message", ctx.message.data(), Py_ssize_t(ctx.message.size()), "start_byte", ctx.start_byte,
                       "call_stack", stack.get());
}

}  // namespace

PyMethodDef* PipelineClass::methods() {
  using C = PipelineClass;
  constexpr auto X = py::Borrow::Exclusive;
  static PyMethodDef defs[] = {
      py::method<C, "execute(source)", &execute, X>(
          "Execute source code and return the result as a PyObject."),
      py::method<C, "execute_quiet(source)", &execute_quiet, X>("Version without debug output."),
      py::method<C, "check(source)", &check, X>(
          "Parse + transform + semantic analysis without execution.\nRaises on syntax/semantic errors (same "
          "as standard Ombrel.parse)."),
      py::method<C, "prepare(source)", &prepare, X>(
          "Parse + transform + semantic analysis, storing the optimized IR."),
      py::method<C, "execute_prepared()", &execute_prepared, X>(
          "Compile + execute from previously prepared IR."),
      py::method<C, "parse_to_ir(source, semantic=True)", &parse_to_ir, X>(
          "Parse + transform (+ optional semantic) and return the IR tree."),
      py::method<C, "prepared_ir_to_op()", &prepared_ir_to_op>(
          "Return prepared IR as Python Op nodes (for AST mode execution)."),
      py::method<C, "get_prepared_ir_nodes()", &get_prepared_ir_nodes>(
          "Return prepared IR as PyIRNode list (no re-parse)."),
      py::method<C, "globals()", &globals, X>(
          "Get a GlobalsProxy dict-like object over the internal globals."),
      py::method<C, "get_global(name)", &get_global, X>(
          "Get a global variable by name. Returns None if not found."),
      py::method<C, "set_global(name, value)", &set_global, X>("Set a global variable."),
      py::method<C, "inject_globals(dict)", &inject_globals, X>(
          "Copy all entries of a Python dict into the pipeline's globals."),
      py::method<C, "export_globals(dict)", &export_globals, X>(
          "Copy the pipeline's globals into a Python dict."),
      py::method<C, "_release_globals()", &release_globals, X>(
          "At the process's end: let go of what the globals hold, as an interpreter's teardown clears its\n"
          "modules, even when something outside still holds them."),
      py::method<C, "set_context(context)", &set_context, X>(
          "Set the Python context (enables pass_context and registry access)."),
      py::method<C, "get_last_error_context()", &get_last_error_context, X>(
          "Get the last error context from the VM (start_byte, error_type, message).\nReturns a dict or "
          "None."),
      py::method<C, "set_source_path(path)", &set_source_path, X>(
          "Set source file path for relative import resolution."),
      py::method<C, "set_tco_enabled(enabled)", &set_flag<&Record::tco_enabled>, X>(
          "Enable or disable tail-call optimization."),
      py::method<C, "set_optimize_enabled(enabled)", &set_flag<&Record::optimize_enabled>, X>(
          "Enable or disable optimization passes (optimize=0 disables)."),
      py::method<C, "set_tco_override(forced)", &set_override<&Record::tco_override>, X>(
          "Force TCO on/off regardless of in-file pragmas (CLI/env override)."),
      py::method<C, "set_optimize_override(forced)", &set_override<&Record::optimize_override>, X>(
          "Force optimization on/off regardless of in-file pragmas (CLI/env override)."),
      py::method<C, "set_jit_enabled(enabled)", &set_jit_enabled, X>("Enable or disable JIT compilation."),
      py::method<C, "set_jit_threshold(threshold)", &set_jit_threshold, X>(
          "Set JIT hot detection threshold."),
      py::method<C, "set_memory_limit(mb)", &set_memory_limit, X>(
          "Set the VM's memory limit in MB (0 = none)."),
      py::method<C, "set_nd_mode(mode)", &set_nd_mode, X>(
          "Set ND broadcast mode (\"sequential\" or \"thread\")."),
      py::method<C, "set_nd_memoize(memoize)", &set_nd_memoize, X>("Set ND memoization on/off."),
      py::method<C, "reset()", &reset, X>("Reset the persistent context. Next execute() starts fresh."),
      {}};
  return defs;
}

void PipelineClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<PipelineClass, &make>));
}

}  // namespace ombrel
