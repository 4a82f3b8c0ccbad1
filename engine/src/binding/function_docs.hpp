// Docstrings of the module functions: text signature, "--", then the body.
#pragma once

namespace ombrel::docs {

// CPython splits such a string only when it starts with the function's registered name and an
// opening parenthesis, and the signature ends with a closing one, a line of two dashes and a blank
// line. The signature then becomes __text_signature__ and the rest __doc__. If the names differ,
// the whole string shows up as __doc__. Nothing follows the marker here, so __doc__ reads as None.
inline constexpr const char build_nd[] =
    "build_nd()\n--\n\n";
inline constexpr const char build_runtime[] =
    "build_runtime()\n--\n\n";
inline constexpr const char set_global_registry[] =
    "set_global_registry(registry)\n--\n\nSet the global registry for pickle reconstruction.";
inline constexpr const char get_global_registry[] =
    "get_global_registry()\n--\n\nGet the global registry for pickle reconstruction.";
inline constexpr const char _reconstruct_function[] =
    "_reconstruct_function(name, params, body, jit_func_id)\n--\n\n";
// The `=None` is text for help() and inspect.signature; it gives the argument parsing no default,
// so the two have to be changed together.
inline constexpr const char _reconstruct_lambda[] =
    "_reconstruct_lambda(body, params, jit_func_id, closure_values=None)\n--\n\n";
inline constexpr const char should_continue_multiline[] =
    "should_continue_multiline(text)\n--\n\nCheck if input requires multiline continuation.\n\nDetects unclosed delimiters and continuation operators.";
inline constexpr const char preprocess_multiline[] =
    "preprocess_multiline(code)\n--\n\nPreprocess multiline code to handle implicit continuations.\n\nJoins lines ending with an operator or comma with the following lines,\npreserving spaces for indentation.";
// Both documented outcomes are pairs, so a caller may unpack the result before testing it;
// returning a bare None would break that.
inline constexpr const char parse_repl_command[] =
    "parse_repl_command(command)\n--\n\nParse a REPL command (starting with slash).\n\nReturns (command_name, args) or (None, None) if not a command.";
inline constexpr const char repl_exit_message[] =
    "repl_exit_message(reason)\n--\n\nPick a random exit message for the given reason.\n\nReasons: `\"ok\"`, `\"abort\"`, `\"weird\"`.";
inline constexpr const char extract_name_from_error[] =
    "extract_name_from_error(msg)\n--\n\nExtract identifier from a NameError message. Returns None if no match.";
inline constexpr const char pragma_directives[] =
    "pragma_directives()\n--\n\nReturn the canonical list of pragma directives\n\nThe list comes from the native side, the single source of truth.";
inline constexpr const char ir_to_json[] =
    "ir_to_json(obj)\n--\n\nConvert Python IR to JSON";
inline constexpr const char ir_to_json_pretty[] =
    "ir_to_json_pretty(obj)\n--\n\nConvert Python IR to pretty JSON";
inline constexpr const char ir_to_json_compact[] =
    "ir_to_json_compact(obj)\n--\n\nConvert Python IR to compact JSON (minified)";
// Compact and pretty are separate choices: one is about the form of the JSON, the other about its
// layout, so this variant can be both.
inline constexpr const char ir_to_json_compact_pretty[] =
    "ir_to_json_compact_pretty(obj)\n--\n\nConvert Python IR to compact JSON (pretty-printed)";
inline constexpr const char ir_from_json[] =
    "ir_from_json(json)\n--\n\nConvert JSON to Python IR (Op nodes)";
// The default is stated twice, as `level=3` in the signature and as "(default)" in the list, so a
// change has to touch both.
inline constexpr const char process_input[] =
    "process_input(ombrel, text, level=3)\n--\n\nProcess input at different parsing levels\n\nParsing levels:\n- 0: Parse tree only (tree-sitter AST)\n- 1: IR only (after transformer, before semantic)\n- 2: Executable IR (after semantic analysis)\n- 3: Execute and return result (default)";
inline constexpr const char build_cfg_from_ir[] =
    "build_cfg_from_ir(ops, name)\n--\n\nBuild control flow graph from IR OpCode list.";
// The py_ prefix belongs to the name that CPython matches, so the function has to be registered
// with it for the signature to be split off.
inline constexpr const char py_reconstruct_from_cfg[] =
    "py_reconstruct_from_cfg(cfg)\n--\n\nPython wrapper for reconstruct_from_cfg.";
inline constexpr const char format_code[] =
    "format_code(source, config=None)\n--\n\n";
inline constexpr const char lint_code[] =
    "lint_code(source, config=None)\n--\n\n";
inline constexpr const char parse_debug_command[] =
    "parse_debug_command(input)\n--\n\n";
// Even without a body the string is useful: the empty parentheses let inspect.signature report a
// function without parameters, where a builtin lacking a signature makes it raise ValueError.
inline constexpr const char format_debug_help[] =
    "format_debug_help()\n--\n\n";
inline constexpr const char format_debug_header[] =
    "format_debug_header()\n--\n\n";
inline constexpr const char format_debug_pause[] =
    "format_debug_pause(line, col, snippet)\n--\n\n";
inline constexpr const char format_debug_vars[] =
    "format_debug_vars(vars)\n--\n\n";
inline constexpr const char format_debug_backtrace[] =
    "format_debug_backtrace(frames)\n--\n\n";
inline constexpr const char format_debug_unknown_command[] =
    "format_debug_unknown_command(cmd)\n--\n\n";
inline constexpr const char get_config_dir[] =
    "get_config_dir()\n--\n\nReturn the Ombrel config directory following XDG conventions.";
inline constexpr const char get_state_dir[] =
    "get_state_dir()\n--\n\nReturn the Ombrel state directory following XDG conventions.";
inline constexpr const char get_cache_dir[] =
    "get_cache_dir()\n--\n\nReturn the Ombrel cache directory following XDG conventions.";
inline constexpr const char get_data_dir[] =
    "get_data_dir()\n--\n\nReturn the Ombrel data directory following XDG conventions.";
// The `>` means "wins over": the environment variable is named first, and the path under the home
// directory applies when it is not set.
inline constexpr const char get_config_path[] =
    "get_config_path()\n--\n\nReturn the path to the config file.\n\nPrecedence: `OMBREL_CONFIG` env var > `~/.config/ombrel/ombrel.toml`";
// None is a meaningful `value` here, standing for "unlimited", so the parameter is shown as
// required. With a default of None, a forgotten argument would look like a request for no limit.
inline constexpr const char set_config_value[] =
    "set_config_value(key, value, path=None)\n--\n\nSet a single config value in the TOML file, preserving comments and formatting.\n\n`key` can be flat (e.g. \"jit\") or prefixed (e.g. \"format.indent_size\").\n`value` is a Python object (bool, int, str, or None for \"unlimited\").";
inline constexpr const char optimization_completions[] =
    "optimization_completions()\n--\n\nReturn valid -o/--optimize completions for shell completion scripts.";
inline constexpr const char valid_config_keys[] =
    "valid_config_keys()\n--\n\nReturn the valid configuration keys from the native source of truth.";
inline constexpr const char valid_format_keys[] =
    "valid_format_keys()\n--\n\nReturn the valid format configuration keys from the native source of truth.";
// The compiler joins the two literals with nothing between them, so the space after "Builtin:" has
// to stay inside the first one.
inline constexpr const char freeze[] =
    "freeze(obj)\n--\n\nSerialise a value to bytes in the compact binary encoding.\n\nBuiltin: "
    "`freeze(value) -> bytes`";
inline constexpr const char thaw[] =
    "thaw(data)\n--\n\nTurn bytes made by freeze back into a value.\n\nBuiltin: `thaw(bytes) -> value`";
// With no `/` or `*` in the list, inspect.signature reports all six parameters as positional or
// keyword. Their names and order are therefore both part of what callers see.
inline constexpr const char run_debugger[] =
    "run_debugger(source, breakpoints, verbose=False, no_color=False, ombrel_instance=None, filename=None)\n--\n\nLaunch an interactive debug session natively.\n\n- Replaces `ConsoleDebugger.run()` entirely.\n- Creates its channels and `DebugCallback` internally.\n- Releases the interpreter lock for the console loop and takes it again\n  only to evaluate expressions.";
// Only `message` is required; the other nine are shown with None. A new parameter belongs at the
// end with a default, or calls that pass arguments by position would shift.
inline constexpr const char log_weird_error_py[] =
    "log_weird_error_py(message, cause=None, details=None, filename=None, line=None, column=None, context=None, traceback_frames=None, python_traceback=None, python_version=None)\n--\n\nLog a weird error from Python.\n\nCollects Python-specific information and hands it to the native core.";
inline constexpr const char is_weird_log_enabled[] =
    "is_weird_log_enabled()\n--\n\nCheck if weird error logging is enabled (for testing).";

}  // namespace ombrel::docs
