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

// The constructor's arguments are ignored: a new VM is a default record, and its settings are
// changed afterwards through the methods below.
Result<VMRecord> make_vm(const Args&) { return VMRecord{}; }

// The thread's four tables, this VM's while the guard lives.
class TablesGuard {
 public:
  // The initializer copies the thread's tables before the body overwrites them, so a run started
  // inside another VM's run can put back what it found.
  explicit TablesGuard(VMState& vm) : saved_(current_tables()) { current_tables() = vm.tables(); }
  // Runs on error returns too, so a method that leaves early still hands the thread its former
  // tables.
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
    // The host gets only a real dict (or a subclass) as globals. A missing attribute or another
    // mapping is no error: the run goes on with null globals, and the clear matters only when the
    // lookup itself failed.
    if (!globals || !PyDict_Check(globals.get())) {
      PyErr_Clear();
      globals = Owned();
    }
  }
  // Loaded on the first run and kept in the VM for later ones. A failed load stores nothing, so
  // the next run tries again.
  if (!vm.operators) {
    auto ops = OperatorTable::load();
    if (!ops) return std::unexpected(VmError::runtime_from_display(std::move(ops.error())));
    vm.operators = std::move(*ops);
  }
  // The host takes a plain pointer to the globals. `globals` is declared earlier and so destroyed
  // later, which keeps the dict alive for as long as the host.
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
  // Convert first, release second: the word must still hold its count while to_py reads it. The
  // release also happens when the conversion gave null.
  PyObject* out = r->to_py();
  release(*r);
  return out;
}

PyObject* vm_set_context(VMRecord& r, PyObject*, const Args& a) {
  // `old` keeps the former context until the return, so any finalizer it triggers runs with the
  // new one already in place. None is stored like any other object; run then finds no `globals` on
  // it and goes without.
  Owned old = std::exchange(r.state->context, Owned::borrow(a[0]));
  return py::none();
}

PyObject* vm_set_trace(VMRecord& r, PyObject*, const Args& a) {
  auto b = a.as<bool>(0);
  if (!b) return nullptr;
  // Reached only after the argument converted, so a failed call leaves the switch as it was.
  r.state->trace_enabled = *b;
  return py::none();
}
// Only the flag changes: counts gathered earlier stay, and get_profile_counts reports them whether
// profiling is on or off.
PyObject* vm_set_profile(VMRecord& r, PyObject*, const Args& a) {
  auto b = a.as<bool>(0);
  if (!b) return nullptr;
  r.state->profile_enabled = *b;
  return py::none();
}

// Both arguments are converted before either is stored, so a bad filename cannot leave the new
// text paired with the old name. A str needs its own test because it would pass as a sequence.
PyObject* vm_set_source(VMRecord& r, PyObject*, const Args& a) {
  // Bytes, or what Python makes bytes of (a buffer, a sequence of ints); not a str.
  if (PyUnicode_Check(a[0]) || !(PyObject_CheckBuffer(a[0]) || PySequence_Check(a[0])))
    return a.wrong_type(0, "bytes-like object or sequence of int"), nullptr;
  // This can still fail on an accepted type: a list holding 300 is a sequence, but 300 does not
  // fit a byte.
  Owned bytes = Owned::steal(PyBytes_FromObject(a[0]));
  if (!bytes) return a.note(0), nullptr;
  auto name = a.as<std::string>(1);
  if (!name) return nullptr;
  // The length is passed explicitly, so a zero byte in the source does not cut the text short and
  // later byte offsets still match.
  r.state->source_text = std::string(PyBytes_AS_STRING(bytes.get()), size_t(PyBytes_GET_SIZE(bytes.get())));
  r.state->source_name = std::move(*name);
  return py::none();
}

PyObject* vm_get_last_error_context(VMRecord& r, PyObject*) {
  // Reading takes the context out of the VM: a second call returns None until another error is
  // recorded, even if building the dict fails below.
  std::optional<LastErrorContext> ctx = std::exchange(r.state->last_error, std::nullopt);
  if (!ctx) return py::none();
  Owned stack = Owned::steal(PyList_New(0));
  if (!stack) return nullptr;
  for (const auto& [name, start] : ctx->call_stack) {
    // `s#` reads a Py_ssize_t from the variable arguments, hence the casts; a plain size_t would
    // not be the type it expects.
    Owned t = Owned::steal(Py_BuildValue("(s#I)", name.data(), Py_ssize_t(name.size()), start));
    if (!t || PyList_Append(stack.get(), t.get()) < 0) return nullptr;
  }
  // `O` takes a reference of its own to the list, so `stack` can drop its one on return.
  return Py_BuildValue("{s:s#,s:s#,s:I,s:O}", "error_type", ctx->error_type.data(), Py_ssize_t(ctx->error_type.size()),
                       "message", ctx->message.data(), Py_ssize_t(ctx->message.size()), "start_byte", ctx->start_byte,
                       "call_stack", stack.get());
}

PyObject* vm_set_memory_limit(VMRecord& r, PyObject*, const Args& a) {
  auto mb = a.as<std::uint64_t>(0);
  if (!mb) return nullptr;
  // Megabytes become bytes: 64 gives 67108864, and 0 stays 0.
  r.state->memory_limit = *mb * 1048576u;
  return py::none();
}

PyObject* vm_enable_jit(VMRecord& r, PyObject*) {
  // The same switch as enable_jit_with_threshold, with the built-in threshold in place of the
  // caller's.
  jit_enable(*r.state, jit::DEFAULT_HOT_THRESHOLD);
  return py::none();
}
PyObject* vm_enable_jit_with_threshold(VMRecord& r, PyObject*, const Args& a) {
  auto t = a.as<std::uint32_t>(0);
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
  // Opcodes are numbered from 1, so the last one equals OPCODE_COUNT and the bound is inclusive;
  // starting at 0 would read a name for no opcode.
  for (int op = 1; op <= bytecode::OPCODE_COUNT; ++op) {
    uint64_t n = r.state->profile_counts[op];
    // Opcodes that never ran are left out, so a fresh VM gives an empty dict.
    if (!n) continue;
    Owned v = Owned::steal(PyLong_FromUnsignedLongLong(n));
    // PyDict_SetItemString wants a zero-terminated key, which the std::string copy provides.
    std::string name(bytecode::OPCODE_INFO[op].name);
    if (!v || PyDict_SetItemString(d.get(), name.c_str(), v.get()) < 0) return nullptr;
  }
  return d.release();
}

PyObject* vm_set_debug_callback(VMRecord& r, PyObject*, const Args& a) {
  // None is stored as an empty reference, meaning no callback, rather than as an object to call.
  // The former callback is dropped on return, after the swap.
  Owned old = std::exchange(r.state->debug_callback, a[0] == Py_None ? Owned() : Owned::borrow(a[0]));
  return py::none();
}

// The three breakpoint methods are registered below with B::None, not the B::Exclusive of the
// other methods that change the VM; they touch nothing but the `breakpoints` object.
PyObject* vm_add_breakpoint(VMRecord& r, PyObject*, const Args& a) {
  auto b = a.as<std::uint32_t>(0);
  if (!b) return nullptr;
  r.state->breakpoints->add(*b);
  return py::none();
}
PyObject* vm_remove_breakpoint(VMRecord& r, PyObject*, const Args& a) {
  auto b = a.as<std::uint32_t>(0);
  if (!b) return nullptr;
  r.state->breakpoints->remove(*b);
  return py::none();
}
PyObject* vm_clear_breakpoints(VMRecord& r, PyObject*) {
  r.state->breakpoints->clear();
  return py::none();
}

// Converts the code, arguments and closure to native form, runs them, copies the exports into the
// context's globals, then converts the result.
PyObject* vm_execute(VMRecord& r, PyObject*, const Args& a) {
  VMState& vm = *r.state;
  // Anything with a code object's fields is read as one; anything else is the caller's mistake.
  if (a[0] == Py_None || !PyObject_HasAttrString(a[0], "bytecode"))
    return a.wrong_type(0, "CodeObject"), nullptr;
  if (!a.opt<py::TupleArg>(1) || !a.opt<py::DictArg>(2)) return nullptr;
  // Must come before the first conversion: constants and arguments may become handles into the
  // thread's current tables, and the run looks them up in this VM's.
  TablesGuard tables(vm);
  auto code = code_object_from_py(a[0]);
  if (!code) return nullptr;
  std::vector<Value> args;
  if (a[1] && a[1] != Py_None) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a[1]); ++i) {
      auto v = Value::from_py(PyTuple_GET_ITEM(a[1], i));
      if (!v) {
        // If the third argument fails, the first two already hold counts that no run will take
        // over, so they are dropped here.
        for (Value x : args) release(x);
        std::move(v.error()).restore();
        return nullptr;
      }
      args.push_back(*v);
    }
  }
  NativeScopeRef closure;
  if (a[3] && a[3] != Py_None) {
    // A closure scope that cannot be converted does not stop the call: the error is cleared and
    // the code runs without a closure.
    if (auto n = py_scope_to_native(a[3])) closure = std::move(*n);
    else PyErr_Clear();
  }
  auto result = run(vm, std::move(*code), args, std::move(closure));
  // Only a successful run publishes its exports; after an error the context's globals are not
  // touched here.
  if (result && vm.context) {
    Owned globals = Owned::steal(PyObject_GetAttrString(vm.context.get(), "globals"));
    if (!globals) {
      PyErr_Clear();
    } else {
      for (const auto& [name, v] : vm.exports) {
        // A canary word stands for no value, so there is nothing to write under that name.
        if (v.is_canary()) continue;
        Owned key = Owned::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
        Owned o = key ? Owned::steal(v.to_py()) : Owned();
        // PyObject_SetItem accepts any mapping, so a context whose globals are no dict still
        // receives the exports. On failure the result is released because finish will not see it;
        // names already written stay.
        if (!o || PyObject_SetItem(globals.get(), key.get(), o.get()) < 0) {
          release(*result);
          return nullptr;
        }
      }
    }
  }
  return finish(std::move(result));
}

// The compiler makes the record that execute reads from a Python object. Unlike execute, this
// method does not itself copy the exports into the context's globals afterwards.
PyObject* vm_compile_and_run(VMRecord& r, PyObject*, const Args& a) {
  UnifiedCompiler compiler;
  auto code = compiler.compile_module(a[0]);
  if (!code) return nullptr;
  VMState& vm = *r.state;
  TablesGuard tables(vm);
  std::vector<Value> none;
  return finish(run(vm, std::move(*code), none, nullptr));
}

PyObject* vm_execute_simple(VMRecord& r, PyObject*, const Args& a) {
  if (!a.as<py::TupleArg>(0) || !a.as<py::TupleArg>(1)) return nullptr;
  VMState& vm = *r.state;
  TablesGuard tables(vm);
  // Declared after the guard and so destroyed before it: if extraction fails halfway, the
  // constants already taken are dropped under this VM's tables. `nlocals` stays 0, so LoadLocal
  // pushes nil and StoreLocal drops its value.
  CodeObject c;
  c.name = "simple";
  if (!extract_bytecode(a[0], c) || !extract_constants(a[1], c)) return nullptr;
  std::vector<Value> none;
  return finish(run(vm, share_code_object(std::move(c)), none, nullptr));
}

PyObject* vm_benchmark_add(VMRecord& r, PyObject*, const Args& a) {
  auto n = a.as<std::int64_t>(0);
  if (!n) return nullptr;
  VMState& vm = *r.state;
  TablesGuard tables(vm);
  using O = bytecode::VmOpcode;
  // Local 0 counts from 0 up to n and local 1 sums the counter: n = 5 returns 0+1+2+3+4 = 10, and
  // n of 0 or less fails the first test and returns 0.
  CodeObject c;
  c.name = "bench_add";
  c.nlocals = 2;
  c.constants = {Value::small_int(0), Value::small_int(0), Value::from_i64(*n), Value::small_int(1)};
  // Jump arguments are instruction indexes: the test starts at 4, a false test leaves for 17,
  // which loads the sum, and 16 jumps back to 4. Adding or removing an instruction means
  // renumbering both.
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
  // Static because Python keeps pointing into the table after this returns; the empty entry at the
  // end is how Python finds where it stops.
  static PyMethodDef defs[] = {
      py::method<VMClass, "set_context(context)", &vm_set_context, B::Exclusive>(
          "Set the execution context."),
      py::method<VMClass, "set_trace(enabled)", &vm_set_trace, B::Exclusive>(
          "Enable/disable execution tracing."),
      py::method<VMClass, "set_profile(enabled)", &vm_set_profile, B::Exclusive>("Enable/disable profiling."),
      py::method<VMClass, "set_source(source, filename)", &vm_set_source, B::Exclusive>(
          "Set source code and filename for error reporting."),
      py::method<VMClass, "get_last_error_context()", &vm_get_last_error_context, B::Exclusive>(
          "Get the last error context (if any).\n\nReturns a dict with keys: error_type, message, "
          "start_byte, call_stack\nor None if no error context is available."),
      py::method<VMClass, "set_memory_limit(mb)", &vm_set_memory_limit, B::Exclusive>(
          "Set memory limit in MB (0 = disabled)."),
      py::method<VMClass, "enable_jit()", &vm_enable_jit, B::Exclusive>("Enable JIT compilation."),
      py::method<VMClass, "enable_jit_with_threshold(threshold)", &vm_enable_jit_with_threshold,
                 B::Exclusive>("Enable JIT compilation with custom threshold."),
      py::method<VMClass, "disable_jit()", &vm_disable_jit, B::Exclusive>("Disable JIT compilation."),
      py::method<VMClass, "is_jit_enabled()", &vm_is_jit_enabled>("Check if JIT is enabled."),
      py::method<VMClass, "get_jit_stats()", &vm_get_jit_stats>("Get JIT statistics."),
      py::method<VMClass, "get_profile_counts()", &vm_get_profile_counts>("Get profile counts."),
      py::method<VMClass, "set_debug_callback(callback)", &vm_set_debug_callback, B::Exclusive>(
          "Set the debug callback (called at breakpoints and step events)."),
      py::method<VMClass, "add_debug_breakpoint(start_byte)", &vm_add_breakpoint, B::None>(
          "Add a debug breakpoint at a source byte offset."),
      py::method<VMClass, "remove_debug_breakpoint(start_byte)", &vm_remove_breakpoint, B::None>(
          "Remove a debug breakpoint at a source byte offset."),
      py::method<VMClass, "clear_debug_breakpoints()", &vm_clear_breakpoints, B::None>(
          "Clear all debug breakpoints."),
      py::method<VMClass, "execute(code, args=None, kwargs=None, closure_scope=None)", &vm_execute,
                 B::Exclusive>(
          "Execute a code object.\n\nArgs:\n    code: A code object\n    args: Positional arguments tuple\n  "
          "  kwargs: Keyword arguments dict (optional)\n    closure_scope: Optional closure scope for "
          "captured variables\n\nReturns:\n    The execution result"),
      py::method<VMClass, "compile_and_run(ir_node)", &vm_compile_and_run, B::Exclusive>(
          "Compile IR to bytecode and execute in one step.\n\nArgs:\n    ir_node: An Op node or list of Op "
          "nodes from semantic analysis"),
      py::method<VMClass, "execute_simple(bytecode, constants)", &vm_execute_simple, B::Exclusive>(
          "Execute simple bytecode for testing.\n\nArgs:\n    bytecode: List of (opcode, arg) tuples\n    "
          "constants: List of constant values"),
      py::method<VMClass, "benchmark_add(iterations)", &vm_benchmark_add, B::Exclusive>(
          "Benchmark: run simple arithmetic loop."),
      {}};
  return defs;
}

void VMClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<VMClass, &make_vm>));
}

}  // namespace ombrel
