// _ombrel_compilers: test-only access to both compilers over the IR that the
// front end lowers from source, for the differential corpus.
#include <Python.h>

#include <chrono>
#include <string>

#include "core/src/ir/ir_json.hpp"
#include "core/src/lower/lower.hpp"
#include "engine/src/binding/py.hpp"
#include "engine/src/vm/compile/compile_step.hpp"
#include "engine/src/vm/classes/classes.hpp"
#include "engine/src/vm/code/fusing.hpp"
#include "engine/src/vm/compile/unified_compiler.hpp"
#include "vm/src/bytecode/stack_effect.hpp"
#include "vm/src/compiler/pure_compiler.hpp"
#include "vm/src/compiler/pure_view.hpp"
#include "tests/pymod/engine_ports.hpp"

namespace ombrel {
namespace {

// A source text, or an IR tree in its JSON form when the text starts with "{".
py::Result<IR> lowered(PyObject* arg) {
  const char* src = PyUnicode_AsUTF8(arg);
  if (!src) return py::err();
  auto ir = src[0] == '{' ? decode_ir_json(src) : lower_source(src);
  if (!ir) return py::raise(PyExc_SyntaxError, ir.error());
  return std::move(*ir);
}

PyObject* to_py(py::Result<CodeRef> code) {
  if (!code) return nullptr;
  auto o = code_object_to_py(std::move(*code));
  return o ? *o : nullptr;
}

// The pure compiler alone; its errors as "Kind: message" in a RuntimeError.
PyObject* compile_pure(PyObject*, PyObject* arg) {
  auto ir = lowered(arg);
  if (!ir) return nullptr;
  auto pure = PureCompiler::compile(*ir);
  if (!pure) {
    PyErr_SetString(PyExc_RuntimeError, pure.error().display().c_str());
    return nullptr;
  }
  return to_py(code_object_from_pure(pure->code, pure->nested_code));
}

PyObject* compile_unified(PyObject*, PyObject* arg) {
  auto ir = lowered(arg);
  if (!ir) return nullptr;
  UnifiedCompiler compiler;
  return to_py(compiler.compile_module(*ir));
}

PyObject* compile_step(PyObject*, PyObject* arg) {
  auto ir = lowered(arg);
  if (!ir) return nullptr;
  UnifiedCompiler compiler;
  return to_py(compile_ir_to_code(compiler, *ir));
}

// Lowers `src` once, then times each compiler over the IR `repeat` times:
// {"nodes": IR node count, "pure": seconds per compile, "unified": ...}.
PyObject* time_compilers(PyObject*, PyObject* args) {
  PyObject* src;
  int repeat;
  if (!PyArg_ParseTuple(args, "Ui", &src, &repeat)) return nullptr;
  auto ir = lowered(src);
  if (!ir) return nullptr;
  long nodes = 0;
  PureView::visit_children(*ir, [&](const IR&) { ++nodes; });
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  for (int i = 0; i < repeat; ++i) {
    auto r = PureCompiler::compile(*ir);
    if (!r) {
      PyErr_SetString(PyExc_RuntimeError, r.error().display().c_str());
      return nullptr;
    }
  }
  auto t1 = clock::now();
  UnifiedCompiler unified;
  for (int i = 0; i < repeat; ++i)
    if (!unified.compile_module(*ir)) return nullptr;
  auto t2 = clock::now();
  auto secs = [&](auto a, auto b) { return std::chrono::duration<double>(b - a).count() / repeat; };
  return Py_BuildValue("{s:l,s:d,s:d}", "nodes", nodes, "pure", secs(t0, t1), "unified", secs(t1, t2));
}

// The table's effect of one instruction: (pops, pushes, taken_pops,
// taken_pushes, blocks, handlers, falls_through, pops_descriptor_defaults,
// flow) with flow 0 next, 1 jump, 2 branch, 3 range exit, 4 range back, 5 stop.
PyObject* stack_effect(PyObject*, PyObject* args) {
  unsigned op, arg;
  if (!PyArg_ParseTuple(args, "II", &op, &arg)) return nullptr;
  auto code = bytecode::opcode_from_number(op);
  if (!code) return PyErr_Format(PyExc_ValueError, "no opcode %u", op);
  auto fx = bytecode::stack_effect({*code, arg});
  return Py_BuildValue("(iiiiiiOOi)", fx.pops, fx.pushes, fx.taken_pops, fx.taken_pushes, int(fx.blocks),
                       int(fx.handlers), fx.falls_through ? Py_True : Py_False,
                       fx.pops_descriptor_defaults ? Py_True : Py_False, int(bytecode::info(*code).flow));
}

// The executable copy of a CodeObject: (listing, stack check), the check
// empty when every fused form stands on its row's written sequence.
PyObject* executable(PyObject*, PyObject* arg) {
  CodeRef code = code_of(arg);
  if (!code) return PyErr_Format(PyExc_TypeError, "expected a CodeObject");
  std::string listing = executable_listing(*code), check = check_executable(*code);
  return Py_BuildValue("(s#s#)", listing.data(), Py_ssize_t(listing.size()), check.data(), Py_ssize_t(check.size()));
}

// The written instructions' table: (number, name) rows, 1..OPCODE_COUNT.
PyObject* opcode_table(PyObject*, PyObject*) {
  PyObject* rows = PyList_New(0);
  if (!rows) return nullptr;
  for (int n = 1; n <= bytecode::OPCODE_COUNT; ++n) {
    const std::string_view name = bytecode::OPCODE_INFO[n].name;
    PyObject* t = Py_BuildValue("(is#)", n, name.data(), Py_ssize_t(name.size()));
    if (!t || PyList_Append(rows, t) < 0) {
      Py_XDECREF(t);
      Py_DECREF(rows);
      return nullptr;
    }
    Py_DECREF(t);
  }
  return rows;
}

// The fused forms' table: (name, first number, width, written, net) rows.
PyObject* fused_table(PyObject*, PyObject*) {
  PyObject* rows = PyList_New(0);
  if (!rows) return nullptr;
  for (const auto& row : bytecode::FUSED_INFO) {
    const std::string written = bytecode::written_text(row.written);
    PyObject* t = Py_BuildValue("(s#iis#i)", row.name.data(), Py_ssize_t(row.name.size()), int(row.number),
                                row.width, written.data(), Py_ssize_t(written.size()), row.net);
    if (!t || PyList_Append(rows, t) < 0) {
      Py_XDECREF(t);
      Py_DECREF(rows);
      return nullptr;
    }
    Py_DECREF(t);
  }
  return rows;
}

PyMethodDef methods[] = {
    {"executable", executable, METH_O, nullptr},
    {"fused_table", fused_table, METH_NOARGS, nullptr},
    {"opcode_table", opcode_table, METH_NOARGS, nullptr},
    {"stack_effect", stack_effect, METH_VARARGS, nullptr},
    {"time_compilers", time_compilers, METH_VARARGS, nullptr},
    {"compile_pure", compile_pure, METH_O, nullptr},
    {"compile_unified", compile_unified, METH_O, nullptr},
    {"compile_step", compile_step, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_ombrel_compilers", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace ombrel

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ombrel_compilers() {
  ombrel::testing::register_vm_ports();
  return PyModule_Create(&ombrel::module_def);
}
