// The type objects of the binding layer's classes (class.hpp): built from a
// catalogue entry and a class's tables, the errors of a class that cannot be
// built or an object that is not of it, the named subclasses of program
// values, and the faults of a missing type or a thread-bound object used on
// another thread.
#include <fmt/format.h>
#include <string>
#include <utility>

#include "engine/src/binding/class.hpp"

namespace ombrel::py::detail {
namespace {

// Replaces the current error by a RuntimeError whose cause it becomes.
void wrap_current(const std::string& msg) {
  PyObject* cause = PyErr_GetRaisedException();
  PyErr_SetString(PyExc_RuntimeError, msg.c_str());
  if (!cause) return;
  PyObject* exc = PyErr_GetRaisedException();
  PyException_SetCause(exc, cause);  // steals cause
  PyErr_SetRaisedException(exc);
}

const char* module_prefix(ModulePath m) {
  switch (m) {
    case ModulePath::Engine: return "ombrel._engine";
    case ModulePath::EngineCfg: return "ombrel._engine.cfg";
    case ModulePath::None: break;
  }
  return "builtins";
}

}  // namespace

void wrap_type_error(std::string_view class_name) {
  wrap_current(fmt::format("An error occurred while initializing class {}", class_name));
}
void wrap_attr_error(std::string_view class_name, std::string_view attr) {
  wrap_current(fmt::format("An error occurred while initializing `{}.{}`", class_name, attr));
}
void wrap_dict_error(std::string_view class_name) {
  wrap_current(fmt::format("An error occurred while initializing `{}.__dict__`", class_name));
}

void type_object_fault(std::string_view class_name) {
  fault(fmt::format("failed to create type object for `{}`", class_name));
}

std::unexpected<ErrSet> downcast_error(PyObject* o, std::string_view class_name) {
  // Call sites name the builtin types by the C API's names; the user reads
  // Python's.
  static constexpr std::pair<std::string_view, std::string_view> python_names[] = {
      {"PyBool", "bool"},   {"PyBytes", "bytes"}, {"PyDict", "dict"},     {"PyList", "list"},
      {"PyModule", "module"}, {"PyString", "str"}, {"PyTuple", "tuple"},
  };
  for (auto [c_name, python_name] : python_names)
    if (class_name == c_name) class_name = python_name;
  std::string msg = o == Py_None ? fmt::format("'None' is not an instance of '{}'", class_name)
                                 : fmt::format("'{}' object is not an instance of '{}'", type_name(o), class_name);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return err();
}

void thread_fault(std::string_view type_path) {
  fault(fmt::format("{} is unsendable, but sent to another thread", type_path));
}

void dropped_on_other_thread(PyObject* self, std::string_view type_path) {
  PyObject* pending = PyErr_GetRaisedException();
  std::string msg = fmt::format("{} is unsendable, but is being dropped on another thread", type_path);
  PyErr_SetString(PyExc_RuntimeError, msg.c_str());
  // The object is mid-release: the hook must not be handed it.
  PyErr_FormatUnraisable("Exception ignored while releasing %s object", Py_TYPE(self)->tp_name);
  PyErr_SetRaisedException(pending);
}

PyTypeObject* named_subclass(PyTypeObject* base, std::string_view name) {
  bool gc = base->tp_flags & Py_TPFLAGS_HAVE_GC;
  // The base's release, not Python's generic one for subclasses: it gives
  // back the instance's reference to its class itself. A collected class
  // names its traversal too; Python checks that before it would inherit
  // the base's.
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(base->tp_dealloc)},
                         {gc ? Py_tp_traverse : 0, reinterpret_cast<void*>(base->tp_traverse)},
                         {gc ? Py_tp_clear : 0, reinterpret_cast<void*>(base->tp_clear)},
                         {0, nullptr}};
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | (gc ? Py_TPFLAGS_HAVE_GC : 0);
  // Named below: a spec name is split at its last dot, while the name may
  // hold dots of its own ("Shape.Circle").
  PyType_Spec spec{"builtins.subclass", 0, 0, flags, slots};
  // Python refuses to derive from a final class; the base is final to
  // Python code, not to its own module, so it opens for this one call
  // (which runs no Python code that could derive from it meanwhile).
  bool final = !(base->tp_flags & Py_TPFLAGS_BASETYPE);
  base->tp_flags |= Py_TPFLAGS_BASETYPE;
  auto* made = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, reinterpret_cast<PyObject*>(base)));
  if (final) base->tp_flags &= ~Py_TPFLAGS_BASETYPE;
  if (!made) return nullptr;
  Owned type = Owned::steal(reinterpret_cast<PyObject*>(made));
  Owned text = Owned::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
  // Setting __name__ points tp_name, which Python's messages print, at it.
  if (!text || PyObject_SetAttrString(type.get(), "__name__", text.get()) < 0 ||
      PyObject_SetAttrString(type.get(), "__qualname__", text.get()) < 0)
    return nullptr;
  // Fixed from here on, as the base is: a class attribute would shadow
  // what the instances answer.
  made->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(made);
  return reinterpret_cast<PyTypeObject*>(type.release());
}

PyTypeObject* build_type(const ClassInfo& info, Py_ssize_t basicsize, Py_ssize_t dict_offset, destructor dealloc,
                         PyMethodDef* methods, PyGetSetDef* getset, std::vector<PyType_Slot> slots,
                         PyTypeObject* base) {
  // Joined by hand: every class of the module passes here at import, where
  // the formatting library's calls cost more than the joins.
  std::string qualified = module_prefix(info.module);
  qualified.append(".").append(info.name);
  std::string doc;
  if (!info.text_signature.empty())
    doc.append(info.text_signature).append("\n--\n\n").append(info.doc);
  else
    doc = info.doc;

  bool has_new = false, has_vectorcall = false;
  for (const PyType_Slot& s : slots) {
    has_new |= s.slot == Py_tp_new;
    // Python calls the instances through the pointer at this offset when the flag says so.
    if (s.slot == Py_tp_members)
      for (auto* m = static_cast<const PyMemberDef*>(s.pfunc); m->name; ++m)
        has_vectorcall |= std::string_view(m->name) == "__vectorcalloffset__";
  }
  if (!doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (methods) slots.push_back({Py_tp_methods, methods});

  // Instance dicts: the offset member plus a __dict__ property beside the class's own.
  // Python keeps pointing at the property table, so it lives as long as the type: for the process.
  PyMemberDef members[] = {{"__dictoffset__", Py_T_PYSSIZET, dict_offset, Py_READONLY, nullptr}, {}};
  if (dict_offset) {
    auto* all_getset = new std::vector<PyGetSetDef>;
    for (PyGetSetDef* g = getset; g && g->name; ++g) all_getset->push_back(*g);
    all_getset->push_back({"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr});
    all_getset->push_back({});
    getset = all_getset->data();
    slots.push_back({Py_tp_members, members});
  }
  if (getset) slots.push_back({Py_tp_getset, getset});
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (info.flags & SUBCLASSABLE) flags |= Py_TPFLAGS_BASETYPE;
  if (info.flags & GC_TRACKED) flags |= Py_TPFLAGS_HAVE_GC;
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (has_vectorcall) flags |= Py_TPFLAGS_HAVE_VECTORCALL;

  PyType_Spec spec{qualified.c_str(), static_cast<int>(basicsize), 0, flags, slots.data()};
  PyObject* bases = base ? reinterpret_cast<PyObject*>(base) : nullptr;
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, bases));
}

}  // namespace ombrel::py::detail
