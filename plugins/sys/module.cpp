// The Python face of the sys module: a multi-phase extension module whose
// execution takes a fresh snapshot of the process for every module object.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "plugins/sys/snapshot.hpp"

namespace ombrel::sys {
namespace {

constexpr const char* EXIT_SOURCE = "lambda code=0: (_ for _ in ()).throw(SystemExit(code))";

// Texts of the snapshot are valid UTF-8 already.
PyObject* text(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())); }

PyObject* make_argv(const SysSnapshot& snap) {
  PyObject* list = PyList_New(Py_ssize_t(snap.argv.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < snap.argv.size(); ++i) {
    PyObject* item = text(snap.argv[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, Py_ssize_t(i), item);
  }
  return list;
}

PyObject* make_environ(const SysSnapshot& snap) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& [name, value] : snap.environ) {
    PyObject* k = text(name);
    PyObject* v = k ? text(value) : nullptr;
    // A repeated name keeps its place and takes the later value.
    int rc = v ? PyDict_SetItem(dict, k, v) : -1;
    Py_XDECREF(k);
    Py_XDECREF(v);
    if (rc < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// A wrong call of the function names it as the program wrote it, not as
// the lambda it was made from.
bool name_exit(PyObject* fn) {
  PyObject* code = PyObject_GetAttrString(fn, "__code__");
  PyObject* kwargs = code ? Py_BuildValue("{s:s,s:s}", "co_name", "exit", "co_qualname", "sys.exit") : nullptr;
  PyObject* replace = kwargs ? PyObject_GetAttrString(code, "replace") : nullptr;
  PyObject* args = replace ? PyTuple_New(0) : nullptr;
  PyObject* renamed = args ? PyObject_Call(replace, args, kwargs) : nullptr;
  PyObject* name = renamed ? PyUnicode_FromString("exit") : nullptr;
  PyObject* qualname = name ? PyUnicode_FromString("sys.exit") : nullptr;
  bool ok = qualname && PyObject_SetAttrString(fn, "__code__", renamed) == 0 &&
            PyObject_SetAttrString(fn, "__name__", name) == 0 && PyObject_SetAttrString(fn, "__qualname__", qualname) == 0;
  Py_XDECREF(qualname);
  Py_XDECREF(name);
  Py_XDECREF(renamed);
  Py_XDECREF(args);
  Py_XDECREF(replace);
  Py_XDECREF(kwargs);
  Py_XDECREF(code);
  return ok;
}

PyObject* make_exit() {
  PyObject* code = Py_CompileString(EXIT_SOURCE, "<string>", Py_eval_input);
  if (!code) return nullptr;
  PyObject* globals = PyDict_New();
  PyObject* builtins = globals ? PyImport_ImportModule("builtins") : nullptr;
  PyObject* fn = nullptr;
  if (builtins && PyDict_SetItemString(globals, "__builtins__", builtins) == 0)
    fn = PyEval_EvalCode(code, globals, globals);
  Py_XDECREF(builtins);
  Py_XDECREF(globals);
  Py_DECREF(code);
  if (fn && !name_exit(fn)) Py_CLEAR(fn);
  return fn;
}

// Adds the attribute, taking over `value`; false when it or its making failed.
bool add(PyObject* module, const char* name, PyObject* value) {
  if (!value) return false;
  int rc = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return rc == 0;
}

int ombrel_sys_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "expected a module, got '%s'", Py_TYPE(module)->tp_name);
    return -1;
  }
  SysSnapshot snap = take_snapshot();
  bool ok = add(module, "PROTOCOL", PyUnicode_FromString(PROTOCOL)) &&
            add(module, "argv", make_argv(snap)) &&
            add(module, "environ", make_environ(snap)) &&
            add(module, "executable", text(snap.executable)) &&
            add(module, "version", PyUnicode_FromString(VERSION)) &&
            add(module, "platform", PyUnicode_FromString(PLATFORM)) &&
            add(module, "cpu_count", PyLong_FromLongLong(snap.cpu_count)) &&
            add(module, "exit", make_exit());
  return ok ? 0 : -1;
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(ombrel_sys_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef DEFINITION = {
    PyModuleDef_HEAD_INIT, "ombrel_sys", "", 0, nullptr, SLOTS, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace ombrel::sys

PyMODINIT_FUNC PyInit_ombrel_sys() { return PyModuleDef_Init(&ombrel::sys::DEFINITION); }
