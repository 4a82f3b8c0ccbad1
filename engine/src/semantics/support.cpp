/*
 * Gives the executor's operations their shared Python plumbing: interned names, package imports,
 * raising, and text conversion. The raising helpers chain: raise_package_error builds an instance
 * through package_object, which finds the class through module_attr and import_module, and hands
 * it to raise_instance. Failures travel as a pending Python error next to an error result or
 * nullptr, so a caller has to return at once and not go on with that error set.
 */
#include "engine/src/semantics/support.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

namespace ombrel::reg {

// The static is filled on the first call and kept for the process. Names is initialised by
// position, so the strings must stay in the order of its fields: "operator" lands in op, "_set" in
// set_ and "_defining_frame_token" in defining_token.
const Names& names() {
  static const Names n = [] {
    auto s = [](const char* t) { return PyUnicode_InternFromString(t); };
    return Names{s("locals"), s("globals"), s("result"), s("ident"), s("args"), s("kwargs"), s("tail"),
                 s("start_byte"), s("func"), s("value"), s("target"), s("operator"), s("operand"),
                 s("is_filter"), s("pass_context"), s("tco_enabled"), s("_pending_super"), s("items"), s("get"),
                 s("contains"), s("_set"), s("depth"), s("current_frame_token"), s("current_frame_names"),
                 s("push_scope"), s("pop_scope"), s("push_scope_with_capture"), s("_struct_mro"), s("is_pure"),
                 s("__name__"), s("pure_functions"), s("add"), s("params"), s("vm_code"), s("nargs"),
                 s("nd_scheduler"), s("nd_workers"), s("nd_mode"), s("nd_memoize"), s("mode"), s("closure_scope"),
                 s("_defining_frame_token")};
  }();
  return n;
}

std::string_view type_name(PyTypeObject* t) {
  // The last dotted part of tp_name is __name__ for static and heap types alike.
  std::string_view full(t->tp_name);
  // "collections.OrderedDict" is cut to "OrderedDict"; "int" has no dot and stays whole. The view
  // points into tp_name, so nothing is copied.
  auto dot = full.rfind('.');
  if (dot != std::string_view::npos) full.remove_prefix(dot + 1);
  return full;
}

std::unexpected<py::ErrSet> not_instance(PyObject* o, const char* type) {
  return py::detail::downcast_error(o, type);
}

Evaluated type_error(const std::string& msg) { return py::raise(PyExc_TypeError, msg); }
Evaluated value_error(const std::string& msg) { return py::raise(PyExc_ValueError, msg); }

PyObject* import_module(const char* name) {
  // Interned names per module text: the lookup hashes nothing new.
  thread_local std::vector<std::pair<const char*, Owned>> names_cache;
  PyObject* key = nullptr;
  // Compares addresses, not characters, so a caller must pass text that stays unchanged at its
  // address, such as a literal. The same word at a second address just gets its own entry for the
  // same interned str.
  for (auto& [text, obj] : names_cache)
    if (text == name) key = obj.get();
  if (!key) {
    key = PyUnicode_InternFromString(name);
    if (!key) return nullptr;
    // The cache takes over the reference; key stays usable below as a borrowed pointer.
    names_cache.emplace_back(name, Owned::steal(key));
  }
  // A module that is not loaded gives nullptr without an error, which is why the error state is
  // tested separately.
  PyObject* m = PyImport_GetModule(key);
  if (PyErr_Occurred()) return m;
  // None in sys.modules blocks the import: the import system's ImportError
  // says so, where None itself would fail later as a missing attribute.
  if (m && m != Py_None) return m;
  Py_XDECREF(m);
  return PyImport_Import(key);
}

PyObject* module_attr(const char* module, const char* name) {
  Owned m = Owned::steal(import_module(module));
  return m ? PyObject_GetAttrString(m.get(), name) : nullptr;
}

Evaluated package_object(const char* module, const char* cls, PyObject* args) {
  Owned c = Owned::steal(module_attr(module, cls));
  if (!c) return py::err();
  return steal(PyObject_Call(c.get(), args, nullptr));
}

Evaluated raise_package_error(const char* module, const char* cls, const std::string& message) {
  Owned text = Owned::steal(py::new_str(message));
  Owned args = Owned::steal(PyTuple_Pack(1, text.get()));
  if (!args) return py::err();
  auto e = package_object(module, cls, args.get());
  if (!e) return py::err();
  return raise_instance(e->get());
}

Evaluated raise_instance(PyObject* e) {
  if (!PyExceptionInstance_Check(e)) return type_error("exceptions must derive from BaseException");
  // PyErr_SetRaisedException steals a reference and e is only borrowed, hence the extra one.
  PyErr_SetRaisedException(Py_NewRef(e));
  return py::err();
}

Result<std::vector<std::string>> str_items(PyObject* iterable) {
  Owned it = Owned::steal(PyObject_GetIter(iterable));
  if (!it) return py::err();
  std::vector<std::string> out;
  while (Owned x = Owned::steal(PyIter_Next(it.get()))) {
    auto s = py::to_string(x.get());
    if (!s) return py::err();
    out.push_back(std::move(*s));
  }
  // PyIter_Next returns nullptr both at the end and on failure; only the pending error tells them
  // apart. On failure the strings gathered so far are dropped.
  if (PyErr_Occurred()) return py::err();
  return out;
}

Result<std::string_view> utf8(PyObject* s) {
  Py_ssize_t n = 0;
  // The bytes are cached inside the str object, so the view is valid only while s lives.
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) return py::err();
  return std::string_view(p, static_cast<std::size_t>(n));
}

void use_vm_zero_division_text() {
  if (!PyErr_Occurred()) return;
  Raised raised;
  // Exactly ZeroDivisionError: decimal's own subclasses keep their texts.
  if (Py_TYPE(raised.exc.get()) == reinterpret_cast<PyTypeObject*>(PyExc_ZeroDivisionError)) {
    Owned text = Owned::steal(PyObject_Str(raised.exc.get()));
    const char* t = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // A failure while reading the text must not replace the division error that is still to be
    // raised.
    if (!t) PyErr_Clear();
    std::string_view said = t ? t : "";
    const char* vm = said == "integer modulo by zero" ? "integer division or modulo by zero"
                     : said == "float division by zero" || said == "complex division by zero" ? "division by zero"
                                                                                               : nullptr;
    if (vm) {
      // Raises a fresh exception: "integer modulo by zero" becomes "integer division or modulo by
      // zero". The old one is released with raised.
      PyErr_SetString(PyExc_ZeroDivisionError, vm);
      return;
    }
  }
  // Taking the exception into raised cleared the error state, so an unchanged one has to be put
  // back.
  raised.again();
}

}  // namespace ombrel::reg
