#pragma once
// The Python classes of the virtual machine: `CodeObject` over a shared code
// record, `VM` over one VM state, `VMFunction` (a code object with the
// closure it captured) and `ClosureScope` (a dict of captured names with a
// parent scope), plus the conversions between them and the native records.
#include <utility>
#include <Python.h>

#include <memory>
#include <string>

#include "engine/src/binding/class.hpp"
#include "engine/src/semantics/broadcast.hpp"
#include "engine/src/vm/code/code_object.hpp"
#include "engine/src/vm/state/state.hpp"

namespace ombrel {

struct CodeObjectRecord {
  CodeRef code;
};
struct CodeObjectClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::CodeObject);
  using Record = CodeObjectRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using CodeObjectType = py::Class<CodeObjectClass>;

// A new Python CodeObject over `code`.
py::Result<PyObject*> code_object_to_py(CodeRef code);
// The record of a Python CodeObject; null (no error set) for anything else.
CodeRef code_of(PyObject* object);

struct VMFunctionRecord {
  std::string name;
  py::Owned code;            // the Python CodeObject
  NativeScopeRef closure;    // may be empty
  py::Owned closure_scope;   // the object given to the constructor, may be empty
  py::Owned context;         // may be empty
  // The record of `code`, shared while the function lives, so that the code
  // object's settings stay as the function was made with them.
  CodeRef record;
  // The function word this object was made from or last converted to,
  // without a count: while that word still names this function (its
  // generation guards a reused slot), the object converts back to it, so a
  // function that went through a list, a callback or a module is still the
  // same function.
  mutable uint64_t word = 0;
  vectorcallfunc vectorcall = vectorcall_entry();  // how Python calls it
  static vectorcallfunc vectorcall_entry();
  // Its globals may be left held only by the functions stored in them.
  ~VMFunctionRecord();
};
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

// What calling a VMFunction without its Python call needs.
struct VmCallee {
  CodeRef code;
  NativeScopeRef closure;  // may be empty
  py::Owned context;       // may be empty
};
// The callee of a VMFunction object; none for anything else.
std::optional<VmCallee> vm_callee_of(PyObject* function);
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
class RepeatedFunctionCalls {
 public:
  explicit RepeatedFunctionCalls(PyObject* callable);
  ~RepeatedFunctionCalls();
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
  ElementCall element_call() { return {&call_element, this, &map_items}; }

 private:
  static PyObject* call_element(void* self, PyObject* item);
  static Py_ssize_t map_items(void* self, PyObject* seq, Py_ssize_t from, PyObject* out);

  PyObject* callable_;  // borrowed: the broadcast holds it
  RepeatedFunctionCalls* outer_;
  std::unique_ptr<Kept> kept_;
};

struct ClosureScopeRecord {
  py::Owned captured;  // the dict itself, not a copy
  py::Owned parent;    // may be empty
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

struct VMRecord {
  std::unique_ptr<VMState> state = std::make_unique<VMState>();
};
struct VMClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::VM);
  using Record = VMRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};
using VMType = py::Class<VMClass>;

}  // namespace ombrel
