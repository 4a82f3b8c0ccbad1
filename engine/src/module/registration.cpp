/*
 * Holds the ordered table of the names the engine module offers, with the small functions that add
 * those which are not plain classes. module_exec fills the VM's ports first, then walks the span
 * from registration_order from front to back and calls each entry's add with the module. A
 * negative result stops the walk and fails the import. An entry with a null add is passed over,
 * because the function of an earlier entry has already added that name. The walk does not use an
 * entry's name, so each add function has to know what it adds.
 */
#include "engine/src/module/registration.hpp"

#include <array>

#include "vm/src/jit/trace/pure_builtins.hpp"
#include "engine/src/binding/class.hpp"
#include "engine/src/cache/cache_types.hpp"
#include "engine/src/cache/disk_cache.hpp"
#include "engine/src/cache/memory_cache.hpp"
#include "engine/src/cache/ombrel_cache.hpp"
#include "engine/src/cfg/control_flow_graph.hpp"
#include "engine/src/config/config_manager.hpp"
#include "engine/src/treewalk/function.hpp"
#include "engine/src/ir/op.hpp"
#include "engine/src/ir/ref.hpp"
#include "engine/src/debug/command_classes.hpp"
#include "engine/src/debug/session.hpp"
#include "engine/src/debug/source_map_class.hpp"
#include "engine/src/freeze/frozen_py.hpp"
#include "engine/src/ir/ir_node.hpp"
#include "engine/src/ir/json_functions.hpp"
#include "engine/src/linter/lint_classes.hpp"
#include "engine/src/loader/import_loader.hpp"
#include "engine/src/value/module_namespace.hpp"
#include "engine/src/nd/future.hpp"
#include "engine/src/nd/nd_declaration.hpp"
#include "engine/src/nd/parallel_decl.hpp"
#include "engine/src/nd/scheduler.hpp"
#include "engine/src/nd/vm_decl.hpp"
#include "engine/src/module/surface_functions.hpp"
#include "engine/src/parser/tree_node.hpp"
#include "engine/src/parser/tree_sitter_parser.hpp"
#include "engine/src/pipeline/pipeline.hpp"
#include "engine/src/loader/module_policy_class.hpp"
#include "engine/src/pragma/pragma.hpp"
#include "engine/src/pretty/format_py.hpp"
#include "engine/src/semantics/patterns.hpp"
#include "engine/src/treewalk/registry.hpp"
#include "engine/src/treewalk/scope.hpp"
#include "engine/src/treewalk/context.hpp"
#include "engine/src/repl/repl_functions.hpp"
#include "engine/src/runtime/runtime_object.hpp"
#include "engine/src/runtime/weird_log.hpp"
#include "engine/src/transformer/helper_nodes.hpp"
#include "engine/src/vm/compile/compiler_class.hpp"
#include "engine/src/vm/jit/detector_class.hpp"
#include "engine/src/vm/objects/enum_objects.hpp"
#include "engine/src/vm/classes/classes.hpp"
#include "engine/src/vm/host/globals_proxy.hpp"
#include "engine/src/loader/plugin_objects.hpp"
#include "engine/src/vm/host/namespaces.hpp"
#include "engine/src/vm/objects/methods.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/objects/trait_objects.hpp"
#include "vm/src/bytecode/opcode.hpp"

namespace ombrel::module {
namespace {

using py::Owned;

// Adds value to the module under name and passes on the result of py::add_to_module, which
// module_exec reads as a failure when it is negative. The caller hands its reference over with
// std::move and must not use it afterwards: key and value are both released when this returns,
// whether or not the add succeeded.
int add_named(PyObject* module, std::string_view name, Owned value) {
  Owned key = Owned::steal(py::new_str(name));
  return py::add_to_module(module, key.get(), value.get());
}

// Builds a dict from each opcode's Python name to its number. A Python dict keeps insertion order,
// so PYTHON_OPCODE_ORDER decides the order in which Python code meets the names when it iterates;
// rearranging that array changes the iteration order but no number.
int add_opcodes(PyObject* module) {
  Owned dict = Owned::steal(PyDict_New());
  // PyDict_New has left its error pending, so -1 is enough for module_exec to stop and the import
  // to fail with that error.
  if (!dict) return -1;
  for (bytecode::VmOpcode op : bytecode::PYTHON_OPCODE_ORDER) {
    // The number is the enumerator's own value, not its place in the array: an opcode of value 7
    // that is listed first is still stored as 7.
    Owned value = Owned::steal(PyLong_FromLong(long(op)));
    // PyDict_SetItemString takes a NUL-terminated text, which c_str() of this string provides.
    std::string name(bytecode::info(op).python_name);
    // The null test comes first, so a number that could not be made does not reach the dict. The
    // dict takes a reference of its own, and value releases the one held here at the end of each
    // turn. Should a name come twice, the later number would replace the earlier one.
    if (!value || PyDict_SetItemString(dict.get(), name.c_str(), value.get()) < 0) return -1;
  }
  // The dict joins the module only once it is filled, so a failure in the loop leaves the module
  // without OPCODES rather than with part of it.
  return add_named(module, "OPCODES", std::move(dict));
}

// The index has to match the table behind freeze_function_defs: entry 0 is added at the place of
// freeze in ORDER, and add_thaw adds entry 1 right after it. Putting a new definition in front of
// these two would make both functions add the wrong one.
int add_freeze(PyObject* m) { return py::add_function(m, &freeze_function_defs()[0]); }
int add_thaw(PyObject* m) { return py::add_function(m, &freeze_function_defs()[1]); }

// Builds a tuple whose item i comes from entry i of JIT_PURE_BUILTINS. Python code thus gets the
// names in array order and in a sequence it cannot change, unlike the dict from add_opcodes.
int add_jit_pure_builtins(PyObject* module) {
  // Made at its final size, because the loop below writes straight into the slots and
  // PyTuple_SET_ITEM checks no bounds. Both use JIT_PURE_BUILTINS.size(), so an array that grows
  // or shrinks needs no change here.
  Owned tuple = Owned::steal(PyTuple_New(JIT_PURE_BUILTINS.size()));
  if (!tuple) return -1;
  // PyTuple_SET_ITEM takes over the reference it is given, so the strings are not held in an
  // Owned, which would release them a second time. PyDict_SetItemString in add_opcodes takes an
  // extra reference instead, which is why the numbers there are held.
  for (std::size_t i = 0; i < JIT_PURE_BUILTINS.size(); ++i)
    PyTuple_SET_ITEM(tuple.get(), i, py::new_str(JIT_PURE_BUILTINS[i]));
  return add_named(module, "JIT_PURE_BUILTINS", std::move(tuple));
}

// Every name of the module in its fixed order.
constexpr std::array<Registration, 125> ORDER = {{
      {"VM", &py::Class<VMClass>::add_to_module},
      {"PyVMContext", &py::Class<PyVMContextClass>::add_to_module},
      {"Scope", &py::Class<ScopeClass>::add_to_module},
      {"Op", &py::Class<OpClass>::add_to_module},
      {"Registry", &py::Class<RegistryClass>::add_to_module},
      {"Compiler", &py::Class<CompilerClass>::add_to_module},
      {"CodeObject", &py::Class<CodeObjectClass>::add_to_module},
      {"TreeSitterParser", &py::Class<TreeSitterParserClass>::add_to_module},
      {"TreeNode", &py::Class<TreeNodeClass>::add_to_module},
      {"HotLoopDetector", &py::Class<HotLoopDetectorClass>::add_to_module},
      {"Function", &py::Class<FunctionClass>::add_to_module},
      {"Lambda", &py::Class<LambdaClass>::add_to_module},
      {"VMFunction", &py::Class<VMFunctionClass>::add_to_module},
      {"ClosureScope", &py::Class<ClosureScopeClass>::add_to_module},
      {"PatternLiteral", &py::Class<PatternLiteralClass>::add_to_module},
      {"PatternVar", &py::Class<PatternVarClass>::add_to_module},
      {"PatternWildcard", &py::Class<PatternWildcardClass>::add_to_module},
      {"PatternOr", &py::Class<PatternOrClass>::add_to_module},
      {"PatternTuple", &py::Class<PatternTupleClass>::add_to_module},
      {"PatternStruct", &py::Class<PatternStructClass>::add_to_module},
      {"PatternEnum", &py::Class<PatternEnumClass>::add_to_module},
      {"OmbrelEnumVariant", &py::Class<OmbrelEnumVariantClass>::add_to_module},
      {"OmbrelUnionType", &py::Class<OmbrelUnionTypeClass>::add_to_module},
      {"OmbrelStruct", &py::Class<OmbrelStructClass>::add_to_module},
      {"OmbrelStructType", &py::Class<OmbrelStructTypeClass>::add_to_module},
      {"SuperProxy", &py::Class<SuperProxyClass>::add_to_module},
      {"OmbrelMethod", &py::Class<OmbrelMethodClass>::add_to_module},
      {"BoundOmbrelMethod", &py::Class<BoundOmbrelMethodClass>::add_to_module},
      {"TraitRegistry", &py::Class<TraitRegistryClass>::add_to_module},
      {"Ref", &py::Class<RefClass>::add_to_module},
      {"TailCall", &py::Class<TailCallClass>::add_to_module},
      {"OmbrelMeta", &py::Class<OmbrelMetaClass>::add_to_module},
      {"FrozenNamespace", &py::Class<FrozenNamespaceClass>::add_to_module},
      {"build_nd", add_build_nd},
      {"build_runtime", add_build_runtime},
      {"NDState", &py::Class<NDStateClass>::add_to_module},
      {"NDFuture", &py::Class<NDFutureClass>::add_to_module},
      {"NDRecur", &py::Class<NDRecurClass>::add_to_module},
      {"NDScheduler", &py::Class<NDSchedulerClass>::add_to_module},
      {"NDDeclaration", &py::Class<NDDeclarationClass>::add_to_module},
      {"NDVmDecl", &py::Class<NDVmDeclClass>::add_to_module},
      {"NDVmRecur", &py::Class<NDVmRecurClass>::add_to_module},
      {"NDParallelDecl", &py::Class<NDParallelDeclClass>::add_to_module},
      {"NDParallelRecur", &py::Class<NDParallelRecurClass>::add_to_module},
      {"set_global_registry", add_set_global_registry},
      {"get_global_registry", add_get_global_registry},
      {"_reconstruct_function", add_reconstruct_function},
      {"_reconstruct_lambda", add_reconstruct_lambda},
      {"should_continue_multiline", [](PyObject* m) { return add_repl_function(m, 0); }},
      {"preprocess_multiline", [](PyObject* m) { return add_repl_function(m, 1); }},
      {"parse_repl_command", [](PyObject* m) { return add_repl_function(m, 2); }},
      {"repl_exit_message", [](PyObject* m) { return add_repl_function(m, 3); }},
      {"extract_name_from_error", add_extract_name_from_error},
      {"pragma_directives", add_pragma_directives},
      {"Pipeline", &py::Class<PipelineClass>::add_to_module},
      {"ImportLoader", &py::Class<ImportLoaderClass>::add_to_module},
      {"ModuleNamespace", &py::Class<ModuleNamespaceClass>::add_to_module},
      {"NativePluginFn", &py::Class<NativePluginFnClass>::add_to_module},
      {"NativePluginObject", &py::Class<NativePluginObjectClass>::add_to_module},
      {"IRNode", &py::Class<IRNodeClass>::add_to_module},
      {"PragmaType", register_pragma_classes},
      {"Pragma", nullptr},         // added with PragmaType
      {"PragmaContext", nullptr},  // added with PragmaType
      {"Params", &py::Class<ParamsClass>::add_to_module},
      {"Lvalue", &py::Class<LvalueClass>::add_to_module},
      {"Identifier", &py::Class<IdentifierClass>::add_to_module},
      {"Member", &py::Class<MemberClass>::add_to_module},
      {"CallMember", &py::Class<CallMemberClass>::add_to_module},
      {"Call", &py::Class<CallClass>::add_to_module},
      {"SetAttrTarget", &py::Class<SetAttrTargetClass>::add_to_module},
      {"ir_to_json", add_ir_to_json},
      {"ir_to_json_pretty", add_ir_to_json_pretty},
      {"ir_to_json_compact", add_ir_to_json_compact},
      {"ir_to_json_compact_pretty", add_ir_to_json_compact_pretty},
      {"ir_from_json", add_ir_from_json},
      {"process_input", add_process_input},
      {"cfg", register_cfg_module},
      {"FormatConfig", &py::Class<FormatConfigClass>::add_to_module},
      {"Formatter", &py::Class<FormatterClass>::add_to_module},
      {"format_code", add_format_code},
      {"Severity", add_severity_class},
      {"Diagnostic", add_diagnostic_class},
      {"LintConfig", add_lint_config_class},
      {"lint_code", add_lint_code},
      {"DebugCommand", add_debug_command_class},
      {"ParsedDebugCommand", add_parsed_debug_command_class},
      {"SourceMap", add_source_map_class},
      {"parse_debug_command", [](PyObject* m) { return add_debug_text_function(m, 0); }},
      {"format_debug_help", [](PyObject* m) { return add_debug_text_function(m, 1); }},
      {"format_debug_header", [](PyObject* m) { return add_debug_text_function(m, 2); }},
      {"format_debug_pause", [](PyObject* m) { return add_debug_text_function(m, 3); }},
      {"format_debug_vars", [](PyObject* m) { return add_debug_text_function(m, 4); }},
      {"format_debug_backtrace", [](PyObject* m) { return add_debug_text_function(m, 5); }},
      {"format_debug_unknown_command", [](PyObject* m) { return add_debug_text_function(m, 6); }},
      {"ModulePolicy", &py::Class<ModulePolicyClass>::add_to_module},
      {"ConfigSource", &py::Class<ConfigSourceClass>::add_to_module},
      {"ConfigValue", &py::Class<ConfigValueClass>::add_to_module},
      {"ConfigManager", &py::Class<ConfigManagerClass>::add_to_module},
      {"get_config_dir", [](PyObject* m) { return add_config_function(m, 0); }},
      {"get_state_dir", [](PyObject* m) { return add_config_function(m, 1); }},
      {"get_cache_dir", [](PyObject* m) { return add_config_function(m, 2); }},
      {"get_data_dir", [](PyObject* m) { return add_config_function(m, 3); }},
      {"get_config_path", [](PyObject* m) { return add_config_function(m, 4); }},
      {"set_config_value", [](PyObject* m) { return add_config_function(m, 5); }},
      {"optimization_completions", [](PyObject* m) { return add_config_function(m, 6); }},
      {"valid_config_keys", [](PyObject* m) { return add_config_function(m, 7); }},
      {"valid_format_keys", [](PyObject* m) { return add_config_function(m, 8); }},
      {"CacheType", &py::Class<CacheTypeClass>::add_to_module},
      {"CacheKey", &py::Class<CacheKeyClass>::add_to_module},
      {"CacheEntry", &py::Class<CacheEntryClass>::add_to_module},
      {"MemoryCache", &py::Class<MemoryCacheClass>::add_to_module},
      {"DiskCache", &py::Class<DiskCacheClass>::add_to_module},
      {"OmbrelCache", &py::Class<OmbrelCacheClass>::add_to_module},
      {"Memoization", &py::Class<MemoizationClass>::add_to_module},
      {"freeze", &add_freeze},
      {"thaw", &add_thaw},
      {"ContextBase", &py::Class<ContextBaseClass>::add_to_module},
      {"OmbrelRuntime", &py::Class<OmbrelRuntimeClass>::add_to_module},
      {"DebugSession", debug::register_debug_classes},
      {"DebugCallback", nullptr},  // added with DebugSession
      {"run_debugger", nullptr},   // added with DebugSession
      {"log_weird_error_py", add_log_weird_error_py},
      {"is_weird_log_enabled", add_is_weird_log_enabled},
      {"OPCODES", add_opcodes},
      {"JIT_PURE_BUILTINS", add_jit_pure_builtins},
}};

}  // namespace

std::span<const Registration> registration_order() { return ORDER; }

}  // namespace ombrel::module
