#include <Python.h>

static PyModuleDef_Slot engine_slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static PyModuleDef engine_def = {
    PyModuleDef_HEAD_INIT, "_engine", "Python module definition.", 0, nullptr, engine_slots,
    nullptr, nullptr, nullptr};

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__engine() {
  return PyModuleDef_Init(&engine_def);
}
