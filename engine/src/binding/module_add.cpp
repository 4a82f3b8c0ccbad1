// The one way a name reaches a module (class.hpp): listed in the module's
// `__all__`, then set as its attribute.
#include "engine/src/binding/class.hpp"

namespace ombrel::py {

// Returns 0, or -1 with the Python error set. Nothing checks for duplicates, so adding one name
// twice lists it twice in `__all__`, and a name whose final attribute set fails stays listed.
int add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  Owned all = Owned::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing `__all__` leads to a new list; any other lookup error goes back to the
    // caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Owned::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    fault("could not append __name__ to __all__");
  }
  return PyObject_SetAttr(module, name, value);
}

int add_function(PyObject* module, PyMethodDef* def) {
  Owned modname = Owned::steal(PyModule_GetNameObject(module));
  if (!modname) return -1;
  // `modname` becomes the function's `__module__`. CPython keeps the pointer to `def` rather than
  // a copy, so the definition must outlive the function.
  Owned fn = Owned::steal(PyCFunction_NewEx(def, module, modname.get()));
  if (!fn) return -1;
  Owned name = Owned::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return -1;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "a function's __name__ must be a str");
    return -1;
  }
  return add_to_module(module, name.get(), fn.get());
}

}  // namespace ombrel::py
