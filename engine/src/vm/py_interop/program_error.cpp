/*
 * Builds the Python exception that carries a program's failure, and reads an exit status back out
 * of one. The two classes it needs, the exception and the tuple type for places, are made once and
 * kept in the shared `t`; raising, place building and the exit query reach them through `types()`,
 * which makes them on first use. Raising fills the attributes of a fresh instance before it
 * becomes the pending error. Pickling goes through `reduce`, which swaps the class for a plain
 * RuntimeError.
 */
#include "engine/src/vm/py_interop/program_error.hpp"

#include <exception>
#include <mutex>

#include "engine/src/binding/py.hpp"
#include "engine/src/vm/py_interop/convert.hpp"

namespace ombrel {

namespace {

using py::Owned;

PyStructSequence_Field PLACE_FIELDS[] = {
    {"file", "the name of the text the place lies in"},
    {"line", "its line, from 1"},
    {"column", "its column, from 1, counting bytes"},
    {"snippet", "the numbered line with a caret under the column"},
    {"label",
     "what the code there was doing when the error passed it (calling a function, running an ND item, importing a "
     "module); empty where the error arose"},
    {nullptr, nullptr}};
// The 4 is the length seen as a tuple: `label`, the fifth field, is left out of indexing,
// unpacking and iteration and is reached by attribute only.
PyStructSequence_Desc PLACE_DESC = {"ombrel._engine.ErrorPlace",
                                    "One place a program's error passed: (file, line, column, snippet), and what the "
                                    "code there was doing as its label.",
                                    PLACE_FIELDS, 4};

PyObject* reduce(PyObject* self, PyObject*);
// The method descriptor keeps a pointer to this record, so it needs static storage.
PyMethodDef REDUCE = {"__reduce__", reduce, METH_NOARGS,
                      "Pickles as a RuntimeError with the same text and attributes (each place a plain tuple): "
                      "another process may not know this class."};

// Strong references that are never released: the classes live as long as the process.
struct Types {
  PyObject* error = nullptr;
  PyTypeObject* place = nullptr;
};

Types t;
std::once_flag once;

// A failed attempt leaves a null pointer behind, and later calls answer false again without
// retrying.
bool make_types() {
  std::call_once(once, [] {
    // Named as its base: it is the RuntimeError the pipeline has always
    // raised, and code that shows an exception by its class name shows the
    // same; the attributes are what it adds.
    t.error = PyErr_NewExceptionWithDoc(
        "ombrel._engine.RuntimeError",
        "A program's failure: str() is the error's display text with its places.\n\n"
        "kind: the name `except` catches it by; message: what follows the kind\n"
        "in a report; exit_code: the status `exit(N)` asked for, else None;\n"
        "places: where it arose and passed, outermost first, each (file, line,\n"
        "column, snippet); is_syntax: the text did not parse or compile.",
        PyExc_RuntimeError, nullptr);
    if (t.error) {
      // The descriptor needs the finished class, so it is added afterwards; a class left without
      // it counts as not made.
      Owned method = Owned::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(t.error), &REDUCE));
      if (!method || PyObject_SetAttrString(t.error, "__reduce__", method.get()) < 0) t.error = nullptr;
    }
    t.place = PyStructSequence_NewType(&PLACE_DESC);
  });
  return t.error && t.place;
}

const Types& types() {
  if (!make_types()) std::terminate();  // no memory for two class objects: nothing sane remains
  return t;
}

// Gives pickle the triple (RuntimeError, (text,), state): loading calls RuntimeError with the
// text, then sets the state's entries as attributes.
PyObject* reduce(PyObject* self, PyObject*) {
  Owned text = Owned::steal(PyObject_Str(self));
  Owned dict = text ? Owned::steal(PyObject_GetAttrString(self, "__dict__")) : Owned();
  // A copy, because `places` is replaced below and the live exception must keep its own list.
  Owned state = dict ? Owned::steal(PyDict_Copy(dict.get())) : Owned();
  if (!state) return nullptr;
  PyObject* places = PyDict_GetItemString(state.get(), "places");  // borrowed
  if (places && PyList_Check(places)) {
    Owned plain = Owned::steal(PyList_New(PyList_GET_SIZE(places)));
    if (!plain) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(places); ++i) {
      // Iterating a place yields its four visible fields, so the plain tuple carries no label.
      Owned item = Owned::steal(PySequence_Tuple(PyList_GET_ITEM(places, i)));
      if (!item) return nullptr;
      PyList_SET_ITEM(plain.get(), i, item.release());
    }
    if (PyDict_SetItemString(state.get(), "places", plain.get()) < 0) return nullptr;
  }
  return Py_BuildValue("(O(O)O)", PyExc_RuntimeError, text.get(), state.get());
}

Owned place_object(const ShownPlace& p) {
  Owned line = Owned::steal(PyLong_FromUnsignedLong(p.line));
  Owned column = Owned::steal(PyLong_FromUnsignedLong(p.column));
  Owned o = line && column ? Owned::steal(PyStructSequence_New(types().place)) : Owned();
  if (!o) return o;
  // The indices follow the order of PLACE_FIELDS. Each call takes over the reference it is given,
  // hence the release() on the numbers.
  PyStructSequence_SetItem(o.get(), 0, py::new_str(p.file));
  PyStructSequence_SetItem(o.get(), 1, line.release());
  PyStructSequence_SetItem(o.get(), 2, column.release());
  PyStructSequence_SetItem(o.get(), 3, py::new_str(p.snippet));
  PyStructSequence_SetItem(o.get(), 4, py::new_str(p.label));
  return o;
}

// A null value counts as failure, so callers can pass a creating call's result unchecked; that
// call's error stays pending.
bool set(PyObject* exc, const char* name, Owned value) {
  return value && PyObject_SetAttrString(exc, name, value.get()) == 0;
}

}  // namespace

// If building the exception fails part way, the error left pending is that of the failed step, not
// the program's.
PyObject* raise_program_error(const ProgramFailure& f) {
  const Types& t = types();
  Owned text = Owned::steal(py::new_str(f.text));
  Owned exc = Owned::steal(PyObject_CallOneArg(t.error, text.get()));
  if (!exc) return nullptr;
  Owned places = Owned::steal(PyList_New(Py_ssize_t(f.places.size())));
  if (!places) return nullptr;
  for (size_t i = 0; i < f.places.size(); ++i) {
    Owned p = place_object(f.places[i]);
    if (!p) return nullptr;
    PyList_SET_ITEM(places.get(), Py_ssize_t(i), p.release());
  }
  // The chain stops at the first failure. An absent exit code becomes None, while a requested
  // status of 0 is stored as the int 0, so the two stay distinct.
  if (!set(exc.get(), "kind", Owned::steal(py::new_str(f.kind))) ||
      !set(exc.get(), "message", Owned::steal(py::new_str(f.message))) ||
      !set(exc.get(), "exit_code",
           f.exit_code ? Owned::steal(PyLong_FromLong(*f.exit_code)) : Owned::borrow(Py_None)) ||
      !set(exc.get(), "places", std::move(places)) ||
      !set(exc.get(), "is_syntax", Owned::borrow(f.is_syntax ? Py_True : Py_False)))
    return nullptr;
  if (f.error) attach_vm_error(exc.get(), *f.error);
  // Takes over the reference, so everything must be attached to `exc` before this.
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

bool make_program_error_classes() { return make_types(); }

// An `exit_code` of 3 gives 3; None, or 2147483648, which is one past the 32-bit range, gives no
// status. A failure that was pickled and loaded again is a plain RuntimeError and does not pass
// the class test.
std::optional<int32_t> program_exit_code(PyObject* exc) {
  if (!PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(types().error))) return std::nullopt;
  Owned code = Owned::steal(PyObject_GetAttrString(exc, "exit_code"));
  if (!code || !PyLong_Check(code.get())) {
    // A missing attribute leaves an AttributeError pending, which must not outlive a mere query.
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  long v = PyLong_AsLongAndOverflow(code.get(), &overflow);
  if (overflow || v < INT32_MIN || v > INT32_MAX) {
    PyErr_Clear();
    return std::nullopt;
  }
  return int32_t(v);
}

}  // namespace ombrel
