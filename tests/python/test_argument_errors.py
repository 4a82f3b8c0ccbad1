"""Every callable of _engine and ombrel_sys names itself in its argument
errors: a wrong count of arguments, and, in Python's own form, an argument of
the wrong type ("lint_code() argument 'source' must be str, not int")."""
import contextlib
import inspect
import io
import os
import sys
import tempfile
import unittest

import _ombrel_objmodel as om
import ombrel_sys
from ombrel import _engine as e

sys.path.insert(0, os.path.dirname(__file__))
from ombrel_driver import Context  # noqa: E402
from vm_asm import asm  # noqa: E402


class Alien:
    """An argument that no typed parameter takes."""


ALIEN = Alien()

# Where each callable that converts an argument reports a wrong type: the
# parameter checked first (every argument given is an Alien) and what it
# must be. Constructors are named by their class.
TYPED = {
    # module functions
    "should_continue_multiline": ("text", "str"),
    "preprocess_multiline": ("code", "str"),
    "parse_repl_command": ("command", "str"),
    "repl_exit_message": ("reason", "str"),
    "extract_name_from_error": ("msg", "str"),
    "_reconstruct_function": ("name", "str"),
    "_reconstruct_lambda": ("jit_func_id", "str"),
    "ir_from_json": ("json", "str"),
    "process_input": ("text", "str"),
    "format_code": ("source", "str"),
    "lint_code": ("source", "str"),
    "parse_debug_command": ("input", "str"),
    "format_debug_pause": ("line", "int"),
    "format_debug_vars": ("vars", "Sequence"),
    "format_debug_backtrace": ("frames", "Sequence"),
    "format_debug_unknown_command": ("cmd", "str"),
    "set_config_value": ("key", "str"),
    "thaw": ("data", "bytes"),
    "run_debugger": ("source", "str"),
    "log_weird_error_py": ("message", "str"),
    "cfg.build_cfg_from_ir": ("ops", "list"),
    "cfg.py_reconstruct_from_cfg": ("cfg", "ControlFlowGraph"),
    # constructors
    "Scope": ("symbols", "dict"),
    "CodeObject": ("nlocals", "int"),
    "HotLoopDetector": ("threshold", "int"),
    "Function": ("name", "str"),
    "VMFunction": ("code", "CodeObject"),
    "ClosureScope": ("captured", "dict"),
    "PatternVar": ("name", "str"),
    "PatternStruct": ("name", "str"),
    "PatternEnum": ("enum_name", "str"),
    "Ref": ("ident", "str"),
    "NDFuture": ("dependencies", "list"),
    "NDRecur": ("mode", "str"),
    "NDScheduler": ("n_workers", "int"),
    "ImportLoader": ("globals_proxy", "GlobalsProxy"),
    "ModuleNamespace": ("name", "str"),
    "Pragma": ("type", "PragmaType"),
    "Lvalue": ("value", "str"),
    "Identifier": ("value", "str"),
    "CallMember": ("params", "Params"),
    "FormatConfig": ("indent_size", "int"),
    "Formatter": ("config", "FormatConfig"),
    "LintConfig": ("check_syntax", "bool"),
    "SourceMap": ("source", "bytes-like object or sequence of int"),
    "ModulePolicy": ("default_action", "str"),
    "ConfigValue": ("source", "ConfigSource"),
    "CacheKey": ("content", "str"),
    "CacheEntry": ("key", "str"),
    "DiskCache": ("directory", "str, bytes or os.PathLike"),
    "OmbrelCache": ("cache_source", "bool"),
    "Memoization": ("backend", "MemoryCache"),
    "OmbrelRuntime": ("pragma_context", "PragmaContext"),
    "DebugSession": ("source_text", "str"),
    # methods
    "VM.set_trace": ("enabled", "bool"),
    "VM.set_profile": ("enabled", "bool"),
    "VM.set_source": ("source", "bytes-like object or sequence of int"),
    "VM.set_memory_limit": ("mb", "int"),
    "VM.enable_jit_with_threshold": ("threshold", "int"),
    "VM.add_debug_breakpoint": ("start_byte", "int"),
    "VM.remove_debug_breakpoint": ("start_byte", "int"),
    "VM.execute": ("code", "CodeObject"),
    "VM.execute_simple": ("bytecode", "tuple"),
    "VM.benchmark_add": ("iterations", "int"),
    "Scope.push_frame_with_captures": ("captured", "dict"),
    "Scope.sync_to_captures": ("captured", "dict"),
    "Scope.get": ("name", "str"),
    "Scope.resolve": ("name", "str"),
    "Scope._resolve": ("name", "str"),
    "Scope.contains": ("name", "str"),
    "Scope.set": ("name", "str"),
    "Scope._set": ("name", "str"),
    "Scope._set_param": ("name", "str"),
    "Scope.set_existing": ("name", "str"),
    "Scope.update": ("other", "dict"),
    "Scope.__setstate__": ("state", "dict"),
    "Op.__setstate__": ("state", "dict"),
    "Registry.resolve_ident": ("ident", "str"),
    "Registry.enable_cache": ("enabled", "bool"),
    "Registry._apply_broadcast": ("is_filter", "bool"),
    "Compiler.compile": ("name", "str"),
    "Compiler.compile_function": ("params", "Sequence"),
    "CodeObject.__setstate__": ("state", "tuple"),
    "TreeSitterParser.parse": ("source", "str"),
    "HotLoopDetector.record_call": ("func_id", "str"),
    "HotLoopDetector.mark_compiled": ("func_id", "str"),
    "HotLoopDetector.is_hot": ("func_id", "str"),
    "HotLoopDetector.is_compiled": ("func_id", "str"),
    "ClosureScope._resolve": ("name", "str"),
    "ClosureScope._set": ("name", "str"),
    "PatternLiteral.__setstate__": ("state", "dict"),
    "PatternVar.__setstate__": ("state", "dict"),
    "PatternOr.__setstate__": ("state", "dict"),
    "PatternTuple.__setstate__": ("state", "dict"),
    "PatternStruct.__setstate__": ("state", "dict"),
    "PatternEnum.__setstate__": ("state", "dict"),
    "Ref.__setstate__": ("state", "dict"),
    "TailCall.__setstate__": ("state", "dict"),
    "NDFuture.result": ("timeout", "float"),
    "NDScheduler.set_mode": ("mode", "str"),
    "Pipeline.execute": ("source", "str"),
    "Pipeline.execute_quiet": ("source", "str"),
    "Pipeline.check": ("source", "str"),
    "Pipeline.prepare": ("source", "str"),
    "Pipeline.parse_to_ir": ("source", "str"),
    "Pipeline.get_global": ("name", "str"),
    "Pipeline.set_global": ("name", "str"),
    "Pipeline.inject_globals": ("dict", "dict"),
    "Pipeline.export_globals": ("dict", "dict"),
    "Pipeline.set_source_path": ("path", "str"),
    "Pipeline.set_tco_enabled": ("enabled", "bool"),
    "Pipeline.set_optimize_enabled": ("enabled", "bool"),
    "Pipeline.set_tco_override": ("forced", "bool"),
    "Pipeline.set_optimize_override": ("forced", "bool"),
    "Pipeline.set_jit_enabled": ("enabled", "bool"),
    "Pipeline.set_jit_threshold": ("threshold", "int"),
    "Pipeline.set_memory_limit": ("mb", "int"),
    "Pipeline.set_nd_mode": ("mode", "str"),
    "Pipeline.set_nd_memoize": ("memoize", "bool"),
    "PragmaContext.add": ("pragma", "Pragma"),
    "PragmaContext.is_warning_enabled": ("name", "str"),
    "PragmaContext.should_inline": ("func_name", "str"),
    "PragmaContext.is_pure": ("func_name", "str"),
    "Params.__setstate__": ("state", "dict"),
    "FormatConfig.from_toml_section": ("text", "str"),
    "Formatter.format": ("source", "str"),
    "SourceMap.byte_to_line_col": ("byte_offset", "int"),
    "SourceMap.get_line": ("line_num", "int"),
    "SourceMap.get_snippet": ("start_byte", "int"),
    "SourceMap.line_to_offset": ("line", "int"),
    "ModulePolicy.check": ("module_name", "str"),
    "ModulePolicy.from_file": ("profile", "str"),
    "ModulePolicy.list_profiles": ("path", "str, bytes or os.PathLike"),
    "ConfigManager.get": ("key", "str"),
    "ConfigManager.get_with_source": ("key", "str"),
    "ConfigManager.load_file": ("path", "str, bytes or os.PathLike"),
    "ConfigManager.load_mode_overrides": ("mode", "str"),
    "ConfigManager.apply_cli_executor": ("executor", "str"),
    "ConfigManager.apply_cli_theme": ("theme", "str"),
    "ConfigManager.apply_cli_optimizations": ("optimizations", "Sequence"),
    "ConfigManager.apply_cli_format_indent_size": ("size", "int"),
    "ConfigManager.apply_cli_format_line_length": ("length", "int"),
    "ConfigManager.apply_cli_format_align": ("value", "bool"),
    "ConfigManager.get_module_policy": ("name", "str"),
    "ConfigManager.get_auto_modules": ("mode", "str"),
    "MemoryCache.get": ("key", "CacheKey"),
    "MemoryCache.set": ("key", "CacheKey"),
    "MemoryCache.delete": ("key", "CacheKey"),
    "MemoryCache.exists": ("key", "CacheKey"),
    "DiskCache.get": ("key", "CacheKey"),
    "DiskCache.set": ("key", "CacheKey"),
    "DiskCache.delete": ("key", "CacheKey"),
    "DiskCache.exists": ("key", "CacheKey"),
    "OmbrelCache.get_parsed": ("source", "str"),
    "OmbrelCache.set_parsed": ("source", "str"),
    "OmbrelCache.get_bytecode": ("source", "str"),
    "OmbrelCache.set_bytecode": ("source", "str"),
    "OmbrelCache.invalidate_all": ("source", "str"),
    "Memoization.get": ("func_name", "str"),
    "Memoization.get_entry": ("func_name", "str"),
    "Memoization.set": ("func_name", "str"),
    "Memoization.invalidate": ("func_name", "str"),
    "Memoization.invalidate_key": ("func_name", "str"),
    "ContextBase.push_scope_with_capture": ("captured", "dict"),
    "ContextBase.sync_captures": ("captured", "dict"),
    "ContextBase.pop_scope_with_sync": ("captured", "dict"),
    "OmbrelRuntime._set_pragma_context": ("pc", "PragmaContext"),
    "OmbrelRuntime._add_module": ("name", "str"),
    "DebugSession.add_breakpoint": ("line", "int"),
    "DebugSession.remove_breakpoint": ("line", "int"),
    "DebugSession.send_command": ("action", "str"),
    "DebugSession.wait_for_event": ("timeout", "float"),
    "DebugSession.add_runtime_breakpoint": ("line", "int"),
    "DebugSession.remove_runtime_breakpoint": ("line", "int"),
    "ControlFlowGraph.visualize": ("output_file", "str"),
    "ControlFlowGraph.get_dominators": ("block_id", "int"),
    "ControlFlowGraph.get_immediate_dominator": ("block_id", "int"),
    "ControlFlowGraph.get_dominated": ("block_id", "int"),
}

# Callables whose every argument may be anything, not called with Aliens
# because of what they would start: a process pool, a program's thread.
NOT_CALLED = {"NDScheduler.execute_process", "DebugSession.start", "exit"}


def cfg_graph():
    return e.cfg.build_cfg_from_ir([e.Op(1, (), {}, 0, 1)], "g")


def code():
    return asm("LoadConst 0\nReturn", consts=(1,))


def program_objects():
    point = om.make_struct_type("Point", ["x"], [0], {}, {}, [])
    return {"OmbrelStructType": point, "OmbrelStruct": point(1),
            "OmbrelUnionType": om.make_union("U", [], [("A", [])])}


def instances(tmp):
    """A fresh instance of every class with methods of its own."""
    made = program_objects()
    pipeline = e.Pipeline()
    registry = e.Registry(Context({}))
    return {
        "VM": lambda: e.VM(),
        "PyVMContext": lambda: e.PyVMContext({}, {}),
        "Scope": lambda: e.Scope(),
        "Op": lambda: e.Op(1, (), {}),
        "Registry": lambda: e.Registry(Context({})),
        "Compiler": lambda: e.Compiler(),
        "CodeObject": code,
        "TreeSitterParser": lambda: e.TreeSitterParser(),
        "TreeNode": lambda: e.process_input(None, "x = 1", 0),
        "HotLoopDetector": lambda: e.HotLoopDetector(),
        "Function": lambda: e.Function("f", [], None, registry),
        "Lambda": lambda: e.Lambda(None, registry),
        "VMFunction": lambda: e.VMFunction(code()),
        "ClosureScope": lambda: e.ClosureScope({}),
        **{name: getattr(e, name) for name in ("PatternLiteral", "PatternVar", "PatternWildcard", "PatternOr",
                                                 "PatternTuple", "PatternStruct", "PatternEnum")},
        "OmbrelUnionType": lambda: made["OmbrelUnionType"],
        "OmbrelStruct": lambda: made["OmbrelStructType"](1),
        "OmbrelStructType": lambda: made["OmbrelStructType"],
        "TraitRegistry": lambda: e.TraitRegistry(),
        "Ref": lambda: e.Ref("r"),
        "TailCall": lambda: e.TailCall(),
        "OmbrelMeta": lambda: e.OmbrelMeta(),
        "FrozenNamespace": lambda: e.build_nd(),
        "NDFuture": lambda: e.NDFuture(),
        "NDScheduler": lambda: e.NDScheduler(1),
        "Pipeline": lambda: e.Pipeline(),
        "ImportLoader": lambda: e.ImportLoader(pipeline.globals()),
        "ModuleNamespace": lambda: e.ModuleNamespace("m"),
        "IRNode": lambda: e.Pipeline().parse_to_ir("x = 1")[0],
        "PragmaContext": lambda: e.PragmaContext(),
        "PragmaType": lambda: e.PragmaType,
        "Params": lambda: e.Params(),
        "Lvalue": lambda: e.Lvalue("v"),
        "Identifier": lambda: e.Identifier("v"),
        "Member": lambda: e.Member("m"),
        "CallMember": lambda: e.CallMember("m"),
        "Call": lambda: e.Call(None),
        "SetAttrTarget": lambda: e.SetAttrTarget(None, []),
        "FormatConfig": lambda: e.FormatConfig,
        "Formatter": lambda: e.Formatter(),
        "SourceMap": lambda: e.SourceMap(b"x = 1\n"),
        "ModulePolicy": lambda: e.ModulePolicy("allow"),
        "ConfigManager": lambda: e.ConfigManager(),
        "CacheKey": lambda: e.CacheKey("x", e.CacheType.SOURCE),
        "MemoryCache": lambda: e.MemoryCache(),
        "DiskCache": lambda: e.DiskCache(tmp),
        "OmbrelCache": lambda: e.OmbrelCache(),
        "Memoization": lambda: e.Memoization(),
        "ContextBase": lambda: e.ContextBase(),
        "OmbrelRuntime": lambda: e.OmbrelRuntime(),
        "DebugSession": lambda: e.DebugSession("x = 1"),
        "ControlFlowGraph": cfg_graph,
    }


def own_callables(cls):
    """The methods a class of the engine declares itself."""
    for name, attr in vars(cls).items():
        if name == "__new__":
            continue
        kind = type(attr).__name__
        if kind in ("method_descriptor", "classmethod_descriptor", "builtin_function_or_method", "staticmethod"):
            yield name


def every_callable(tmp):
    """(display, callable made on demand) for every function, constructor and method."""
    made = instances(tmp)
    for name in e.__all__:
        obj = getattr(e, name)
        if isinstance(obj, type):
            if obj.__text_signature__ is not None:
                yield name, (lambda cls=obj: cls)
            for method in own_callables(obj):
                assert name in made, f"no instance of {name} for its method {method}"
                yield f"{name}.{method}", (lambda f=made[name], m=method: getattr(f(), m))
        elif callable(obj):
            yield name, (lambda f=obj: f)
    for name in e.cfg.__all__:
        obj = getattr(e.cfg, name)
        if isinstance(obj, type):
            for method in own_callables(obj):
                yield f"{name}.{method}", (lambda f=made[name], m=method: getattr(f(), m))
        else:
            yield f"cfg.{name}", (lambda f=obj: f)
    yield "exit", (lambda: ombrel_sys.exit)


def positional_count(fn):
    """How many arguments fit by position; None when any number does."""
    params = inspect.signature(fn).parameters.values()
    if any(p.kind is p.VAR_POSITIONAL for p in params):
        return None
    return sum(p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) for p in params)


class ArgumentErrorTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.callables = dict(every_callable(self.tmp.name))

    def test_the_table_names_only_callables_that_exist(self):
        self.assertEqual(sorted(set(TYPED) - set(self.callables)), [])
        self.assertGreater(len(self.callables), 400)

    def test_too_many_arguments_name_the_callable(self):
        for display, make in self.callables.items():
            fn = make()
            count = positional_count(fn)
            if count is None:
                continue
            shown = display.removeprefix("cfg.")
            if isinstance(fn, type):
                shown += ".__new__"
            elif display == "exit":
                shown = "sys.exit"
            with self.subTest(display), self.assertRaises(TypeError) as cm:
                fn(*[ALIEN] * (count + 1))
            # Python names a function taking no arguments by its module too,
            # and a struct's methods by the struct's own class.
            qualname = getattr(fn, "__qualname__", shown)
            names = (shown, qualname, f"{getattr(fn, '__module__', None)}.{qualname}")
            self.assertTrue(str(cm.exception).startswith(tuple(n + "() takes " for n in names)), str(cm.exception))

    def test_wrong_types_name_the_callable_and_the_argument(self):
        for display, make in self.callables.items():
            if display in NOT_CALLED:
                continue
            fn = make()
            params = inspect.signature(fn).parameters.values()
            required = [p for p in params if p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD]
            typed = TYPED.get(display)
            kwargs = {}
            if typed and typed[0] not in (p.name for p in required):
                kwargs[typed[0]] = ALIEN
            with self.subTest(display):
                try:
                    with contextlib.redirect_stdout(io.StringIO()):  # what a call prints is not looked at
                        fn(*[ALIEN] * len(required), **kwargs)
                    raised = None
                except BaseException as exc:  # noqa: BLE001 - any outcome but the argument error is the callable's own
                    raised = exc
                if typed is None:
                    # Anything but an argument's type error: each argument may be anything.
                    self.assertNotIn("() argument '", str(raised))
                    continue
                param, expected = typed
                shown = display.removeprefix("cfg.")
                self.assertIsInstance(raised, TypeError)
                self.assertEqual(str(raised), f"{shown}() argument '{param}' must be {expected}, not Alien")
                self.assertEqual(raised.__notes__, [f"while processing '{param}'"])

    def test_the_issue_examples(self):
        cases = [
            (lambda: e.lint_code(5), "lint_code() argument 'source' must be str, not int"),
            (lambda: e.Pipeline().set_global(1, 2), "Pipeline.set_global() argument 'name' must be str, not int"),
            (lambda: e.parse_debug_command(b"x"), "parse_debug_command() argument 'input' must be str, not bytes"),
            (lambda: e.run_debugger("x = 1", [], verbose=1),
             "run_debugger() argument 'verbose' must be bool, not int"),
            (lambda: e.VM().execute(None), "VM.execute() argument 'code' must be CodeObject, not None"),
        ]
        for call, msg in cases:
            with self.subTest(msg), self.assertRaises(TypeError) as cm:
                call()
            self.assertEqual(str(cm.exception), msg)


if __name__ == "__main__":
    unittest.main()
