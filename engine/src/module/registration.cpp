#include "engine/src/module/registration.hpp"

#include <array>

#include "core/src/jit/pure_builtins.hpp"
#include "engine/src/binding/class.hpp"
#include "engine/src/core/op.hpp"
#include "engine/src/core/ref.hpp"
#include "engine/src/ir/ir_node.hpp"
#include "engine/src/ir/json_functions.hpp"
#include "engine/src/parser/tree_node.hpp"
#include "engine/src/parser/tree_sitter_parser.hpp"
#include "engine/src/transformer/helper_nodes.hpp"
#include "engine/src/vm/compiler_class.hpp"
#include "engine/src/vm/frame/classes.hpp"
#include "vm/src/bytecode/opcode.hpp"

namespace ombrel::module {
namespace {

using py::Owned;

int add_named(PyObject* module, std::string_view name, Owned value) {
  Owned key = Owned::steal(py::new_str(name));
  return py::add_to_module(module, key.get(), value.get());
}

int add_opcodes(PyObject* module) {
  Owned dict = Owned::steal(PyDict_New());
  if (!dict) return -1;
  for (bytecode::VmOpcode op : bytecode::PYTHON_OPCODE_ORDER) {
    Owned value = Owned::steal(PyLong_FromLong(long(op)));
    std::string name(bytecode::info(op).python_name);
    if (!value || PyDict_SetItemString(dict.get(), name.c_str(), value.get()) < 0) return -1;
  }
  return add_named(module, "OPCODES", std::move(dict));
}

int add_jit_pure_builtins(PyObject* module) {
  Owned tuple = Owned::steal(PyTuple_New(JIT_PURE_BUILTINS.size()));
  if (!tuple) return -1;
  for (std::size_t i = 0; i < JIT_PURE_BUILTINS.size(); ++i)
    PyTuple_SET_ITEM(tuple.get(), i, py::new_str(JIT_PURE_BUILTINS[i]));
  return add_named(module, "JIT_PURE_BUILTINS", std::move(tuple));
}

// Every name of the module in its fixed order.
constexpr std::array<Registration, 125> ORDER = {{
      {"VM", &py::Class<VMClass>::add_to_module},
      {"PyVMContext", nullptr},
      {"Scope", nullptr},
      {"Op", &py::Class<OpClass>::add_to_module},
      {"Registry", nullptr},
      {"Compiler", &py::Class<CompilerClass>::add_to_module},
      {"CodeObject", &py::Class<CodeObjectClass>::add_to_module},
      {"TreeSitterParser", &py::Class<TreeSitterParserClass>::add_to_module},
      {"TreeNode", &py::Class<TreeNodeClass>::add_to_module},
      {"HotLoopDetector", nullptr},
      {"Function", nullptr},
      {"Lambda", nullptr},
      {"VMFunction", &py::Class<VMFunctionClass>::add_to_module},
      {"ClosureScope", &py::Class<ClosureScopeClass>::add_to_module},
      {"PatternLiteral", nullptr},
      {"PatternVar", nullptr},
      {"PatternWildcard", nullptr},
      {"PatternOr", nullptr},
      {"PatternTuple", nullptr},
      {"PatternStruct", nullptr},
      {"PatternEnum", nullptr},
      {"OmbrelEnumVariant", nullptr},
      {"OmbrelUnionType", nullptr},
      {"OmbrelStruct", nullptr},
      {"OmbrelStructType", nullptr},
      {"SuperProxy", nullptr},
      {"OmbrelMethod", nullptr},
      {"BoundOmbrelMethod", nullptr},
      {"TraitRegistry", nullptr},
      {"Ref", &py::Class<RefClass>::add_to_module},
      {"TailCall", &py::Class<TailCallClass>::add_to_module},
      {"OmbrelMeta", nullptr},
      {"FrozenNamespace", nullptr},
      {"build_nd", nullptr},
      {"build_runtime", nullptr},
      {"NDState", nullptr},
      {"NDFuture", nullptr},
      {"NDRecur", nullptr},
      {"NDScheduler", nullptr},
      {"NDDeclaration", nullptr},
      {"NDVmDecl", nullptr},
      {"NDVmRecur", nullptr},
      {"NDParallelDecl", nullptr},
      {"NDParallelRecur", nullptr},
      {"set_global_registry", nullptr},
      {"get_global_registry", nullptr},
      {"_reconstruct_function", nullptr},
      {"_reconstruct_lambda", nullptr},
      {"should_continue_multiline", nullptr},
      {"preprocess_multiline", nullptr},
      {"parse_repl_command", nullptr},
      {"repl_exit_message", nullptr},
      {"extract_name_from_error", nullptr},
      {"pragma_directives", nullptr},
      {"Pipeline", nullptr},
      {"ImportLoader", nullptr},
      {"ModuleNamespace", nullptr},
      {"NativePluginFn", nullptr},
      {"NativePluginObject", nullptr},
      {"IRNode", &py::Class<IRNodeClass>::add_to_module},
      {"PragmaType", nullptr},
      {"Pragma", nullptr},
      {"PragmaContext", nullptr},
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
      {"process_input", nullptr},
      {"cfg", nullptr},
      {"FormatConfig", nullptr},
      {"Formatter", nullptr},
      {"format_code", nullptr},
      {"Severity", nullptr},
      {"Diagnostic", nullptr},
      {"LintConfig", nullptr},
      {"lint_code", nullptr},
      {"DebugCommand", nullptr},
      {"ParsedDebugCommand", nullptr},
      {"SourceMap", nullptr},
      {"parse_debug_command", nullptr},
      {"format_debug_help", nullptr},
      {"format_debug_header", nullptr},
      {"format_debug_pause", nullptr},
      {"format_debug_vars", nullptr},
      {"format_debug_backtrace", nullptr},
      {"format_debug_unknown_command", nullptr},
      {"ModulePolicy", nullptr},
      {"ConfigSource", nullptr},
      {"ConfigValue", nullptr},
      {"ConfigManager", nullptr},
      {"get_config_dir", nullptr},
      {"get_state_dir", nullptr},
      {"get_cache_dir", nullptr},
      {"get_data_dir", nullptr},
      {"get_config_path", nullptr},
      {"set_config_value", nullptr},
      {"optimization_completions", nullptr},
      {"valid_config_keys", nullptr},
      {"valid_format_keys", nullptr},
      {"CacheType", nullptr},
      {"CacheKey", nullptr},
      {"CacheEntry", nullptr},
      {"MemoryCache", nullptr},
      {"DiskCache", nullptr},
      {"OmbrelCache", nullptr},
      {"Memoization", nullptr},
      {"freeze", nullptr},
      {"thaw", nullptr},
      {"ContextBase", nullptr},
      {"OmbrelRuntime", nullptr},
      {"DebugSession", nullptr},
      {"DebugCallback", nullptr},
      {"run_debugger", nullptr},
      {"log_weird_error_py", nullptr},
      {"is_weird_log_enabled", nullptr},
      {"OPCODES", add_opcodes},
      {"JIT_PURE_BUILTINS", add_jit_pure_builtins},
}};

}  // namespace

std::span<const Registration> registration_order() { return ORDER; }

}  // namespace ombrel::module
