// The extension module's entry: a multi-phase definition whose execution
// step adds every class, function and attribute in the fixed order.
#include <Python.h>

#include "engine/src/binding/fault.hpp"
#include "engine/src/loader/plugin_objects.hpp"
#include "engine/src/module/registration.hpp"
#include "engine/src/nd/nd_handles.hpp"
#include "engine/src/vm/classes/classes.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/py_interop/program_error.hpp"
#include "vm/src/value/big_int.hpp"

namespace {

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyModule'", Py_TYPE(module)->tp_name);
    return -1;
  }
  // Before any big integer is made: GMP's allocation failures must not end
  // the process.
  ombrel::install_big_int_allocator();
  // The classes a failure is reported through are made now, while memory is
  // plentiful: the first failure may be for want of it.
  if (!ombrel::py::make_fault_type() || !ombrel::make_program_error_classes() ||
      !ombrel::make_error_places_class()) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return -1;
  }
  try {
    // The VM reaches its Python classes, ND and plugin objects, all above
    // it, through ports they fill now.
    ombrel::register_vm_classes();
    ombrel::register_nd();
    ombrel::register_plugin_objects();
    for (const auto& r : ombrel::module::registration_order())
      if (r.add && r.add(module) < 0) return -1;
  } catch (const ombrel::py::Fault& f) {
    ombrel::py::set_fault_error(f);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot engine_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef engine_def = {
    PyModuleDef_HEAD_INIT, "_engine", "Python module definition.", 0, nullptr, engine_slots, nullptr, nullptr,
    nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__engine() {
  return PyModuleDef_Init(&engine_def);
}
