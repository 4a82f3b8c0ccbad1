"""The module surface: its entry, the fixed order of names and the constants."""
import importlib.util
import unittest

import ombrel._engine as engine

# Every name the module can offer, in the order it adds them.
FULL_ORDER = """VM PyVMContext Scope Op Registry Compiler CodeObject TreeSitterParser TreeNode HotLoopDetector
Function Lambda VMFunction ClosureScope PatternLiteral PatternVar PatternWildcard PatternOr PatternTuple
PatternStruct PatternEnum OmbrelEnumVariant OmbrelUnionType OmbrelStruct OmbrelStructType SuperProxy
OmbrelMethod BoundOmbrelMethod TraitRegistry Ref TailCall OmbrelMeta FrozenNamespace build_nd build_runtime
NDState NDFuture NDRecur NDScheduler NDDeclaration NDVmDecl NDVmRecur NDParallelDecl NDParallelRecur
set_global_registry get_global_registry _reconstruct_function _reconstruct_lambda should_continue_multiline
preprocess_multiline parse_repl_command repl_exit_message extract_name_from_error pragma_directives Pipeline
ImportLoader ModuleNamespace NativePluginFn NativePluginObject IRNode PragmaType Pragma PragmaContext Params
Lvalue Identifier Member CallMember Call SetAttrTarget ir_to_json ir_to_json_pretty ir_to_json_compact
ir_to_json_compact_pretty ir_from_json process_input cfg FormatConfig Formatter format_code Severity Diagnostic
LintConfig lint_code DebugCommand ParsedDebugCommand SourceMap parse_debug_command format_debug_help
format_debug_header format_debug_pause format_debug_vars format_debug_backtrace format_debug_unknown_command
ModulePolicy ConfigSource ConfigValue ConfigManager get_config_dir get_state_dir get_cache_dir get_data_dir
get_config_path set_config_value optimization_completions valid_config_keys valid_format_keys CacheType
CacheKey CacheEntry MemoryCache DiskCache OmbrelCache Memoization freeze thaw ContextBase OmbrelRuntime
DebugSession DebugCallback run_debugger log_weird_error_py is_weird_log_enabled OPCODES JIT_PURE_BUILTINS""".split()


def is_subsequence(names, order):
    it = iter(order)
    return all(n in it for n in names)


class ModuleSurfaceTest(unittest.TestCase):
    def test_all_follows_the_fixed_order(self):
        self.assertEqual(len(FULL_ORDER), 125)
        self.assertEqual(len(set(engine.__all__)), len(engine.__all__))
        self.assertTrue(is_subsequence(engine.__all__, FULL_ORDER), engine.__all__)
        self.assertEqual(engine.__all__[-2:], ["OPCODES", "JIT_PURE_BUILTINS"])
        for name in engine.__all__:
            self.assertTrue(hasattr(engine, name), name)

    def test_module_docstring_and_hidden_classes(self):
        self.assertEqual(engine.__doc__, "Python module definition.")
        for name in ("GlobalsProxy", "OmbrelEnumType", "NativePluginBoundMethod", "CacheTypeIterator",
                     "SeqIter", "EngineFault"):
            self.assertFalse(hasattr(engine, name), name)

    def test_opcodes(self):
        ops = engine.OPCODES
        self.assertIsInstance(ops, dict)
        self.assertEqual(len(ops), 64)
        self.assertEqual(list(ops.items())[0], ("LOAD_CONST", 39))
        self.assertEqual(list(ops.items())[-1], ("HALT", 86))
        self.assertEqual((ops["LOAD_NAME"], ops["DIV"], ops["TAILCALL"]), (42, 32, 62))
        self.assertEqual(len(set(ops.values())), 64)

    def test_jit_pure_builtins(self):
        names = engine.JIT_PURE_BUILTINS
        self.assertIsInstance(names, tuple)
        self.assertEqual(len(names), 27)
        self.assertEqual((names[0], names[-1]), ("abs", "zip"))
        self.assertIn("fold", names)
        self.assertIn("reduce", names)

    def test_second_import_shares_classes(self):
        spec = importlib.util.find_spec("ombrel._engine")
        again = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(again)
        self.assertIsNot(again, engine)
        self.assertEqual(again.__all__, engine.__all__)
        for name in engine.__all__:
            if isinstance(getattr(engine, name), type):
                self.assertIs(getattr(again, name), getattr(engine, name))


if __name__ == "__main__":
    unittest.main()
