// _ombrel_treewalk: test-only access to the standalone host's broadcast.
#include <Python.h>

#include <memory>

#include "engine/src/binding/py.hpp"
#include "engine/src/vm/code/globals.hpp"
#include "engine/src/vm/code/host.hpp"
#include "engine/src/vm/host/hosts.hpp"
#include "tests/pymod/engine_ports.hpp"

namespace ombrel {
namespace {

// broadcast(target, op, operand, is_filter, outer) -> result; a VmError is
// raised as RuntimeError "Kind: text" (TypeError for a TypeError). With
// `outer` true, another run's globals are current during the call and must
// be current again afterwards.
PyObject* standalone_broadcast(PyObject*, PyObject* args) {
  PyObject *target, *op, *operand;
  int is_filter = 0, outer = 0;
  if (!PyArg_ParseTuple(args, "OOOpp", &target, &op, &operand, &is_filter, &outer)) return nullptr;
  GlobalsRef before = outer ? std::make_shared<Globals>() : GlobalsRef();
  set_current_globals(before);
  auto host = make_standalone_host(std::make_shared<Globals>());
  if (!host) {
    PyErr_SetString(PyExc_RuntimeError, host.error().fmt().c_str());
    return nullptr;
  }
  auto r = (*host)->broadcast(target, op, operand, is_filter);
  bool restored = current_globals() == before;
  set_current_globals(nullptr);
  if (!restored) {
    PyErr_SetString(PyExc_AssertionError, "current globals not restored");
    return nullptr;
  }
  if (!r) {
    bool type = r.error().kind == VmError::Kind::TypeError;
    bool interrupted = r.error().kind == VmError::Kind::Interrupted;
    PyErr_SetString(interrupted ? PyExc_KeyboardInterrupt : type ? PyExc_TypeError : PyExc_RuntimeError,
                    r.error().fmt().c_str());
    return nullptr;
  }
  return r->release();
}

PyMethodDef methods[] = {
    {"standalone_broadcast", standalone_broadcast, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_ombrel_treewalk", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace ombrel

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ombrel_treewalk() {
  ombrel::testing::register_vm_ports();
  return PyModule_Create(&ombrel::module_def);
}
