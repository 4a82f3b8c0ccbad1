// The try statement: handlers matched by exception ancestry, else and finally.
#include <fmt/format.h>
#include <algorithm>

#include "core/src/support/stack.hpp"
#include "engine/src/treewalk/function.hpp"
#include "engine/src/ir/op.hpp"
#include "engine/src/vm/objects/methods.hpp"
#include "engine/src/vm/objects/trait_objects.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/ir/ref.hpp"
#include "engine/src/semantics/patterns.hpp"
#include "engine/src/treewalk/registry.hpp"
#include "engine/src/treewalk/statement_support.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/treewalk/context.hpp"
#include "vm/src/value/exception_kind.hpp"


namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

// --- try --------------------------------------------------------------------------------------

namespace {

// What a handler's name receives: the exception's text, except for a name
// the program never bound, where it is the name alone, as the VM gives it.
Owned handler_text(PyObject* e) {
  if (type_name(e) == "OmbrelNameError") {
    // The lookup can fail or give something other than a str; either way the code goes on to the
    // plain text below, unless discard() returns false, which makes the result empty.
    Owned name = Owned::steal(PyObject_GetAttrString(e, "name"));
    if (name && PyUnicode_Check(name.get())) return name;
    if (!discard()) return Owned();
  }
  return Owned::steal(PyObject_Str(e));
}

// The names an exception's handlers compare against; empty when it has none.
Result<std::vector<std::string>> exception_names(PyObject* e) {
  // For a raised struct, raise_struct in types.cpp stores this list: the struct's own name first,
  // then its ancestors, ending with Exception unless that name came earlier.
  Owned mro = Owned::steal(PyObject_GetAttr(e, names().struct_mro));
  // A str is refused because it is itself a sequence and would be split into single characters.
  if (mro && !PyUnicode_Check(mro.get())) {
    Owned seq = Owned::steal(PySequence_List(mro.get()));
    if (seq) {
      std::vector<std::string> out;
      // One entry that is not readable text rejects the whole list, and the names are built from
      // the class hierarchy below instead.
      bool ok = true;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()) && ok; ++i) {
        PyObject* s = PyList_GET_ITEM(seq.get(), i);
        auto t = PyUnicode_Check(s) ? utf8(s) : Result<std::string_view>(py::err());
        if (t)
          out.emplace_back(*t);
        else
          ok = false;
      }
      if (ok) return out;
    }
  }
  if (!discard()) return py::err();
  // A Python error answers to the names of its class hierarchy up to
  // Exception (OverflowError to ArithmeticError, StopIteration, ...); the
  // package's own errors answer to the language's name for them.
  std::vector<std::string> out;
  std::string_view own = type_name(e);
  if (own == "OmbrelRuntimeError" || own == "OmbrelPatternError" || own == "OmbrelArityError")
    out.emplace_back("RuntimeError");
  else if (own == "OmbrelTypeError")
    out.emplace_back("TypeError");
  else if (own == "OmbrelNameError")
    out.emplace_back("NameError");
  PyObject* classes = Py_TYPE(e)->tp_mro;
  bool reaches_exception = false;
  for (Py_ssize_t i = 0; classes && i < PyTuple_GET_SIZE(classes); ++i) {
    auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(classes, i));
    std::string_view name = cls->tp_name;
    // Only the part after the last dot counts, so a tp_name of "a.b.C" is compared as "C".
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
    if (reinterpret_cast<PyObject*>(cls) == PyExc_Exception) {
      reaches_exception = true;
      break;
    }
  }
  // BaseException's other children (SystemExit, KeyboardInterrupt) pass every handler.
  if (!reaches_exception) out.clear();
  return out;
}

}  // namespace

// Runs the body, then at most one handler, then the finally block. An error that must outlive the
// finally block waits in pending, which wins over result at the end. Each handler is a tuple of
// types, name and body.
Evaluated RegistryRecord::op_try(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 3) return py::raise(PyExc_IndexError, "tuple index out of range");
  PyObject* body = PyTuple_GET_ITEM(a, 0);
  PyObject* handlers = PyTuple_GET_ITEM(a, 1);
  PyObject* finally = PyTuple_GET_ITEM(a, 2);
  Owned result = Owned::borrow(Py_None);
  Owned pending;  // a signal or an exception, raised again after the finally block

  auto v = exec(body);
  if (v) {
    result = std::move(*v);
  } else {
    Raised raised;
    Owned e = raised.exc;
    // A signal skips the handlers altogether, yet still waits for the finally block.
    if (is_signal(e.get())) {
      pending = e;
    } else {
      auto mro = exception_names(e.get());
      if (!mro) return py::err();
      if (mro->empty()) {
        pending = e;
      } else {
        Owned it = Owned::steal(PyObject_GetIter(handlers));
        if (!it) return py::err();
        bool caught = false;
        while (Owned h = Owned::steal(PyIter_Next(it.get()))) {
          if (!PyTuple_Check(h.get())) return not_instance(h.get(), "tuple");
          if (PyTuple_GET_SIZE(h.get()) < 3) return py::raise(PyExc_IndexError, "tuple index out of range");
          auto types = collect(PyTuple_GET_ITEM(h.get(), 0));
          if (!types) return py::err();
          // A handler that lists no str type keeps this true and catches whatever reaches it. The
          // first str resets it to false, and later ones can only turn it on: types (ValueError,
          // KeyError) against names (KeyError, LookupError, Exception) go false at the first and
          // true at the second.
          bool match = true;
          bool any_name = false;
          for (auto& t : *types) {
            if (!PyUnicode_Check(t.get())) continue;
            if (!any_name) match = false;
            any_name = true;
            auto text = utf8(t.get());
            if (!text) return py::err();
            for (auto& m : *mro)
              if (m == *text) match = true;
          }
          if (!match) continue;
          caught = true;
          error_byte_ = -1;
          // The caught exception is the active one only while its handler runs. Each way out from
          // here must swap saved back, or an enclosing handler would be left with the wrong active
          // exception.
          Owned saved = swap_active_exception(e);
          Evaluated handled = none_value();
          PyObject* name = PyTuple_GET_ITEM(h.get(), 1);
          if (name != Py_None) {
            if (!PyUnicode_Check(name)) {
              swap_active_exception(saved);
              return not_instance(name, "str");
            }
            Owned text = handler_text(e.get());
            // The locals are asked for only once the text exists, so a failure in handler_text is
            // what gets reported.
            Owned locals = text ? ctx_locals() : Owned();
            if (!locals || !scope_store(locals.get(), name, text.get(), Store::Own)) {
              swap_active_exception(saved);
              return py::err();
            }
          }
          handled = exec(PyTuple_GET_ITEM(h.get(), 2));
          // Held rather than returned, so that the finally block runs before the handler's own
          // error goes on.
          Raised handler_error;  // empty on success
          swap_active_exception(saved);
          if (handled)
            result = std::move(*handled);
          else
            pending = handler_error.exc;
          // Handlers are tried in order and the first match ends the search, so the types of later
          // ones are never evaluated.
          break;
        }
        // PyIter_Next gives null both at the end and on failure; only the error indicator tells
        // them apart.
        if (PyErr_Occurred()) return py::err();
        if (!caught) pending = e;
      }
    }
  }
  if (finally != Py_None) {
    auto f = exec(finally);
    // A finally block that fails or signals replaces both result and pending; when it succeeds,
    // its own value is dropped.
    if (!f) return f;
  }
  if (pending) return raise_instance(pending.get());
  return result;
}

}  // namespace ombrel
