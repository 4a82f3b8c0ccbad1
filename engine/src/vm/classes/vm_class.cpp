// The Python class `VM`: one VM state, its runs and its switches.
#include <fmt/format.h>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/classes/classes.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/jit/vm_jit.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/compile/unified_compiler.hpp"
#include "engine/src/vm/host/hosts.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;

namespace {

constexpr std::string_view no_params[] = {""};
constexpr py::Sig vm_sig{"VM.__new__", std::span(no_params, 0), 0};

Result<VMRecord> make_vm(const Args&) { return VMRecord{}; }

// The thread's four tables, this VM's while the guard lives.
class TablesGuard {
 public:
  explicit TablesGuard(VMState& vm) : saved_(current_tables()) { current_tables() = vm.tables(); }
  ~TablesGuard() { current_tables() = saved_; }
  TablesGuard(const TablesGuard&) = delete;
  TablesGuard& operator=(const TablesGuard&) = delete;

 private:
  ThreadTables saved_;
};

// Runs `code` with a Python-backed host over the context's globals.
std::expected<Value, VmError> run(VMState& vm, CodeRef code, std::vector<Value>& args, NativeScopeRef closure) {
  Owned globals;
  if (vm.context) {
    globals = Owned::steal(PyObject_GetAttrString(vm.context.get(), "globals"));
    if (!globals || !PyDict_Check(globals.get())) {
      PyErr_Clear();
      globals = Owned();
    }
  }
  if (!vm.operators) {
    auto ops = OperatorTable::load();
    if (!ops) return std::unexpected(VmError::runtime_from_display(std::move(ops.error())));
    vm.operators = std::move(*ops);
  }
  auto host = make_python_host(*vm.operators, globals.get(), vm.context.get());
  auto r = run_code(vm, *host, std::move(code), args.data(), args.size(), std::move(closure));
  args.clear();
  return r;
}

// The Python result of a run, or its exception.
PyObject* finish(std::expected<Value, VmError> r) {
  if (!r) {
    vm_error_to_pyerr(r.error());
    return nullptr;
  }
  PyObject* out = r->to_py();
  release(*r);
  return out;
}

constexpr std::string_view context_params[] = {"context"};
constexpr py::Sig set_context_sig{"VM.set_context", context_params, 1};
PyObject* vm_set_context(VMRecord& r, PyObject*, const Args& a) {
  Owned old = std::exchange(r.state->context, Owned::borrow(a[0]));
  return py::none();
}

constexpr std::string_view enabled_params[] = {"enabled"};
constexpr py::Sig set_trace_sig{"VM.set_trace", enabled_params, 1};
PyObject* vm_set_trace(VMRecord& r, PyObject*, const Args& a) {
  auto b = py::noted(py::to_bool(a[0]), "enabled");
  if (!b) return nullptr;
  r.state->trace_enabled = *b;
  return py::none();
}
constexpr py::Sig set_profile_sig{"VM.set_profile", enabled_params, 1};
PyObject* vm_set_profile(VMRecord& r, PyObject*, const Args& a) {
  auto b = py::noted(py::to_bool(a[0]), "enabled");
  if (!b) return nullptr;
  r.state->profile_enabled = *b;
  return py::none();
}

constexpr std::string_view source_params[] = {"source", "filename"};
constexpr py::Sig set_source_sig{"VM.set_source", source_params, 2};
PyObject* vm_set_source(VMRecord& r, PyObject*, const Args& a) {
  if (PyUnicode_Check(a[0])) {
    PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to 'Sequence'");
    py::add_note_to_current("while processing 'source'");
    return nullptr;
  }
  Owned bytes = Owned::steal(PyBytes_FromObject(a[0]));
  if (!bytes) {
    py::add_note_to_current("while processing 'source'");
    return nullptr;
  }
  auto name = py::noted(py::to_string(a[1]), "filename");
  if (!name) return nullptr;
  r.state->source_text = std::string(PyBytes_AS_STRING(bytes.get()), size_t(PyBytes_GET_SIZE(bytes.get())));
  r.state->source_name = std::move(*name);
  return py::none();
}

PyObject* vm_get_last_error_context(VMRecord& r, PyObject*) {
  std::optional<LastErrorContext> ctx = std::exchange(r.state->last_error, std::nullopt);
  if (!ctx) return py::none();
  Owned stack = Owned::steal(PyList_New(0));
  if (!stack) return nullptr;
  for (const auto& [name, start] : ctx->call_stack) {
    Owned t = Owned::steal(Py_BuildValue("(s#I)", name.data(), Py_ssize_t(name.size()), start));
    if (!t || PyList_Append(stack.get(), t.get()) < 0) return nullptr;
  }
  return Py_BuildValue("{s:s#,s:s#,s:I,s:O}", "error_type", ctx->error_type.data(), Py_ssize_t(ctx->error_type.size()),
                       "message", ctx->message.data(), Py_ssize_t(ctx->message.size()), "start_byte", ctx->start_byte,
                       "call_stack", stack.get());
}

constexpr std::string_view mb_params[] = {"mb"};
constexpr py::Sig memory_sig{"VM.set_memory_limit", mb_params, 1};
PyObject* vm_set_memory_limit(VMRecord& r, PyObject*, const Args& a) {
  auto mb = py::noted(py::to_u64(a[0]), "mb");
  if (!mb) return nullptr;
  r.state->memory_limit = *mb * 1048576u;
  return py::none();
}

PyObject* vm_enable_jit(VMRecord& r, PyObject*) {
  jit_enable(*r.state, jit::DEFAULT_HOT_THRESHOLD);
  return py::none();
}
constexpr std::string_view threshold_params[] = {"threshold"};
constexpr py::Sig threshold_sig{"VM.enable_jit_with_threshold", threshold_params, 1};
PyObject* vm_enable_jit_with_threshold(VMRecord& r, PyObject*, const Args& a) {
  auto t = py::noted(py::to_u32(a[0]), "threshold");
  if (!t) return nullptr;
  jit_enable(*r.state, *t);
  return py::none();
}
PyObject* vm_disable_jit(VMRecord& r, PyObject*) {
  jit_disable(*r.state);
  return py::none();
}
PyObject* vm_is_jit_enabled(const VMRecord& r, PyObject*) { return PyBool_FromLong(r.state->jit_enabled); }
PyObject* vm_get_jit_stats(const VMRecord& r, PyObject*) { return jit_stats(*r.state); }

PyObject* vm_get_profile_counts(const VMRecord& r, PyObject*) {
  Owned d = Owned::steal(PyDict_New());
  if (!d) return nullptr;
  for (int op = 1; op <= bytecode::OPCODE_COUNT; ++op) {
    uint64_t n = r.state->profile_counts[op];
    if (!n) continue;
    Owned v = Owned::steal(PyLong_FromUnsignedLongLong(n));
    std::string name(bytecode::OPCODE_INFO[op].name);
    if (!v || PyDict_SetItemString(d.get(), name.c_str(), v.get()) < 0) return nullptr;
  }
  return d.release();
}

constexpr std::string_view callback_params[] = {"callback"};
constexpr py::Sig callback_sig{"VM.set_debug_callback", callback_params, 1};
PyObject* vm_set_debug_callback(VMRecord& r, PyObject*, const Args& a) {
  Owned old = std::exchange(r.state->debug_callback, a[0] == Py_None ? Owned() : Owned::borrow(a[0]));
  return py::none();
}

constexpr std::string_view start_params[] = {"start_byte"};
constexpr py::Sig add_bp_sig{"VM.add_debug_breakpoint", start_params, 1};
PyObject* vm_add_breakpoint(VMRecord& r, PyObject*, const Args& a) {
  auto b = py::noted(py::to_u32(a[0]), "start_byte");
  if (!b) return nullptr;
  r.state->breakpoints->add(*b);
  return py::none();
}
constexpr py::Sig remove_bp_sig{"VM.remove_debug_breakpoint", start_params, 1};
PyObject* vm_remove_breakpoint(VMRecord& r, PyObject*, const Args& a) {
  auto b = py::noted(py::to_u32(a[0]), "start_byte");
  if (!b) return nullptr;
  r.state->breakpoints->remove(*b);
  return py::none();
}
PyObject* vm_clear_breakpoints(VMRecord& r, PyObject*) {
  r.state->breakpoints->clear();
  return py::none();
}

constexpr std::string_view execute_params[] = {"code", "args", "kwargs", "closure_scope"};
constexpr py::Sig execute_sig{"VM.execute", execute_params, 1};
PyObject* vm_execute(VMRecord& r, PyObject*, const Args& a) {
  VMState& vm = *r.state;
  // Anything with a code object's fields is read as one; anything else is the caller's mistake.
  if (a[0] == Py_None || !PyObject_HasAttrString(a[0], "bytecode")) {
    (void)py::noted(Result<int>(py::detail::downcast_error(a[0], "CodeObject")), "code");
    return nullptr;
  }
  if (a[1] && a[1] != Py_None && !PyTuple_Check(a[1])) {
    (void)py::noted(Result<int>(py::detail::downcast_error(a[1], "PyTuple")), "args");
    return nullptr;
  }
  if (a[2] && a[2] != Py_None && !PyDict_Check(a[2])) {
    (void)py::noted(Result<int>(py::detail::downcast_error(a[2], "PyDict")), "kwargs");
    return nullptr;
  }
  TablesGuard tables(vm);
  auto code = code_object_from_py(a[0]);
  if (!code) return nullptr;
  std::vector<Value> args;
  if (a[1] && a[1] != Py_None) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a[1]); ++i) {
      auto v = Value::from_py(PyTuple_GET_ITEM(a[1], i));
      if (!v) {
        for (Value x : args) release(x);
        std::move(v.error()).restore();
        return nullptr;
      }
      args.push_back(*v);
    }
  }
  NativeScopeRef closure;
  if (a[3] && a[3] != Py_None) {
    if (auto n = py_scope_to_native(a[3])) closure = std::move(*n);
    else PyErr_Clear();
  }
  auto result = run(vm, std::move(*code), args, std::move(closure));
  if (result && vm.context) {
    Owned globals = Owned::steal(PyObject_GetAttrString(vm.context.get(), "globals"));
    if (!globals) {
      PyErr_Clear();
    } else {
      for (const auto& [name, v] : vm.exports) {
        if (v.is_canary()) continue;
        Owned key = Owned::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
        Owned o = key ? Owned::steal(v.to_py()) : Owned();
        if (!o || PyObject_SetItem(globals.get(), key.get(), o.get()) < 0) {
          release(*result);
          return nullptr;
        }
      }
    }
  }
  return finish(std::move(result));
}

constexpr std::string_view ir_params[] = {"ir_node"};
constexpr py::Sig compile_sig{"VM.compile_and_run", ir_params, 1};
PyObject* vm_compile_and_run(VMRecord& r, PyObject*, const Args& a) {
  UnifiedCompiler compiler;
  auto code = compiler.compile_module(a[0]);
  if (!code) return nullptr;
  VMState& vm = *r.state;
  TablesGuard tables(vm);
  std::vector<Value> none;
  return finish(run(vm, std::move(*code), none, nullptr));
}

constexpr std::string_view simple_params[] = {"bytecode", "constants"};
constexpr py::Sig simple_sig{"VM.execute_simple", simple_params, 2};
PyObject* vm_execute_simple(VMRecord& r, PyObject*, const Args& a) {
  for (int i : {0, 1})
    if (!PyTuple_Check(a[i])) {
      (void)py::noted(Result<int>(py::detail::downcast_error(a[i], "PyTuple")), simple_params[i]);
      return nullptr;
    }
  VMState& vm = *r.state;
  TablesGuard tables(vm);
  CodeObject c;
  c.name = "simple";
  if (!extract_bytecode(a[0], c) || !extract_constants(a[1], c)) return nullptr;
  std::vector<Value> none;
  return finish(run(vm, share_code_object(std::move(c)), none, nullptr));
}

constexpr std::string_view iterations_params[] = {"iterations"};
constexpr py::Sig bench_sig{"VM.benchmark_add", iterations_params, 1};
PyObject* vm_benchmark_add(VMRecord& r, PyObject*, const Args& a) {
  auto n = py::noted(py::to_i64(a[0]), "iterations");
  if (!n) return nullptr;
  VMState& vm = *r.state;
  TablesGuard tables(vm);
  using O = bytecode::VmOpcode;
  CodeObject c;
  c.name = "bench_add";
  c.nlocals = 2;
  c.constants = {Value::small_int(0), Value::small_int(0), Value::from_i64(*n), Value::small_int(1)};
  c.bytecode = {{O::LoadConst, 0}, {O::StoreLocal, 0}, {O::LoadConst, 1}, {O::StoreLocal, 1}, {O::LoadLocal, 0},
                {O::LoadConst, 2}, {O::Lt, 0},         {O::JumpIfFalse, 17}, {O::LoadLocal, 1}, {O::LoadLocal, 0},
                {O::Add, 0},       {O::StoreLocal, 1}, {O::LoadLocal, 0}, {O::LoadConst, 3},  {O::Add, 0},
                {O::StoreLocal, 0}, {O::Jump, 4},      {O::LoadLocal, 1}, {O::Halt, 0}};
  c.complexity = c.bytecode.size();
  std::vector<Value> none;
  return finish(run(vm, share_code_object(std::move(c)), none, nullptr));
}

}  // namespace

PyMethodDef* VMClass::methods() {
  using B = py::Borrow;
  static PyMethodDef defs[] = {
      py::def<VMClass, set_context_sig, &vm_set_context, B::Exclusive>(
          "set_context", "set_context($self, context)\n--\n\nSet the execution context."),
      py::def<VMClass, set_trace_sig, &vm_set_trace, B::Exclusive>(
          "set_trace", "set_trace($self, enabled)\n--\n\nEnable/disable execution tracing."),
      py::def<VMClass, set_profile_sig, &vm_set_profile, B::Exclusive>(
          "set_profile", "set_profile($self, enabled)\n--\n\nEnable/disable profiling."),
      py::def<VMClass, set_source_sig, &vm_set_source, B::Exclusive>(
          "set_source", "set_source($self, source, filename)\n--\n\nSet source code and filename for error reporting."),
      py::def_noargs<VMClass, &vm_get_last_error_context, B::Exclusive>(
          "get_last_error_context",
          "get_last_error_context($self)\n--\n\nGet the last error context (if any).\n\nReturns a dict with keys: "
          "error_type, message, start_byte, call_stack\nor None if no error context is available."),
      py::def<VMClass, memory_sig, &vm_set_memory_limit, B::Exclusive>(
          "set_memory_limit", "set_memory_limit($self, mb)\n--\n\nSet memory limit in MB (0 = disabled)."),
      py::def_noargs<VMClass, &vm_enable_jit, B::Exclusive>("enable_jit",
                                                            "enable_jit($self)\n--\n\nEnable JIT compilation."),
      py::def<VMClass, threshold_sig, &vm_enable_jit_with_threshold, B::Exclusive>(
          "enable_jit_with_threshold",
          "enable_jit_with_threshold($self, threshold)\n--\n\nEnable JIT compilation with custom threshold."),
      py::def_noargs<VMClass, &vm_disable_jit, B::Exclusive>("disable_jit",
                                                             "disable_jit($self)\n--\n\nDisable JIT compilation."),
      py::def_noargs<VMClass, &vm_is_jit_enabled>("is_jit_enabled", "is_jit_enabled($self)\n--\n\nCheck if JIT is enabled."),
      py::def_noargs<VMClass, &vm_get_jit_stats>("get_jit_stats", "get_jit_stats($self)\n--\n\nGet JIT statistics."),
      py::def_noargs<VMClass, &vm_get_profile_counts>("get_profile_counts",
                                                      "get_profile_counts($self)\n--\n\nGet profile counts."),
      py::def<VMClass, callback_sig, &vm_set_debug_callback, B::Exclusive>(
          "set_debug_callback",
          "set_debug_callback($self, callback)\n--\n\nSet the debug callback (called at breakpoints and step events)."),
      py::def<VMClass, add_bp_sig, &vm_add_breakpoint, B::None>(
          "add_debug_breakpoint",
          "add_debug_breakpoint($self, start_byte)\n--\n\nAdd a debug breakpoint at a source byte offset."),
      py::def<VMClass, remove_bp_sig, &vm_remove_breakpoint, B::None>(
          "remove_debug_breakpoint",
          "remove_debug_breakpoint($self, start_byte)\n--\n\nRemove a debug breakpoint at a source byte offset."),
      py::def_noargs<VMClass, &vm_clear_breakpoints, B::None>(
          "clear_debug_breakpoints", "clear_debug_breakpoints($self)\n--\n\nClear all debug breakpoints."),
      py::def<VMClass, execute_sig, &vm_execute, B::Exclusive>(
          "execute",
          "execute($self, code, args=None, kwargs=None, closure_scope=None)\n--\n\nExecute a code object.\n\n"
          "Args:\n    code: A code object\n    args: Positional arguments tuple\n    kwargs: Keyword arguments dict "
          "(optional)\n    closure_scope: Optional closure scope for captured variables\n\nReturns:\n    The "
          "execution result"),
      py::def<VMClass, compile_sig, &vm_compile_and_run, B::Exclusive>(
          "compile_and_run",
          "compile_and_run($self, ir_node)\n--\n\nCompile IR to bytecode and execute in one step.\n\nArgs:\n    "
          "ir_node: An Op node or list of Op nodes from semantic analysis"),
      py::def<VMClass, simple_sig, &vm_execute_simple, B::Exclusive>(
          "execute_simple",
          "execute_simple($self, bytecode, constants)\n--\n\nExecute simple bytecode for testing.\n\nArgs:\n    "
          "bytecode: List of (opcode, arg) tuples\n    constants: List of constant values"),
      py::def<VMClass, bench_sig, &vm_benchmark_add, B::Exclusive>(
          "benchmark_add", "benchmark_add($self, iterations)\n--\n\nBenchmark: run simple arithmetic loop."),
      {}};
  return defs;
}

void VMClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<VMClass, vm_sig, &make_vm>));
}

}  // namespace ombrel
