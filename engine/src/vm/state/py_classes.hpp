#pragma once
// The records of the VM's Python classes (`CodeObject`, `VMFunction`,
// `ClosureScope`, `VM`), and `VmClasses`: what the folders below
// engine/src/vm/classes see of those classes. The classes themselves (their
// type objects, methods and calls) live in that folder, above the code that
// runs them; it registers them here when the module loads
// (`register_vm_classes`), and the VM reaches them only through this port.
//
// Conventions of every operation:
// - Called with the interpreter lock held. A failure is a Python error set
//   (`py::Result`); the caller maps it.
// - `PyObject*` arguments are borrowed; a returned object is a new
//   reference owned by the caller.
// - A VMFunction's record is made whole with the object and never lent out
//   to be changed: it is read here without a borrow.
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/binding/class.hpp"
#include "engine/src/binding/fault.hpp"
#include "engine/src/semantics/broadcast.hpp"
#include "engine/src/vm/code/code_object.hpp"
#include "engine/src/vm/code/function_table.hpp"
#include "engine/src/vm/state/state.hpp"

namespace ombrel {

struct CodeObjectRecord {
  CodeRef code;
};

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
  vectorcallfunc vectorcall = nullptr;  // how Python calls it (set by the class)
  // Its globals may be left held only by the functions stored in them.
  ~VMFunctionRecord() {
    if (!closure) return;
    FunctionTable& table = FunctionTable::process();
    table.note_released(*closure);
    table.scope_let_go(*closure, 2);
  }
};

// What calling a VMFunction without its Python call needs.
struct VmCallee {
  CodeRef code;
  NativeScopeRef closure;  // may be empty
  py::Owned context;       // may be empty
};

struct ClosureScopeRecord {
  py::Owned captured;  // the dict itself, not a copy
  py::Owned parent;    // may be empty
};

struct VMRecord {
  std::unique_ptr<VMState> state = std::make_unique<VMState>();
};

// The element calls a standalone broadcast makes of one VMFunction, kept
// while the broadcast runs (`RepeatedFunctionCalls`); what was kept goes
// with this object.
class RepeatedCalls {
 public:
  virtual ~RepeatedCalls() = default;
  virtual ElementCall element_call() = 0;
};

class VmClasses {
 public:
  // The classes the VM recognises inline (calls, conversions).
  py::ClassView<CodeObjectRecord> code_objects;
  py::ClassView<VMFunctionRecord> functions;

  // A new CodeObject over `code`.
  virtual py::Result<PyObject*> new_code_object(CodeRef code) = 0;
  // A new VMFunction of `code_object` (a CodeObject) over `closure` (may be
  // empty) and `context` (may be empty).
  virtual py::Result<PyObject*> new_function(PyObject* code_object, NativeScopeRef closure, py::Owned context) = 0;
  // The repeated calls of `function`, a VMFunction, for the broadcast about
  // to call it element by element.
  virtual std::unique_ptr<RepeatedCalls> repeat_calls(PyObject* function) = 0;

 protected:
  ~VmClasses() = default;
};

namespace detail {
inline VmClasses* registered_vm_classes = nullptr;
}

// The classes registered by engine/src/vm/classes; using them before that
// is a fault.
inline VmClasses& vm_classes() {
  if (!detail::registered_vm_classes) [[unlikely]]
    py::fault("the VM's Python classes are not registered");
  return *detail::registered_vm_classes;
}
inline void set_vm_classes(VmClasses& classes) { detail::registered_vm_classes = &classes; }

// Whether `object` is a VMFunction.
inline bool is_vm_function(PyObject* object) { return vm_classes().functions.check(object); }
// The record of a VMFunction; null for anything else.
inline const VMFunctionRecord* vm_function_record(PyObject* object) {
  const auto& v = vm_classes().functions;
  return v.check(object) ? &v.record(object) : nullptr;
}
// The record of a Python CodeObject; null (no error set) for anything else.
inline CodeRef code_of(PyObject* object) {
  const auto& v = vm_classes().code_objects;
  return v.check(object) ? v.record(object).code : nullptr;
}
// The function codes `code` holds among its constants (not theirs in turn).
inline std::vector<CodeRef> nested_codes(const CodeObject& code) {
  std::vector<CodeRef> out;
  for (Value v : code.constants) {
    if (!v.is(ValueTag::Object)) continue;
    py::Owned object = py::Owned::steal(v.to_py());
    if (!object) {
      PyErr_Clear();
      continue;
    }
    if (CodeRef inner = code_of(object.get())) out.push_back(std::move(inner));
  }
  return out;
}
inline py::Result<PyObject*> code_object_to_py(CodeRef code) {
  return vm_classes().new_code_object(std::move(code));
}
// The callee of a VMFunction object whose code is a CodeObject; none for
// anything else.
inline std::optional<VmCallee> vm_callee_of(PyObject* function) {
  const VMFunctionRecord* f = vm_function_record(function);
  if (!f) return std::nullopt;
  CodeRef code = code_of(f->code.get());
  if (!code) return std::nullopt;
  return VmCallee{std::move(code), f->closure, f->context};
}

}  // namespace ombrel
