#pragma once
// The Python classes of the virtual machine: `CodeObject` over a shared code
// record, `VM` over one VM state, `VMFunction` (a code object with the
// closure it captured) and `ClosureScope` (a dict of captured names with a
// parent scope), plus the conversions between them and the native records.
// Their records, and the port through which the rest of the VM reaches
// them, are in engine/src/vm/state/py_classes.hpp.
#include <Python.h>

#include <memory>
#include <string>

#include "engine/src/binding/class.hpp"
#include "engine/src/semantics/broadcast.hpp"
#include "engine/src/vm/code/code_object.hpp"
#include "engine/src/vm/state/py_classes.hpp"
#include "engine/src/vm/state/state.hpp"

namespace ombrel {

struct CodeObjectClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::CodeObject);
  using Record = CodeObjectRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using CodeObjectType = py::Class<CodeObjectClass>;

struct VMFunctionClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::VMFunction);
  using Record = VMFunctionRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using VMFunctionType = py::Class<VMFunctionClass>;

// The record of a VMFunction for a function the VM made.
VMFunctionRecord function_record_from_code(PyObject* code_object, NativeScopeRef closure, py::Owned context);

// Sets the Python error a VMFunction call that failed with `e` raises: an
// exit request and an interrupt as SystemExit and KeyboardInterrupt.
void raise_function_call_error(const VmError& e);

// While a standalone broadcast calls one VMFunction element by element, the
// calls keep what each would build again before its run: the code, the
// host over the run's globals and the state, renewed after every call so
// that each element still runs on a fresh one. The host is built again when
// the globals or the operator table change; nested calls of the same
// function, and calls of anything else, take the usual path. What was kept
// goes when the broadcast ends.
class RepeatedFunctionCalls final : public RepeatedCalls {
 public:
  explicit RepeatedFunctionCalls(PyObject* callable);
  ~RepeatedFunctionCalls() override;
  RepeatedFunctionCalls(const RepeatedFunctionCalls&) = delete;
  RepeatedFunctionCalls& operator=(const RepeatedFunctionCalls&) = delete;

  struct Kept;
  // The innermost on this thread, when it serves `callable`.
  static RepeatedFunctionCalls* serving(PyObject* callable);
  Kept& kept();
  // Calls the function on one element of the broadcast as a Python call of
  // it would, without that call: what each call would check again (the
  // parameters, the thread's tables and globals) is checked at the first.
  // Numbers in a row of a list or tuple run one after another on the kept
  // state without leaving its loop, each element on the state renewed.
  ElementCall element_call() override { return {&call_element, this, &map_items, &iterate_items}; }

 private:
  static PyObject* call_element(void* self, PyObject* item);
  static Py_ssize_t map_items(void* self, PyObject* seq, Py_ssize_t from, PyObject* out);
  static Py_ssize_t iterate_items(void* self, PyObject* iterator, PyObject* out, bool filter);

  PyObject* callable_;  // borrowed: the broadcast holds it
  RepeatedFunctionCalls* outer_;
  std::unique_ptr<Kept> kept_;
};

struct ClosureScopeClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::ClosureScope);
  using Record = ClosureScopeRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using ClosureScopeType = py::Class<ClosureScopeClass>;

// TypeError "Expected ClosureScope for py_scope_to_native" for another object.
py::Result<NativeScopeRef> py_scope_to_native(PyObject* object);
py::Result<PyObject*> native_scope_to_py(const NativeScope& scope);

struct VMClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::VM);
  using Record = VMRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using VMType = py::Class<VMClass>;

// Lends the VM the classes through its port (`vm_classes`); called when the
// module loads, before any of its code runs.
void register_vm_classes();
// Lends the function table's cycle collector its view of the objects that
// hold functions (`HeldObjects`); register_vm_classes calls it.
void register_held_objects();

}  // namespace ombrel
