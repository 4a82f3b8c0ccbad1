// _ombrel_compilers: test-only access to both compilers over the IR that the
// front end lowers from source, for the differential corpus.
#include <Python.h>

#include <string>

#include "core/src/lower/lower.hpp"
#include "engine/src/binding/py.hpp"
#include "engine/src/vm/compile_step.hpp"
#include "engine/src/vm/frame/classes.hpp"
#include "engine/src/vm/unified_compiler.hpp"
#include "vm/src/compiler/pure_compiler.hpp"

namespace ombrel {
namespace {

py::Result<IR> lowered(PyObject* arg) {
  const char* src = PyUnicode_AsUTF8(arg);
  if (!src) return py::err();
  auto ir = lower_source(src);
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

PyMethodDef methods[] = {
    {"compile_pure", compile_pure, METH_O, nullptr},
    {"compile_unified", compile_unified, METH_O, nullptr},
    {"compile_step", compile_step, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_ombrel_compilers", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace ombrel

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ombrel_compilers() {
  return PyModule_Create(&ombrel::module_def);
}
