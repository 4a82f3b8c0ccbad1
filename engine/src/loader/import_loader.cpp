#include "engine/src/loader/import_loader.hpp"

namespace ombrel {

namespace {

constexpr const char* CAPSULE = "ombrel.ImportLoader";

void drop_loader(PyObject* capsule) { delete static_cast<ImportLoader*>(PyCapsule_GetPointer(capsule, CAPSULE)); }

PyObject* import_call(PyObject*, PyObject* const*, Py_ssize_t) {
  PyErr_SetString(PyExc_RuntimeError, "import is not available yet");
  return nullptr;
}

// The interpreter's own extension suffix (EXT_SUFFIX). The import system's
// first suffix is that one and is at hand without importing anything;
// sysconfig (several milliseconds of imports at the first host) is asked only
// when that list is empty.
py::Owned interpreter_ext_suffix() {
  if (py::Owned imp = py::Owned::steal(PyImport_ImportModule("_imp"))) {
    py::Owned list = py::Owned::steal(PyObject_CallMethod(imp.get(), "extension_suffixes", nullptr));
    if (list && PyList_Check(list.get()) && PyList_GET_SIZE(list.get()) > 0)
      return py::Owned::borrow(PyList_GET_ITEM(list.get(), 0));
  }
  PyErr_Clear();
  py::Owned sysconfig = py::Owned::steal(PyImport_ImportModule("sysconfig"));
  return sysconfig ? py::Owned::steal(PyObject_CallMethod(sysconfig.get(), "get_config_var", "s", "EXT_SUFFIX"))
                   : py::Owned();
}

}  // namespace

PyObject* ImportLoader::create(GlobalsRef globals, PyObject* context, PyObject* omb_loader) {
  auto loader = std::make_unique<ImportLoader>();
  loader->globals = globals;
  loader->context = py::Owned::borrow(context);
  loader->omb_loader = py::Owned::borrow(omb_loader);
  py::Owned suffix = interpreter_ext_suffix();
  if (!suffix) return nullptr;
  if (PyUnicode_Check(suffix.get())) loader->ext_suffix = PyUnicode_AsUTF8(suffix.get());
  py::Owned capsule = py::Owned::steal(PyCapsule_New(loader.get(), CAPSULE, &drop_loader));
  if (!capsule) return nullptr;
  loader.release();
  static PyMethodDef def = {"import", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&import_call)),
                            METH_FASTCALL, nullptr};
  return PyCFunction_New(&def, capsule.get());
}

}  // namespace ombrel
