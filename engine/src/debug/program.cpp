/*
 * Turns source text into a program ready to run on a VM with breakpoints. prepare_program drives
 * the Python package object step by step and collects the pieces in a PreparedProgram; the parsed
 * code is kept for the executor and also compiled here to learn the breakpoint offsets. install
 * then puts the pause callback and those offsets on the inner VM, which belongs between the
 * preparation and the start of the program thread.
 */
#include "engine/src/debug/program.hpp"

#include "engine/src/binding/convert.hpp"
#include "engine/src/debug/protocol.hpp"

namespace ombrel::debug {

using py::Owned;

namespace {
Owned attr(PyObject* o, const char* name) { return Owned::steal(PyObject_GetAttrString(o, name)); }
}  // namespace

py::Result<PreparedProgram> prepare_program(PyObject* ombrel, const std::string& source, const std::string& filename,
                                            const std::vector<std::uint32_t>& lines, Owned* globals_out) {
  PreparedProgram p;
  // The result is checked only for failure: the parsed program is read back further down from the
  // package object's `code` attribute, so this call has to come first.
  Owned parsed = Owned::steal(PyObject_CallMethod(ombrel, "parse", "s#", source.data(), Py_ssize_t(source.size())));
  if (!parsed) return py::err();
  Owned on = Owned::steal(py::new_str("on"));
  if (PyObject_SetAttrString(ombrel, "vm_mode", on.get()) < 0) return py::err();
  Owned registry = attr(ombrel, "registry");
  if (!registry) return py::err();
  Owned context = attr(ombrel, "context");
  if (!context) return py::err();
  p.globals = attr(context.get(), "globals");
  if (!p.globals) return py::err();
  if (globals_out) *globals_out = p.globals;
  Owned executor_class = Owned::steal(py::import_attr("ombrel.vm.executor", "VMExecutor"));
  if (!executor_class) return py::err();
  p.executor = Owned::steal(PyObject_CallFunctionObjArgs(executor_class.get(), registry.get(), context.get(), nullptr));
  if (!p.executor) return py::err();
  Owned vm_wrapper = attr(p.executor.get(), "vm");
  if (!vm_wrapper) return py::err();
  // `y#` passes the source as bytes and `s#` the filename as str. Breakpoint offsets are byte
  // positions in this same source.
  Owned set = Owned::steal(PyObject_CallMethod(vm_wrapper.get(), "set_source", "y#s#", source.data(),
                                               Py_ssize_t(source.size()), filename.data(),
                                               Py_ssize_t(filename.size())));
  if (!set) return py::err();
  p.vm = attr(vm_wrapper.get(), "_vm");
  if (!p.vm) return py::err();
  Owned compiler_class = Owned::steal(py::import_attr("ombrel._engine", "Compiler"));
  if (!compiler_class) return py::err();
  Owned compiler = Owned::steal(PyObject_CallNoArgs(compiler_class.get()));
  if (!compiler) return py::err();
  p.code = attr(ombrel, "code");
  if (!p.code) return py::err();
  p.compiled = Owned::steal(PyObject_CallMethod(compiler.get(), "compile", "Os", p.code.get(), "<module>"));
  if (!p.compiled) return py::err();
  auto offsets = breakpoint_offsets(source, p.compiled.get(), lines);
  if (!offsets) return py::err();
  p.offsets = std::move(*offsets);
  return p;
}

// Stops at the first call that fails, with the Python error set, and does not undo what was
// already installed on the VM.
bool install(PyObject* vm, PyObject* callback, const std::vector<std::uint32_t>& offsets) {
  Owned set = Owned::steal(PyObject_CallMethod(vm, "set_debug_callback", "O", callback));
  if (!set) return false;
  for (std::uint32_t off : offsets) {
    Owned added = Owned::steal(PyObject_CallMethod(vm, "add_debug_breakpoint", "I", off));
    if (!added) return false;
  }
  return true;
}

// Returns a new reference, or null with the Python error set.
PyObject* new_python_source_map(const std::string& source) {
  Owned cls = Owned::steal(py::import_attr("ombrel._engine", "SourceMap"));
  if (!cls) return nullptr;
  Owned bytes = Owned::steal(PyBytes_FromStringAndSize(source.data(), Py_ssize_t(source.size())));
  if (!bytes) return nullptr;
  return PyObject_CallOneArg(cls.get(), bytes.get());
}

}  // namespace ombrel::debug
