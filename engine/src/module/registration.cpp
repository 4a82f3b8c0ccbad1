#include "engine/src/module/registration.hpp"

#include <array>

#include "core/src/jit/pure_builtins.hpp"
#include "engine/src/binding/class.hpp"
#include "engine/src/core/function.hpp"
#include "engine/src/core/op.hpp"
#include "engine/src/core/ref.hpp"
#include "engine/src/ir/ir_node.hpp"
#include "engine/src/ir/json_functions.hpp"
#include "engine/src/parser/tree_node.hpp"
#include "engine/src/parser/tree_sitter_parser.hpp"
#include "engine/src/transformer/helper_nodes.hpp"
#include "engine/src/vm/enums/enum_objects.hpp"
#include "engine/src/vm/host/namespaces.hpp"
#include "engine/src/vm/structs/methods.hpp"
#include "engine/src/vm/traits/trait_objects.hpp"
#include "engine/src/vm/structs/struct_objects.hpp"

namespace ombrel::module {
namespace {

using py::Owned;

// VM operation names and numbers offered to Python tools.
constexpr std::pair<std::string_view, int> OPCODES[] = {
    {"LOAD_CONST", 39}, {"LOAD_LOCAL", 40}, {"STORE_LOCAL", 41}, {"LOAD_NAME", 42}, {"STORE_NAME", 43},
    {"LOAD_GLOBAL", 44}, {"POP_TOP", 45}, {"DUP_TOP", 46}, {"ROT_TWO", 47}, {"ADD", 1},
    {"SUB", 2}, {"MUL", 3}, {"DIV", 32}, {"FLOORDIV", 4}, {"MOD", 5},
    {"POW", 6}, {"NEG", 7}, {"POS", 8}, {"BOR", 17}, {"BXOR", 18},
    {"BAND", 16}, {"BNOT", 19}, {"LSHIFT", 20}, {"RSHIFT", 21}, {"LT", 11},
    {"LE", 12}, {"GT", 13}, {"GE", 14}, {"EQ", 9}, {"NE", 10},
    {"NOT", 15}, {"JUMP", 48}, {"JUMP_IF_FALSE", 49}, {"JUMP_IF_TRUE", 50}, {"JUMP_IF_FALSE_OR_POP", 51},
    {"JUMP_IF_TRUE_OR_POP", 52}, {"GET_ITER", 55}, {"FOR_ITER", 56}, {"CALL", 59}, {"CALL_KW", 60},
    {"TAILCALL", 62}, {"RETURN", 63}, {"MAKE_FUNCTION", 64}, {"BUILD_LIST", 65}, {"BUILD_TUPLE", 66},
    {"BUILD_SET", 67}, {"BUILD_DICT", 68}, {"BUILD_SLICE", 69}, {"GETATTR", 22}, {"SETATTR", 23},
    {"GETITEM", 24}, {"SETITEM", 25}, {"PUSH_BLOCK", 72}, {"POP_BLOCK", 73}, {"BREAK", 74},
    {"CONTINUE", 75}, {"BROADCAST", 26}, {"MATCH_PATTERN", 76}, {"BIND_MATCH", 79}, {"JUMP_IF_NONE", 53},
    {"UNPACK_SEQUENCE", 81}, {"UNPACK_EX", 82}, {"NOP", 30}, {"HALT", 86},
};
static_assert(std::size(OPCODES) == 64);

int add_named(PyObject* module, std::string_view name, Owned value) {
  Owned key = Owned::steal(py::new_str(name));
  return py::add_to_module(module, key.get(), value.get());
}

int add_opcodes(PyObject* module) {
  Owned dict = Owned::steal(PyDict_New());
  if (!dict) return -1;
  for (auto [name, number] : OPCODES) {
    Owned value = Owned::steal(PyLong_FromLong(number));
    if (!value || PyDict_SetItemString(dict.get(), std::string(name).c_str(), value.get()) < 0) return -1;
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
      {"VM", nullptr},
      {"PyVMContext", nullptr},
      {"Scope", nullptr},
      {"Op", &py::Class<OpClass>::add_to_module},
      {"Registry", nullptr},
      {"Compiler", nullptr},
      {"CodeObject", nullptr},
      {"TreeSitterParser", &py::Class<TreeSitterParserClass>::add_to_module},
      {"TreeNode", &py::Class<TreeNodeClass>::add_to_module},
      {"HotLoopDetector", nullptr},
      {"Function", &py::Class<FunctionClass>::add_to_module},
      {"Lambda", &py::Class<LambdaClass>::add_to_module},
      {"VMFunction", nullptr},
      {"ClosureScope", nullptr},
      {"PatternLiteral", nullptr},
      {"PatternVar", nullptr},
      {"PatternWildcard", nullptr},
      {"PatternOr", nullptr},
      {"PatternTuple", nullptr},
      {"PatternStruct", nullptr},
      {"PatternEnum", nullptr},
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
      {"NDState", nullptr},
      {"NDFuture", nullptr},
      {"NDRecur", nullptr},
      {"NDScheduler", nullptr},
      {"NDDeclaration", nullptr},
      {"NDVmDecl", nullptr},
      {"NDVmRecur", nullptr},
      {"NDParallelDecl", nullptr},
      {"NDParallelRecur", nullptr},
      {"set_global_registry", add_set_global_registry},
      {"get_global_registry", add_get_global_registry},
      {"_reconstruct_function", add_reconstruct_function},
      {"_reconstruct_lambda", add_reconstruct_lambda},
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
