/*
 * Carries errors, code objects and match patterns between Python and the VM. A pending Python
 * exception is taken and turned into a VmError, and a VmError is raised as the matching Python
 * class or, lacking one, as a RuntimeError with a record attached from which the same error can be
 * rebuilt. Source places travel in that record as a token, a number looked up in a locked table of
 * recent errors that the whole process shares. Code objects are read attribute by attribute into a
 * CodeObject, and patterns become small tagged dicts and are read back from them.
 * `make_error_places_class` has to run first, since errors are attached and found again only once
 * it has made the attribute name.
 */
#include "engine/src/vm/py_interop/convert.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <deque>
#include <mutex>

#include <unistd.h>
#include <optional>

#include <fmt/format.h>

#include "engine/src/binding/convert.hpp"
#include "engine/src/vm/py_interop/program_error.hpp"
#include "engine/src/vm/state/py_classes.hpp"

namespace ombrel {

namespace {

using Kind = VmError::Kind;

// A `__str__` that raises, or text that has no UTF-8 form, gives the fixed text; the second error
// is cleared so that it does not stay pending in place of the one being described.
std::string str_or_failure(PyObject* exc) {
  py::Owned s = py::Owned::steal(PyObject_Str(exc));
  const char* t = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  if (!t) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return t;
}

// The class name without its module, falling back to "RuntimeError" when `__qualname__` cannot be
// read as a str.
std::string qualified_name(PyObject* exc) {
  py::Owned q = py::Owned::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__"));
  const char* t = q && PyUnicode_Check(q.get()) ? PyUnicode_AsUTF8(q.get()) : nullptr;
  if (!t) {
    PyErr_Clear();
    return "RuntimeError";
  }
  return t;
}

// Python calls the type of None "NoneType"; messages here say "None".
std::string type_name_of(PyObject* o) { return o == Py_None ? "None" : Py_TYPE(o)->tp_name; }

}  // namespace

// Takes the pending exception, leaving none set, and joins its class and text: ValueError("bad")
// gives "ValueError: bad".
std::string python_error_text() {
  py::Owned exc = py::Owned::steal(PyErr_GetRaisedException());
  if (!exc) return "RuntimeError: <exception str() failed>";
  return qualified_name(exc.get()) + ": " + str_or_failure(exc.get());
}

// Apart from the two cases below, the kind is RuntimeError whatever the Python class was, and the
// class survives only in the text: ValueError("bad") becomes a RuntimeError reading "ValueError:
// bad".
VmError runtime_error_from_pyerr() {
  // An exit request or a Ctrl-C is no failure of the step that saw it: it
  // ends the run as itself, whatever the step would have made of an error.
  PyObject* pending = PyErr_Occurred();
  if (pending && (PyErr_GivenExceptionMatches(pending, PyExc_SystemExit) ||
                  PyErr_GivenExceptionMatches(pending, PyExc_KeyboardInterrupt)))
    return vm_error_from_pyerr();
  return VmError::with_message(Kind::RuntimeError, python_error_text());
}

namespace {

// The attribute through which an error of a VM run, raised in Python as a
// RuntimeError, finds its way back when a VM function called from Python (a
// broadcast or ND callback) fails inside an outer run: the outer run sees the
// original error again, not a RuntimeError wrapping its text.
// Made as the module loads (see make_error_places_class): the first error
// that travels this way may be that memory ran out.
constexpr const char* VM_ERROR_ATTR = "_vm_error";
// Null until `make_error_places_class` has run. Both users test for that: without the name,
// nothing is attached and nothing is found.
PyObject* vm_error_attr = nullptr;

// The places of the errors raised lately, by token: an exception crosses
// Python, and may be pickled to another process and back, so it carries a
// number (with the process's id) rather than the places themselves. An
// exception still waiting to be turned back is recent, and older ones are
// forgotten: at worst an error shows fewer places.
struct RecentPlaces {
  // Guards `next` and `recent`.
  std::mutex lock;
  unsigned long long next = 1;
  // Oldest first, with rising numbers, since numbers are given and entries appended under one hold
  // of the lock.
  std::deque<std::pair<unsigned long long, ErrorPlaces>> recent;
};
RecentPlaces& recent_places() {
  static RecentPlaces* table = new RecentPlaces();  // outlives every thread
  return *table;
}
// With 256 entries held, storing number 257 drops number 1.
constexpr size_t RECENT_PLACES = 256;

// Searches from the newest entry, as the error asked about is usually recent. The result shares
// ownership of the places, so it stays valid when the entry is later dropped; a forgotten number
// gives none.
ErrorPlaces recent_places_of(unsigned long long id) {
  RecentPlaces& t = recent_places();
  std::lock_guard hold(t.lock);
  for (auto it = t.recent.rbegin(); it != t.recent.rend(); ++it)
    if (it->first == id) return it->second;
  return {};
}

// The token object. Pickled (an ND item's error going back from a pool
// process), it becomes a plain tuple that brings the places along, each
// (the name of its text, start byte, callee, item): the text itself stays
// behind, and the process that takes the error back finds it by that name.
struct TokenObject {
  PyObject_HEAD
  unsigned long pid;
  // The key into `RecentPlaces::recent`, meaningful only in the process named by `pid`.
  unsigned long long id;
};

// Returns the pair pickle expects, a callable and its arguments: unpickling calls tuple((pid, id,
// portable)), which yields a plain three-item tuple without needing this class in the other
// process. Places already forgotten give an empty `portable`.
PyObject* token_reduce(PyObject* self, PyObject*) {
  auto* t = reinterpret_cast<TokenObject*>(self);
  ErrorPlaces places = recent_places_of(t->id);
  py::Owned portable = py::Owned::steal(PyTuple_New(places ? Py_ssize_t(places->size()) : 0));
  if (!portable) return nullptr;
  for (size_t i = 0; places && i < places->size(); ++i) {
    const ErrorPlace& p = (*places)[i];
    py::Owned name = p.source ? py::Owned::steal(py::new_str(p.source->name)) : py::Owned::borrow(Py_None);
    // The tuple item takes its own reference to `name`, so the local one can go each turn.
    PyObject* item = Py_BuildValue("(OIs#s#)", name.get(), p.start_byte, p.callee.data(), Py_ssize_t(p.callee.size()),
                                   p.item.data(), Py_ssize_t(p.item.size()));
    if (!item) return nullptr;
    // Hands `item` over to the tuple. A return halfway leaves later cells null, which a tuple
    // being freed accepts.
    PyTuple_SET_ITEM(portable.get(), Py_ssize_t(i), item);
  }
  return Py_BuildValue("(O((kKO)))", reinterpret_cast<PyObject*>(&PyTuple_Type), t->pid, t->id, portable.get());
}

PyMethodDef TOKEN_METHODS[] = {{"__reduce__", token_reduce, METH_NOARGS, nullptr}, {}};
PyType_Slot TOKEN_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("Where an error raised in Python from a run arose: its places, kept by the engine.")},
    {Py_tp_methods, TOKEN_METHODS},
    {0, nullptr}};
// Python code cannot call the class to make a token. Tokens come from `places_token`, which fills
// in both fields before handing one out.
PyType_Spec TOKEN_SPEC = {"ombrel._engine.ErrorPlacesToken", sizeof(TokenObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, TOKEN_SLOTS};

PyObject* token_class = nullptr;
std::once_flag token_class_made;

// The class is made at most once, even with several threads arriving together. A failed attempt
// counts as that one time, so later calls report false as well.
bool make_token_type() {
  std::call_once(token_class_made, [] { token_class = PyType_FromSpec(&TOKEN_SPEC); });
  return token_class != nullptr;
}

PyTypeObject* token_type() {
  if (!make_token_type()) std::terminate();  // no memory for one class object: nothing sane remains
  return reinterpret_cast<PyTypeObject*>(token_class);
}

// Files the places under a new number and returns the token that carries it. The lock covers just
// the table work, and Python is called after it is given up.
py::Owned places_token(const ErrorPlaces& places) {
  RecentPlaces& t = recent_places();
  unsigned long long id;
  {
    std::lock_guard hold(t.lock);
    id = t.next++;
    t.recent.emplace_back(id, places);
    if (t.recent.size() > RECENT_PLACES) t.recent.pop_front();
  }
  py::Owned token = py::Owned::steal(PyType_GenericAlloc(token_type(), 0));
  if (!token) {
    // Without a token the error merely loses its places, so the failure is cleared and None, which
    // reads back as no places, takes its stead.
    PyErr_Clear();
    return py::Owned::borrow(Py_None);
  }
  auto* o = reinterpret_cast<TokenObject*>(token.get());
  o->pid = (unsigned long)getpid();
  o->id = id;
  return token;
}

// Places brought from another process: each names its text, which this
// process has under that name only where it compiled the same code (see
// `find_texts_here`); none for a place of no text.
ErrorPlaces portable_places(PyObject* portable) {
  // All or nothing: one malformed item gives no places at all, with the Python error cleared.
  if (!PyTuple_Check(portable)) return {};
  auto places = std::make_shared<std::vector<ErrorPlace>>();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(portable); ++i) {
    PyObject* name = nullptr;
    unsigned int start = 0;
    const char* callee = nullptr;
    const char* item = nullptr;
    if (!PyArg_ParseTuple(PyTuple_GET_ITEM(portable, i), "OIss", &name, &start, &callee, &item) ||
        (name != Py_None && !PyUnicode_Check(name))) {
      PyErr_Clear();
      return {};
    }
    SourceRef source;
    // Only the name is filled in; the text is left empty.
    if (name != Py_None) source = std::make_shared<const SourceText>(SourceText{{}, PyUnicode_AsUTF8(name)});
    places->push_back({std::move(source), start, callee, item});
  }
  return places;
}

// Accepts a live token, the tuple a token turns into when pickled, or anything else, such as the
// None of an error without places, which gives none.
ErrorPlaces places_of_token(PyObject* token) {
  if (Py_IS_TYPE(token, token_type())) return recent_places_of(reinterpret_cast<TokenObject*>(token)->id);
  unsigned long pid = 0;
  unsigned long long id = 0;
  PyObject* portable = nullptr;
  if (!PyTuple_Check(token) || !PyArg_ParseTuple(token, "kKO", &pid, &id, &portable)) {
    PyErr_Clear();
    return {};
  }
  // A tuple that has come back to the process that made it can use its number again, and so gets
  // the original places with their texts. In another process the same number could belong to a
  // different error, so the places brought along are used.
  if (pid == (unsigned long)getpid()) return recent_places_of(id);
  return portable_places(portable);
}

// The error attached by `attach_vm_error`, when `exc` carries one.
std::optional<VmError> attached_vm_error(PyObject* exc) {
  PyObject* found = nullptr;
  if (!vm_error_attr) return std::nullopt;
  // A result of 0 means no such attribute and sets no error; a negative one means the lookup
  // itself raised, which is cleared, as the exception is then read by its class.
  if (int r = PyObject_GetOptionalAttr(exc, vm_error_attr, &found); r <= 0) {
    if (r < 0) PyErr_Clear();
    return std::nullopt;
  }
  // `type_name`, `message`, `mro` and `places` all point into this tuple, so it has to live until
  // they have been copied or read.
  py::Owned record = py::Owned::steal(found);
  int kind = 0;
  const char* type_name = nullptr;
  const char* message = nullptr;
  PyObject* mro = nullptr;
  PyObject* places = Py_None;
  // The attribute is ordinary Python data, so its shape is checked, and the number must lie in the
  // range of catchable kinds before it is cast to Kind. The places are optional and stay None when
  // left out.
  if (!record ||
      !PyArg_ParseTuple(record.get(), "issO!|O", &kind, &type_name, &message, &PyTuple_Type, &mro, &places) ||
      kind < int(Kind::NameError) || kind > int(Kind::UserException)) {
    PyErr_Clear();
    return std::nullopt;
  }
  ErrorPlaces where = places_of_token(places);
  // Kinds with a variant of their own need only the message; a user exception also needs its type
  // name and ancestors to be matched by `except`.
  if (Kind(kind) != Kind::UserException) {
    VmError e = VmError::with_message(Kind(kind), message);
    e.places = std::move(where);
    return e;
  }
  ExceptionInfo info{type_name, message, {}};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    // An ancestor that is not readable text voids the whole record, and the caller falls back to
    // the exception's Python class.
    const char* name = PyUnicode_Check(PyTuple_GET_ITEM(mro, i)) ? PyUnicode_AsUTF8(PyTuple_GET_ITEM(mro, i)) : nullptr;
    if (!name) {
      PyErr_Clear();
      return std::nullopt;
    }
    info.mro.emplace_back(name);
  }
  VmError e = VmError::user(std::move(info));
  e.places = std::move(where);
  return e;
}

// A Python exception class without a variant of its own keeps its kind as a
// user exception whose mro lists the class's ancestors up to Exception, so
// `except` clauses match it by any of them (LookupError, ArithmeticError).
std::optional<VmError> python_class_error(PyObject* exc, const std::string& message) {
  // Exceptions outside Exception's family and a plain RuntimeError give none, and `vm_error_of`
  // then makes a RuntimeError of them. A subclass of RuntimeError does get its own user exception.
  if (!PyErr_GivenExceptionMatches(exc, PyExc_Exception) || Py_IS_TYPE(exc, (PyTypeObject*)PyExc_RuntimeError))
    return std::nullopt;
  PyObject* mro = Py_TYPE(exc)->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return std::nullopt;
  ExceptionInfo info{Py_TYPE(exc)->tp_name, message, {}};
  // A C-defined class can have its module in `tp_name`: "pkg.mod.Err" is kept as "Err", the name a
  // program would write.
  if (const char* dot = std::strrchr(Py_TYPE(exc)->tp_name, '.')) info.type_name = dot + 1;
  // The mro starts with the class itself, and the walk ends at the first entry not derived from
  // Exception. LookupError gives LookupError, Exception; BaseException and object are left out.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (!PyType_IsSubtype(cls, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) break;
    const char* dot = std::strrchr(cls->tp_name, '.');
    info.mro.emplace_back(dot ? dot + 1 : cls->tp_name);
  }
  return VmError::user(std::move(info));
}

}  // namespace

// Prepares both things that attaching an error needs, the attribute name and the token class.
// Calling it again makes nothing new; false means one of them could not be made.
bool make_error_places_class() {
  if (!vm_error_attr) vm_error_attr = PyUnicode_InternFromString(VM_ERROR_ATTR);  // kept for the process
  return vm_error_attr && make_token_type();
}

namespace {
// Relies on the order of the Kind values: the kinds from NameError to UserException must stay
// contiguous, and `attached_vm_error` tests a stored number against the same two bounds.
bool catchable(const VmError& e) { return e.kind >= Kind::NameError && e.kind <= Kind::UserException; }

}  // namespace

// Stores (kind, type name, message, mro, places) on `exc`, replacing an earlier record. It is a
// best effort: on failure the exception simply goes without the record. As a failure clears the
// error indicator, call it with nothing pending; the callers here take the exception off the
// indicator first.
void attach_vm_error(PyObject* exc, const VmError& e) {
  if (!catchable(e)) return;
  const ExceptionInfo& info = *e.exception;
  py::Owned mro = py::Owned::steal(PyTuple_New(Py_ssize_t(info.mro.size())));
  for (size_t i = 0; mro && i < info.mro.size(); ++i) {
    PyObject* name = PyUnicode_FromStringAndSize(info.mro[i].data(), Py_ssize_t(info.mro[i].size()));
    if (!name) {
      // Dropping the half-filled tuple marks the failure, and the record below then stays empty.
      mro = py::Owned();
      break;
    }
    PyTuple_SET_ITEM(mro.get(), Py_ssize_t(i), name);
  }
  std::string_view message = e.kind == Kind::UserException ? std::string_view(info.message) : e.text();
  py::Owned places = e.places ? places_token(e.places) : py::Owned::borrow(Py_None);
  py::Owned record = mro ? py::Owned::steal(Py_BuildValue("(is#s#OO)", int(e.kind), info.type_name.data(),
                                                          Py_ssize_t(info.type_name.size()), message.data(),
                                                          Py_ssize_t(message.size()), mro.get(), places.get()))
                         : py::Owned();
  // Whichever step failed, its error is cleared here.
  if (!record || !vm_error_attr || PyObject_SetAttr(exc, vm_error_attr, record.get()) < 0) PyErr_Clear();
}

// Adds `label` to the places of the pending exception and puts the same exception object back. The
// changed places are filed under a new number, since attaching makes a new token. An exception
// with no attached error, or with no places, is raised again unchanged; with nothing pending
// nothing happens.
void label_raised_places(std::string label) {
  py::Owned exc = py::Owned::steal(PyErr_GetRaisedException());
  if (!exc) return;
  if (auto e = attached_vm_error(exc.get()); e && e->places && !e->places->empty()) {
    e->places = with_item(e->places, std::move(label));
    attach_vm_error(exc.get(), *e);
  }
  PyErr_SetRaisedException(exc.release());
}

// The error is raised first and then taken back so that there is an exception object to set the
// attribute on, and afterwards it is made pending again.
void raise_vm_error_as_runtime(const VmError& e) {
  std::string text = e.fmt();
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  py::Owned exc = py::Owned::steal(PyErr_GetRaisedException());
  attach_vm_error(exc.get(), e);
  PyErr_SetRaisedException(exc.release());
}

namespace {

// Prefers Python's `sys.stderr`, which a program may have replaced, and falls back to the C stream
// when that is missing, None or fails to write. No error is left pending on either path.
void report_exit_message(PyObject* message) {
  PyErr_Clear();
  PyObject* out = PySys_GetObject("stderr");  // borrowed
  if (out && out != Py_None && PyFile_WriteObject(message, out, Py_PRINT_RAW) == 0 &&
      PyFile_WriteString("\n", out) == 0) {
    // Flushing is only attempted: the message has been written, so a failure here is dropped.
    py::Owned flushed = py::Owned::steal(PyObject_CallMethod(out, "flush", nullptr));
    PyErr_Clear();
    return;
  }
  PyErr_Clear();
  py::Owned text = py::Owned::steal(PyObject_Str(message));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  std::fprintf(stderr, "%s\n", utf8 ? utf8 : "<exit message str() failed>");
  PyErr_Clear();
}

}  // namespace

namespace {
VmError vm_error_of(PyObject* e);
}  // namespace

namespace {

// The variant of an exception whose class is exactly one of Python's own
// that have one; none for any other class, a subclass included.
std::optional<Kind> exact_builtin_kind(PyObject* e) {
  // The table holds addresses of Python's class variables, because those are compile-time
  // constants while the class objects are known only at run time. Comparing by identity leaves
  // subclasses out: a UnicodeDecodeError is not taken for a ValueError here and goes the longer
  // way.
  static constexpr std::pair<PyObject**, Kind> CLASSES[] = {
      {&PyExc_ValueError, Kind::ValueError},         {&PyExc_KeyError, Kind::KeyError},
      {&PyExc_TypeError, Kind::TypeError},           {&PyExc_IndexError, Kind::IndexError},
      {&PyExc_AttributeError, Kind::AttributeError}, {&PyExc_ZeroDivisionError, Kind::ZeroDivisionError},
      {&PyExc_NameError, Kind::NameError}};
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(e));
  for (auto [c, kind] : CLASSES)
    if (cls == *c) return kind;
  return std::nullopt;
}

VmError error_with_str(PyObject* s, Kind kind);

// The error of such an exception.
VmError builtin_class_error(PyObject* e, Kind kind) {
  // The str of an exception made with one str, as BaseException's own str
  // gives it (KeyError's shows the key's repr instead).
  static const reprfunc base_str = reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_str;
  PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(e)->args;
  PyObject* s = Py_TYPE(e)->tp_str == base_str && args && PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 1 &&
                        PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 0))
                    ? Py_NewRef(PyTuple_GET_ITEM(args, 0))
                    : PyObject_Str(e);
  // On both paths `s` is a new reference, or null with an error set, which is what the callee
  // takes over.
  return error_with_str(s, kind);
}

// The error of kind `kind` whose message is `s` (taken over; null with the
// Python error set when the str could not be made). The message stays the
// str until something reads it; one that could read otherwise as text (not
// plain ASCII, or holding a NUL, where the text stops) is read now.
VmError error_with_str(PyObject* s, Kind kind) {
  // ASCII strings store one byte per character, so the length in characters is also the number of
  // bytes to search for a NUL.
  if (s && PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s) &&
      !std::memchr(PyUnicode_DATA(s), 0, size_t(PyUnicode_GET_LENGTH(s)))) {
    VmError r = VmError::simple(kind);
    // The reference to `s` passes to the error here, which is why only the path below releases it.
    r.unread = UnreadText(s);
    return r;
  }
  const char* t = s ? PyUnicode_AsUTF8(s) : nullptr;
  if (!t) PyErr_Clear();
  // `t` points into the str's own buffer, so `s` is released only after the message has been made.
  VmError r = VmError::with_message(kind, t ? t : "<exception str() failed>");
  Py_XDECREF(s);
  return r;
}

}  // namespace

// Writes `prefix` and then `s` in single quotes, just as repr() would, without calling repr: an
// empty prefix and ab give 'ab', four characters. Null, with no error set, means the caller must
// use the real repr because the str is too long or not plain, or memory ran out.
PyObject* with_plain_repr(std::string_view prefix, PyObject* s, Py_ssize_t longest) {
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s) || PyUnicode_GET_LENGTH(s) > longest) return nullptr;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const char* text = static_cast<const char*>(PyUnicode_DATA(s));
  // These are the characters for which repr() would differ from plain quoting: control and delete
  // characters and the backslash are escaped, and a single quote can make it switch to double
  // quotes. A double quote needs no change.
  for (Py_ssize_t i = 0; i < n; ++i)
    if (text[i] < 0x20 || text[i] > 0x7e || text[i] == '\'' || text[i] == '\\') return nullptr;
  // The 127 asks for an ASCII string with one byte per character, so `prefix` must be ASCII too.
  // The extra 2 is for the quotes.
  PyObject* r = PyUnicode_New(Py_ssize_t(prefix.size()) + n + 2, 127);
  if (!r) {
    PyErr_Clear();
    return nullptr;
  }
  char* out = static_cast<char*>(PyUnicode_DATA(r));
  std::memcpy(out, prefix.data(), prefix.size());
  out += prefix.size();
  // Opening and closing quote at once: with n = 2 they land at 0 and 3, around the text at 1 and
  // 2.
  out[0] = out[n + 1] = '\'';
  std::memcpy(out + 1, text, size_t(n));
  return r;
}

// Keys that are not short plain strs, such as numbers or strs over 64 characters, go through
// repr(). If that raises, the error keeps its kind and carries a fixed text.
VmError missing_key_error(PyObject* key) {
  // A short key's repr, when it is plain, is written at once.
  PyObject* r = with_plain_repr({}, key, 64);
  return error_with_str(r ? r : PyObject_Repr(key), Kind::KeyError);
}

// Takes the pending exception, so none is left set, and tries the readings in order: Python's own
// classes, a program's exit request, an attached VM error, and last the general reading by class.
VmError vm_error_from_pyerr() {
  py::Owned exc = py::Owned::steal(PyErr_GetRaisedException());
  if (!exc) return VmError::with_message(Kind::RuntimeError, "RuntimeError: <exception str() failed>");
  PyObject* e = exc.get();
  // Python's own classes carry no exit request and no attached error (both
  // ride on RuntimeErrors): the errors programs catch most often.
  if (auto kind = exact_builtin_kind(e)) {
    VmError r = builtin_class_error(e, *kind);
    exc.reset_attached();
    return r;
  }
  // A program run from this one (a module it imported) that asked to exit
  // ends this one too.
  if (auto code = program_exit_code(e)) return VmError::exit(*code);
  // An attached error wins over the exception's class, so the RuntimeError that carried a VM error
  // through Python turns back into that error.
  auto attached = attached_vm_error(e);
  return attached ? std::move(*attached) : vm_error_of(e);
}

namespace {

// The general reading by class, including subclasses. Exit and interrupt come first: both lie
// outside Exception and must end the run rather than become something a program can catch.
VmError vm_error_of(PyObject* e) {
  if (PyErr_GivenExceptionMatches(e, PyExc_SystemExit)) {
    // Stays 0 for a SystemExit whose code is None, which Python too treats as success.
    int32_t code = 0;
    py::Owned c = py::Owned::steal(PyObject_GetAttrString(e, "code"));
    if (c && PyLong_Check(c.get())) {
      int overflow = 0;
      long v = PyLong_AsLongAndOverflow(c.get(), &overflow);
      if (!overflow && v >= INT32_MIN && v <= INT32_MAX) code = int32_t(v);
    } else if (c && c.get() != Py_None) {
      // As Python ends on such a SystemExit: the code is a message, written
      // out, and the run ends as a failure rather than a success.
      report_exit_message(c.get());
      code = 1;
    }
    // Drops the error of a `code` attribute that could not be read.
    PyErr_Clear();
    return VmError::exit(code);
  }
  if (PyErr_GivenExceptionMatches(e, PyExc_KeyboardInterrupt)) return VmError::simple(Kind::Interrupted);
  static constexpr std::pair<PyObject**, Kind> TABLE[] = {
      {&PyExc_TypeError, Kind::TypeError},         {&PyExc_NameError, Kind::NameError},
      {&PyExc_ZeroDivisionError, Kind::ZeroDivisionError}, {&PyExc_IndexError, Kind::IndexError},
      {&PyExc_KeyError, Kind::KeyError},           {&PyExc_ValueError, Kind::ValueError},
      {&PyExc_AttributeError, Kind::AttributeError}};
  // Read once, before the class is matched, since every outcome below uses it.
  std::string message = str_or_failure(e);
  // Python's own MemoryError usually has no text; a bare "MemoryError:" on
  // the user's screen says less than it should.
  if (message.empty() && PyErr_GivenExceptionMatches(e, PyExc_MemoryError)) message = "out of memory";
  // Here subclasses match as well: a UnicodeDecodeError becomes a ValueError. LookupError matches
  // no row, being the parent of IndexError and KeyError rather than a child, and is kept by the
  // next step as a user exception.
  for (auto [cls, kind] : TABLE)
    if (PyErr_GivenExceptionMatches(e, *cls)) return VmError::with_message(kind, std::move(message));
  if (auto kept = python_class_error(e, message)) return std::move(*kept);
  // Left for a plain RuntimeError and for classes outside Exception; the class name goes into the
  // text, as in "RuntimeError: bad".
  return VmError::with_message(Kind::RuntimeError, qualified_name(e) + ": " + message);
}

}  // namespace

// The way back from `vm_error_from_pyerr`: kinds with a Python class of their own are raised as
// that class with only their message, and places are not attached to them. The rest become a
// RuntimeError carrying the attached record where the kind is catchable.
void vm_error_to_pyerr(const VmError& e) {
  PyObject* cls = PyExc_RuntimeError;
  switch (e.kind) {
    case Kind::NameError: cls = PyExc_NameError; break;
    case Kind::AttributeError: cls = PyExc_AttributeError; break;
    case Kind::TypeError: cls = PyExc_TypeError; break;
    case Kind::ValueError: cls = PyExc_ValueError; break;
    case Kind::IndexError: cls = PyExc_IndexError; break;
    case Kind::KeyError: cls = PyExc_KeyError; break;
    case Kind::ZeroDivisionError: cls = PyExc_ZeroDivisionError; break;
    case Kind::MemoryLimitExceeded: cls = PyExc_MemoryError; break;
    // The code is passed as an int, which `vm_error_of` reads back as the same exit code.
    case Kind::Exit: {
      py::Owned code = py::Owned::steal(PyLong_FromLong(e.exit_code));
      PyErr_SetObject(PyExc_SystemExit, code.get());
      return;
    }
    default: raise_vm_error_as_runtime(e); return;
  }
  // A message still held as a Python str is handed back as that object, so an error that merely
  // passes through the VM never has its text converted.
  if (PyObject* unread = e.unread.object()) {
    PyErr_SetObject(cls, unread);
    return;
  }
  py::Owned msg = py::Owned::steal(PyUnicode_FromStringAndSize(e.message.data(), Py_ssize_t(e.message.size())));
  PyErr_SetObject(cls, msg.get());
}

// Appends one instruction for each (op, arg) pair. `tuple` must already be known to be a tuple, as
// the size and item macros do not check. On failure the Python error is set and `code` holds the
// instructions read so far, so the caller must discard it.
bool extract_bytecode(PyObject* tuple, CodeObject& code) {
  Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  code.bytecode.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(tuple, i);
    if (!PyTuple_Check(item)) {
      PyErr_Format(PyExc_TypeError, "bytecode[%zd]: expected tuple (op, arg), got %s", i, type_name_of(item).c_str());
      return false;
    }
    // Items after the second are ignored.
    if (PyTuple_GET_SIZE(item) < 2) {
      PyErr_Format(PyExc_ValueError, "bytecode[%zd]: expected tuple of length >= 2, got length %zd", i,
                   PyTuple_GET_SIZE(item));
      return false;
    }
    auto op = py::to_u8(PyTuple_GET_ITEM(item, 0));
    if (!op) return false;
    auto arg = py::to_u32(PyTuple_GET_ITEM(item, 1));
    if (!arg) return false;
    // Checked before the cast below, so that no instruction holds a number outside the known
    // opcodes.
    if (!bytecode::opcode_from_number(*op)) {
      PyErr_Format(PyExc_ValueError, "bytecode[%zd]: unknown VM opcode: %u", i, unsigned(*op));
      return false;
    }
    code.bytecode.push_back({bytecode::VmOpcode(*op), *arg});
  }
  return true;
}

// Has the same contract as `extract_bytecode`: the caller has checked for a tuple and drops `code`
// on failure.
bool extract_constants(PyObject* tuple, CodeObject& code) {
  Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto v = Value::from_py(PyTuple_GET_ITEM(tuple, i));
    if (!v) {
      // Makes the conversion's error the pending Python error, which is what a false result
      // promises.
      std::move(v.error()).restore();
      return false;
    }
    code.constants.push_back(*v);
  }
  return true;
}

namespace {

// Appends the items of `t` as text. With `convert_items` each goes through str() first, so 7
// becomes "7"; without it an item is passed on as it is and a failed conversion ends the read.
// `what` names the attribute in the error.
bool str_tuple(PyObject* t, std::vector<std::string>& out, const char* what, bool convert_items) {
  if (!PyTuple_Check(t)) {
    PyErr_Format(PyExc_TypeError, "CodeObject.%s: expected tuple, got %s", what, type_name_of(t).c_str());
    return false;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i) {
    PyObject* item = PyTuple_GET_ITEM(t, i);
    py::Owned s = convert_items ? py::Owned::steal(PyObject_Str(item)) : py::Owned::borrow(item);
    if (!s) return false;
    auto text = py::to_string(s.get());
    if (!text) return false;
    out.push_back(std::move(*text));
  }
  return true;
}

// A new reference, or an empty holder with the Python error pending when the attribute cannot be
// read.
py::Owned attr(PyObject* o, const char* name) { return py::Owned::steal(PyObject_GetAttrString(o, name)); }

}  // namespace

// An object that already wraps VM code gives that code back. Any other is read by attribute names,
// so its class does not matter. The first attribute that is missing or of the wrong type ends the
// read with its error pending, apart from `is_pure`, which is optional.
py::Result<CodeRef> code_object_from_py(PyObject* object) {
  if (CodeRef c = code_of(object)) return c;
  CodeObject code;
  py::Owned name = attr(object, "name");
  if (!name) return py::err();
  // A name that is not usable text is replaced instead of failing the read; the clear after it
  // removes the error a failed UTF-8 conversion leaves.
  code.name = PyUnicode_Check(name.get()) && PyUnicode_AsUTF8(name.get()) ? PyUnicode_AsUTF8(name.get()) : "<code>";
  PyErr_Clear();
  py::Owned bc = attr(object, "bytecode");
  if (!bc) return py::err();
  if (!PyTuple_Check(bc.get()))
    return py::raise(PyExc_TypeError, "CodeObject.bytecode: expected tuple, got " + type_name_of(bc.get()));
  if (!extract_bytecode(bc.get(), code)) return py::err();
  py::Owned consts = attr(object, "constants");
  if (!consts) return py::err();
  if (!PyTuple_Check(consts.get()))
    return py::raise(PyExc_TypeError, "CodeObject.constants: expected tuple, got " + type_name_of(consts.get()));
  if (!extract_constants(consts.get(), code)) return py::err();
  py::Owned names = attr(object, "names");
  if (!names || !str_tuple(names.get(), code.names, "names", false)) return py::err();
  // A missing attribute is an error, but a value that is not an int gives the fallback: a
  // `vararg_idx` of None becomes -1.
  auto read_int = [&](const char* n, auto& field, auto fallback) -> bool {
    py::Owned v = attr(object, n);
    if (!v) return false;
    field = fallback;
    if (PyLong_Check(v.get())) {
      int overflow = 0;
      long long x = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
      // -1 is also a proper value and the result on overflow, so only a pending error tells a
      // failed conversion apart.
      if (x == -1 && PyErr_Occurred()) return false;
      if (!overflow) field = decltype(fallback)(x);
    }
    return true;
  };
  if (!read_int("nlocals", code.nlocals, uint64_t{0}) || !read_int("nargs", code.nargs, uint64_t{0}) ||
      !read_int("vararg_idx", code.vararg_idx, int32_t{-1}))
    return py::err();
  // Unlike `names` and `freevars`, these items need not be strs.
  py::Owned varnames = attr(object, "varnames");
  if (!varnames || !str_tuple(varnames.get(), code.varnames, "varnames", true)) return py::err();
  py::Owned slotmap = attr(object, "slotmap");
  if (!slotmap) return py::err();
  if (!PyDict_Check(slotmap.get()))
    return py::raise(PyExc_TypeError, "CodeObject.slotmap: expected dict, got " + type_name_of(slotmap.get()));
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  // Keys are compared as text once converted: 1 and "1" in the dict end as one entry, holding the
  // slot of whichever comes later in dict order.
  while (PyDict_Next(slotmap.get(), &pos, &k, &v)) {
    py::Owned ks = py::Owned::steal(PyObject_Str(k));
    if (!ks) return py::err();
    auto key = py::to_string(ks.get());
    auto slot = py::to_u32(v);
    if (!key || !slot) return py::err();
    code.slotmap[*key] = *slot;
  }
  py::Owned defaults = attr(object, "defaults");
  if (!defaults) return py::err();
  if (!PyTuple_Check(defaults.get()))
    return py::raise(PyExc_TypeError, "CodeObject.defaults: expected tuple, got " + type_name_of(defaults.get()));
  // Defaults go through the same conversion as constants, keeping their order.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(defaults.get()); ++i) {
    auto dv = Value::from_py(PyTuple_GET_ITEM(defaults.get(), i));
    if (!dv) {
      std::move(dv.error()).restore();
      return py::err();
    }
    code.defaults.push_back(*dv);
  }
  py::Owned freevars = attr(object, "freevars");
  if (!freevars || !str_tuple(freevars.get(), code.freevars, "freevars", false)) return py::err();
  // Only a real True counts; a missing attribute, a 1 or any other object leaves the code marked
  // as not pure. The clear below drops the error of a missing attribute.
  py::Owned pure = attr(object, "is_pure");
  code.is_pure = pure && PyBool_Check(pure.get()) && pure.get() == Py_True;
  PyErr_Clear();
  // Measured as the number of instructions, so it must follow the reading of the bytecode.
  code.complexity = code.bytecode.size();
  return share_code_object(std::move(code));
}

// --- compact pattern dicts -------------------------------------------------------

namespace {

// Takes over `owned` even when storing fails, and accepts null, so that a freshly made object can
// be passed straight in; a null gives false with its maker's error still pending.
bool set(PyObject* d, const char* key, PyObject* owned) {
  py::Owned v = py::Owned::steal(owned);
  return v && PyDict_SetItemString(d, key, v.get()) == 0;
}

PyObject* str(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())); }

// A required key; KeyError naming it when absent.
PyObject* need(PyObject* d, const char* key) {
  PyObject* v = PyDict_GetItemString(d, key);
  if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_KeyError, "pattern dict lacks the key '%s'", key);
  return v;
}

// An absent key and a value that cannot be read as text both end in a pending Python error.
py::Result<std::string> need_str(PyObject* d, const char* key) {
  PyObject* v = need(d, key);
  if (!v) return py::err();
  return py::to_string(v);
}

py::Result<uint64_t> need_slot(PyObject* d, const char* key) {
  PyObject* v = need(d, key);
  if (!v) return py::err();
  // Accepts ints and objects with `__index__` but not floats. A negative number fails in the
  // unsigned conversion below.
  py::Owned i = py::Owned::steal(PyNumber_Index(v));
  if (!i) return py::err();
  unsigned long long x = PyLong_AsUnsignedLongLong(i.get());
  // The largest 64-bit value equals this marker, so it is a failure only with an error pending.
  if (x == (unsigned long long)-1 && PyErr_Occurred()) return py::err();
  return uint64_t(x);
}

// The list is borrowed from `d` and lasts only while the dict keeps it.
py::Result<PyObject*> need_list(PyObject* d, const char* key) {
  PyObject* v = need(d, key);
  if (!v) return py::err();
  if (!PyList_Check(v)) return py::raise(PyExc_TypeError, fmt::format("'{}' object is not an instance of 'list'", type_name_of(v)));
  return v;
}

}  // namespace

// Writes a tag under "t" and then the keys that kind needs, which `pattern_from_dict` reads back;
// a key changed in one must change in the other. A variable in slot 3 gives {"t": "v", "s": 3}.
// Once a step fails, `ok` keeps the later ones from running with an error pending.
py::Result<PyObject*> pattern_to_dict(const VMPattern& p) {
  py::Owned d = py::Owned::steal(PyDict_New());
  if (!d) return py::err();
  // Indexed by the number of the kind, so the order must follow VMPattern::Kind, and each tag must
  // be one that `pattern_from_dict` knows.
  static constexpr const char* TAGS[] = {"w", "l", "v", "o", "tp", "s", "e"};
  if (!set(d.get(), "t", PyUnicode_FromString(TAGS[size_t(p.kind)]))) return py::err();
  bool ok = true;
  switch (p.kind) {
    case VMPattern::Kind::Wildcard: break;
    case VMPattern::Kind::Literal: ok = set(d.get(), "v", p.literal.get().to_py()); break;
    case VMPattern::Kind::Var: ok = set(d.get(), "s", PyLong_FromUnsignedLongLong(p.slot)); break;
    case VMPattern::Kind::Or: {
      // Goes back through `pattern_to_dict` for each alternative, so patterns nest to whatever
      // depth they have.
      auto l = patterns_to_list(p.alternatives);
      ok = l && set(d.get(), "p", *l);
      break;
    }
    case VMPattern::Kind::Tuple: {
      py::Owned list = py::Owned::steal(PyList_New(0));
      ok = bool(list);
      for (const VMPatternElement& el : p.elements) {
        if (!ok) break;
        py::Owned e = py::Owned::steal(PyDict_New());
        // "s" marks a star element, which has only a slot; "p" marks an element with a pattern of
        // its own.
        ok = e && set(e.get(), "k", PyUnicode_FromString(el.star ? "s" : "p"));
        if (ok && el.star) ok = set(e.get(), "s", PyLong_FromUnsignedLongLong(el.slot));
        if (ok && !el.star) {
          // An element without a pattern is written as a default VMPattern, since the reader
          // requires the key "p".
          auto pd = el.pattern ? pattern_to_dict(*el.pattern) : pattern_to_dict(VMPattern{});
          ok = pd && set(e.get(), "p", *pd);
        }
        ok = ok && PyList_Append(list.get(), e.get()) == 0;
      }
      // The list is released into `set` only when all went well; otherwise it stays with `list`,
      // which frees it.
      ok = ok && set(d.get(), "e", list.release());
      break;
    }
    case VMPattern::Kind::Struct: {
      // "vt" is None when the pattern names no variant, and the reader takes None as absence.
      ok = set(d.get(), "n", str(p.name)) && set(d.get(), "vt", p.variant ? str(*p.variant) : py::none());
      py::Owned list = py::Owned::steal(PyList_New(0));
      ok = ok && bool(list);
      for (const auto& [field, slot] : p.fields) {
        if (!ok) break;
        // N gives the new str to the tuple without another count, and K matches the 64-bit slot. A
        // field x in slot 2 becomes ("x", 2).
        py::Owned t = py::Owned::steal(Py_BuildValue("(NK)", str(field), (unsigned long long)slot));
        ok = t && PyList_Append(list.get(), t.get()) == 0;
      }
      ok = ok && set(d.get(), "f", list.release());
      break;
    }
    case VMPattern::Kind::Enum:
      // The key "vn" is written even for a pattern without a variant, because the reader demands
      // it.
      ok = set(d.get(), "en", str(p.name)) && set(d.get(), "vn", str(p.variant.value_or("")));
      break;
  }
  if (!ok) return py::err();
  return d.release();
}

py::Result<PyObject*> patterns_to_list(const std::vector<VMPattern>& ps) {
  py::Owned list = py::Owned::steal(PyList_New(0));
  if (!list) return py::err();
  for (const VMPattern& p : ps) {
    auto d = pattern_to_dict(p);
    if (!d) return py::err();
    // The list takes its own reference when appending, so this one has to be given up.
    py::Owned od = py::Owned::steal(*d);
    if (PyList_Append(list.get(), od.get()) < 0) return py::err();
  }
  return list.release();
}

// Chooses the kind by the tag and reads its keys, calling itself for nested patterns. {"t": "tp",
// "e": [{"k": "p", "p": {"t": "v", "s": 0}}, {"k": "s", "s": 1}]} gives a tuple pattern whose
// first element binds slot 0 and whose star element uses slot 1. Any failure drops the half-built
// pattern and leaves a Python error pending.
py::Result<VMPattern> pattern_from_dict(PyObject* o) {
  if (!PyDict_Check(o)) return py::raise(PyExc_TypeError, fmt::format("'{}' object is not an instance of 'dict'", type_name_of(o)));
  auto tag = need_str(o, "t");
  if (!tag) return py::err();
  VMPattern p;
  const std::string& t = *tag;
  if (t == "w") {
    p.kind = VMPattern::Kind::Wildcard;
  } else if (t == "l") {
    p.kind = VMPattern::Kind::Literal;
    PyObject* v = need(o, "v");
    if (!v) return py::err();
    auto val = Value::from_py(v);
    if (!val) {
      std::move(val.error()).restore();
      return py::err();
    }
    p.literal = HeldValue::adopt(*val);
  } else if (t == "v") {
    p.kind = VMPattern::Kind::Var;
    auto s = need_slot(o, "s");
    if (!s) return py::err();
    p.slot = *s;
  } else if (t == "o") {
    p.kind = VMPattern::Kind::Or;
    auto l = need_list(o, "p");
    if (!l) return py::err();
    // The list is borrowed from `o`, which the caller keeps alive through the call.
    auto alts = patterns_from_list(*l);
    if (!alts) return py::err();
    p.alternatives = std::move(*alts);
  } else if (t == "tp") {
    p.kind = VMPattern::Kind::Tuple;
    auto l = need_list(o, "e");
    if (!l) return py::err();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(*l); ++i) {
      PyObject* e = PyList_GET_ITEM(*l, i);
      if (!PyDict_Check(e)) return py::raise(PyExc_TypeError, fmt::format("'{}' object is not an instance of 'dict'", type_name_of(e)));
      auto k = need_str(e, "k");
      if (!k) return py::err();
      VMPatternElement el;
      // The element's kind decides which key must be there: "s" needs a slot, "p" a nested dict;
      // any other kind is a ValueError.
      if (*k == "s") {
        auto s = need_slot(e, "s");
        if (!s) return py::err();
        el.star = true;
        el.slot = *s;
      } else if (*k == "p") {
        PyObject* pd = need(e, "p");
        if (!pd) return py::err();
        auto sub = pattern_from_dict(pd);
        if (!sub) return py::err();
        el.pattern = std::move(*sub);
      } else {
        return py::raise(PyExc_ValueError, "Unknown element kind: " + *k);
      }
      p.elements.push_back(std::move(el));
    }
  } else if (t == "s") {
    p.kind = VMPattern::Kind::Struct;
    auto n = need_str(o, "n");
    if (!n) return py::err();
    p.name = std::move(*n);
    // Looked up without `need`, because the variant is optional: both an absent key and None leave
    // `p.variant` unset.
    PyObject* vt = PyDict_GetItemString(o, "vt");
    if (vt && vt != Py_None) {
      auto s = py::to_string(vt);
      if (!s) return py::err();
      p.variant = std::move(*s);
    }
    auto l = need_list(o, "f");
    if (!l) return py::err();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(*l); ++i) {
      PyObject* f = PyList_GET_ITEM(*l, i);
      // At least a name and a slot are needed, as both are read below by unchecked macros; further
      // items are ignored.
      if (!PyTuple_Check(f) || PyTuple_GET_SIZE(f) < 2)
        return py::raise(PyExc_TypeError, fmt::format("'{}' object is not an instance of 'tuple'", type_name_of(f)));
      auto fname = py::to_string(PyTuple_GET_ITEM(f, 0));
      if (!fname) return py::err();
      py::Owned idx = py::Owned::steal(PyNumber_Index(PyTuple_GET_ITEM(f, 1)));
      if (!idx) return py::err();
      unsigned long long slot = PyLong_AsUnsignedLongLong(idx.get());
      // As in `need_slot`, the marker value alone is not a failure.
      if (slot == (unsigned long long)-1 && PyErr_Occurred()) return py::err();
      p.fields.emplace_back(std::move(*fname), slot);
    }
  } else if (t == "e") {
    p.kind = VMPattern::Kind::Enum;
    auto en = need_str(o, "en");
    if (!en) return py::err();
    // Unlike a struct's "vt", an enum's variant must be present and be text.
    auto vn = need_str(o, "vn");
    if (!vn) return py::err();
    p.name = std::move(*en);
    p.variant = std::move(*vn);
  } else {
    return py::raise(PyExc_ValueError, "Unknown pattern tag: " + t);
  }
  return p;
}

// Keeps the list's order. One bad item fails the whole list, and the patterns already read are
// dropped.
py::Result<std::vector<VMPattern>> patterns_from_list(PyObject* o) {
  if (!PyList_Check(o)) return py::raise(PyExc_TypeError, fmt::format("'{}' object is not an instance of 'list'", type_name_of(o)));
  std::vector<VMPattern> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
    auto p = pattern_from_dict(PyList_GET_ITEM(o, i));
    if (!p) return py::err();
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace ombrel
