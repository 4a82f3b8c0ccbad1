#include "engine/src/loader/import_loader.hpp"

namespace ombrel {

namespace {

constexpr const char* CAPSULE = "ombrel.ImportLoader";

void drop_loader(PyObject* capsule) { delete static_cast<ImportLoader*>(PyCapsule_GetPointer(capsule, CAPSULE)); }

PyObject* import_call(PyObject*, PyObject* const*, Py_ssize_t) {
  PyErr_SetString(PyExc_RuntimeError, "import is not available yet");
  return nullptr;
}

}  // namespace

PyObject* ImportLoader::create(GlobalsRef globals, PyObject* context, PyObject* omb_loader) {
  auto loader = std::make_unique<ImportLoader>();
  loader->globals = std::move(globals);
  loader->context = py::Owned::borrow(context);
  loader->omb_loader = py::Owned::borrow(omb_loader);
  py::Owned sysconfig = py::Owned::steal(PyImport_ImportModule("sysconfig"));
  py::Owned suffix =
      sysconfig ? py::Owned::steal(PyObject_CallMethod(sysconfig.get(), "get_config_var", "s", "EXT_SUFFIX")) : py::Owned();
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
