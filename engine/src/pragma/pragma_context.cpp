// `PragmaContext` (pragma.hpp): the settings a sequence of pragmas
// produces, with the states a block saves and restores.
#include <fmt/format.h>

#include "core/src/support/unicode_case.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/pragma/pragma.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;
using Record = PragmaContextRecord;

namespace {

// Raises ombrel.exc.<cls>(message). When that class cannot be reached or
// built, its failure is raised instead; for the messages `strict` marks,
// which other code relies on reaching the class, that is a fault.
PyObject* raise_exc(const char* cls, const std::string& message, bool strict) {
  Owned type = Owned::steal(py::import_attr("ombrel.exc", cls));
  Owned instance;
  if (type) {
    Owned text = Owned::steal(py::new_str(message));
    instance = Owned::steal(PyObject_CallOneArg(type.get(), text.get()));
  }
  if (!instance) {
    if (strict) {
      PyErr_Clear();
      py::fault(fmt::format("cannot raise ombrel.exc.{}: {}", cls, message));
    }
    return nullptr;
  }
  // The type is taken from the instance, since calling the looked-up attribute decides what is
  // really built. PyErr_SetObject takes its own references, so both locals may be released on
  // return.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
  return nullptr;
}

PyObject* pragma_error(const std::string& message, bool strict = false) {
  return raise_exc("OmbrelPragmaError", message, strict);
}

PyObject* requires_bool(std::string_view word) {
  return pragma_error(fmt::format("Pragma '{}' requires True or False", word), true);
}

// The value as a signed 32-bit integer, or nothing (no error set).
std::optional<std::int32_t> as_int(PyObject* value) {
  auto v = py::to_i32(value);
  if (!v) {
    PyErr_Clear();
    return std::nullopt;
  }
  return *v;
}

std::optional<bool> as_bool(PyObject* value) {
  auto v = py::to_bool(value);
  if (!v) {
    PyErr_Clear();
    return std::nullopt;
  }
  return *v;
}

// The entry of the dict `options` under `key` when it is a str (borrowed),
// nullptr when there is none; an error when `options` is not a dict or the
// lookup raises.
Result<PyObject*> option_text(PyObject* options, const char* key) {
  if (!PyDict_Check(options)) return py::detail::downcast_error(options, "dict");
  Owned name = Owned::steal(py::new_str(key));
  PyObject* entry = PyDict_GetItemWithError(options, name.get());
  // A null entry means either a missing key or a lookup that raised, and only the pending error
  // tells them apart.
  if (!entry && PyErr_Occurred()) return py::err();
  return entry && PyUnicode_Check(entry) ? entry : nullptr;
}

// The dict takes its own references to key and value, so callers may release theirs right after.
bool set_item(const Owned& dict, PyObject* key, PyObject* value) {
  return PyDict_SetItem(dict.get(), key, value) == 0;
}

// Checks the pragma's value by its kind and applies it; false with the
// error set when a check refuses it (nothing changed then).
bool apply(Record& c, PragmaKind kind, PyObject* value, PyObject* options) {
  auto flag = [&](bool& field, std::string_view word) {
    auto b = as_bool(value);
    if (!b) return requires_bool(word), false;
    field = *b;
    return true;
  };
  switch (kind) {
    case PragmaKind::Optimize: {
      auto level = as_int(value);
      if (!level) return pragma_error("Pragma 'optimize' requires an integer 0-3", true), false;
      // The unsigned cast covers both ends with one comparison: -1 becomes 4294967295 and is
      // refused like 4, while 0 to 3 pass. The message still prints the signed number.
      if (static_cast<std::uint32_t>(*level) > 3)
        return pragma_error(fmt::format("Optimization level must be 0-3, got {}", *level)), false;
      c.optimize_level = *level;
      return true;
    }
    case PragmaKind::Warning: {
      auto on = as_bool(value);
      if (!on) return requires_bool("warning"), false;
      auto name = option_text(options, "name");
      if (!name) return false;
      // Without a name the setting goes under "all", the key is_warning_enabled falls back to. The
      // stored value is exactly Py_True or Py_False because that query compares by identity.
      Owned key = Owned::steal(*name ? Py_NewRef(*name) : py::new_str("all"));
      return set_item(c.warnings, key.get(), *on ? Py_True : Py_False);
    }
    case PragmaKind::Inline: {
      auto text = py::noted(py::to_string(value), "value");
      if (!text) return false;
      std::string hint = unicode::to_lower(*text);
      // Checked before the hint, so when both are wrong the error about the options is the one
      // raised. The hint is already in lower case here: "Never" is accepted and stored as "never".
      if (!PyDict_Check(options)) return py::detail::downcast_error(options, "dict"), false;
      if (hint != "auto" && hint != "never" && hint != "always")
        return pragma_error(fmt::format("Unknown inline hint: {}", hint)), false;
      auto function = option_text(options, "function");
      if (!function) return false;
      Owned key = Owned::steal(*function ? Py_NewRef(*function) : py::new_str("__next__"));
      Owned word = Owned::steal(py::new_str(hint));
      return set_item(c.inline_hints, key.get(), word.get());
    }
    case PragmaKind::Pure: {
      // For a value that is not a str, the conversion is called just for the error it sets. A str
      // is used below as the object it is, without a copy.
      if (!PyUnicode_Check(value)) return py::noted(py::to_string(value), "value"), false;
      if (!PyDict_Check(options)) return py::detail::downcast_error(options, "dict"), false;
      Owned key = Owned::steal(py::new_str("enable"));
      PyObject* enable = PyDict_GetItemWithError(options, key.get());
      if (!enable && PyErr_Occurred()) return false;
      // Only the False object itself removes the name; a missing "enable", or a 0, adds it.
      // PySet_Discard returns 0 for a name that was not in the set, which counts as success, so
      // removing twice is fine.
      if (enable == Py_False) return PySet_Discard(c.pure_functions.get(), value) >= 0;
      return PySet_Add(c.pure_functions.get(), value) == 0;
    }
    case PragmaKind::Cache:
      return flag(c.cache_enabled, "cache");
    case PragmaKind::Debug:
      return flag(c.debug_mode, "debug");
    case PragmaKind::Tco:
      return flag(c.tco_enabled, "tco");
    case PragmaKind::NdMemoize:
      return flag(c.nd_memoize, "nd_memoize");
    case PragmaKind::Jit: {
      // The word is tested before the boolean conversion, which has no place for it, and it must
      // match exactly: "ALL" is not accepted, unlike the inline hints and ND modes, which ignore
      // case.
      if (PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "all") == 0) {
        c.jit_enabled = c.jit_all = true;
        return true;
      }
      auto on = as_bool(value);
      if (!on) return pragma_error("Pragma 'jit' requires True, False, or \"all\""), false;
      c.jit_enabled = *on;
      // A plain True or False also ends an earlier "all": after "all" and then True, jit_enabled
      // is true and jit_all is false.
      c.jit_all = false;
      return true;
    }
    case PragmaKind::NdMode: {
      auto text = py::noted(py::to_string(value), "value");
      if (!text) return false;
      std::string mode = unicode::to_lower(*text);
      if (mode != "sequential" && mode != "thread" && mode != "process") {
        auto message = fmt::format("Unknown ND mode: {}. Use 'sequential', 'thread', or 'process'", mode);
        return PyErr_SetString(PyExc_ValueError, message.c_str()), false;
      }
      c.nd_mode = std::move(mode);
      return true;
    }
    case PragmaKind::NdWorkers:
    case PragmaKind::NdBatchSize: {
      // The two counts share their checks and differ in wording and target field. Zero, the
      // initial value of both, is accepted; -1 is refused and leaves the field as it was.
      bool workers = kind == PragmaKind::NdWorkers;
      auto n = as_int(value);
      if (!n)
        return pragma_error(workers ? "Pragma 'nd_workers' requires an integer"
                                    : "Pragma 'nd_batch_size' requires an integer",
                            true),
               false;
      if (*n < 0)
        return pragma_error(fmt::format("{} must be non-negative, got {}", workers ? "ND workers" : "ND batch size",
                                        *n)),
               false;
      (workers ? c.nd_workers : c.nd_batch_size) = *n;
      return true;
    }
    case PragmaKind::Unknown:
      return true;
  }
  return true;
}

// --- methods ---------------------------------------------------------------------

Result<Record> make_context(const Args&) {
  Record r;
  r.warnings = Owned::steal(PyDict_New());
  r.inline_hints = Owned::steal(PyDict_New());
  r.pure_functions = Owned::steal(PySet_New(nullptr));
  if (!r.warnings || !r.inline_hints || !r.pure_functions) return py::err();
  return r;
}

PyObject* ctx_add(Record& c, PyObject*, const Args& a) {
  if (!a.as<py::Of<PragmaClass>>(0)) return nullptr;
  auto guard = PragmaBinding::try_borrow(a[0]);
  if (!guard) return nullptr;
  auto kind = static_cast<PragmaKind>((*guard)->type);
  // These are references of their own, so value and options stay alive while apply runs, including
  // any Python code that hashing or comparing a key may call.
  Owned value = (*guard)->value, options = (*guard)->options;
  if (!apply(c, kind, value.get(), options.get())) return nullptr;
  c.pragmas.push_back(Owned::borrow(a[0]));
  return py::none();
}

PyObject* ctx_push_state(Record& c, PyObject*) {
  c.saved.push_back(static_cast<const PragmaSettings&>(c));
  return py::none();
}

PyObject* ctx_pop_state(Record& c, PyObject*) {
  if (c.saved.empty()) return raise_exc("OmbrelWeirdError", "No state to pop", true);
  // The collections held until now are released after the swap.
  PragmaSettings previous = std::move(c.saved.back());
  // The emptied slot leaves the stack before the swap, so the record is complete by the time
  // `previous` goes out of scope and releases the replaced collections.
  c.saved.pop_back();
  std::swap(static_cast<PragmaSettings&>(c), previous);
  return py::none();
}

// The entry under `key` (borrowed), nullptr when there is none or the lookup
// raises (its error dropped).
PyObject* lookup(const Owned& dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict.get(), key);
  // The queries answer with a default instead of raising, so a failed lookup is treated as a
  // missing key. Clearing when no error is pending does no harm.
  if (!v) PyErr_Clear();
  return v;
}

PyObject* ctx_is_warning_enabled(const Record& c, PyObject*, const Args& a) {
  // The conversion only checks that the argument is a string; its result is dropped and the
  // original object serves as the key.
  if (!a.as<std::string>(0)) return nullptr;
  PyObject* entry = lookup(c.warnings, a[0]);
  if (!entry) {
    Owned all = Owned::steal(py::new_str("all"));
    entry = lookup(c.warnings, all.get());
  }
  // The name's own entry wins, then "all", then enabled. With {"all": False, "x": True}, "x" gives
  // True and "y" gives False; an empty dict gives True. Any entry other than the False object
  // counts as enabled.
  return PyBool_FromLong(entry != Py_False);
}

PyObject* ctx_should_inline(const Record& c, PyObject*, const Args& a) {
  if (!a.as<std::string>(0)) return nullptr;
  PyObject* entry = lookup(c.inline_hints, a[0]);
  // The fallback is tried only when the function has no entry. An entry that is not a str, which
  // the attribute setter can bring in, skips it and gives "auto".
  if (!entry) {
    Owned fallback = Owned::steal(py::new_str("__default__"));
    entry = lookup(c.inline_hints, fallback.get());
  }
  if (entry && PyUnicode_Check(entry)) return Py_NewRef(entry);
  return py::new_str("auto");
}

PyObject* ctx_is_pure(const Record& c, PyObject*, const Args& a) {
  if (!a.as<std::string>(0)) return nullptr;
  int found = PySet_Contains(c.pure_functions.get(), a[0]);
  // A failed membership test is answered with False rather than raised.
  if (found < 0) PyErr_Clear();
  return PyBool_FromLong(found == 1);
}

// --- the copying setters ------------------------------------------------------------

// A new dict holding the items of `value` when it is a dict, else empty.
Result<Owned> copied_dict(PyObject* value) {
  Owned fresh = Owned::steal(PyDict_New());
  if (!fresh) return py::err();
  // The copy is shallow: later changes to the caller's dict do not reach the context, but the
  // values are shared. Assigning None, like any other value that is not a dict, gives an empty
  // dict.
  if (PyDict_Check(value) && PyDict_Update(fresh.get(), value) < 0) return py::err();
  return fresh;
}

// A new set of the elements `value` yields; empty for a value that cannot
// be iterated.
Result<Owned> copied_set(PyObject* value) {
  Owned fresh = Owned::steal(PySet_New(nullptr));
  if (!fresh) return py::err();
  Owned it = Owned::steal(PyObject_GetIter(value));
  if (!it) {
    // Only a TypeError is read as "cannot be iterated"; any other error raised while getting the
    // iterator reaches the caller. A str can be iterated, so "ab" gives a set of "a" and "b".
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return py::err();
    PyErr_Clear();
    return fresh;
  }
  while (Owned item = Owned::steal(PyIter_Next(it.get())))
    if (PySet_Add(fresh.get(), item.get()) < 0) return py::err();
  // PyIter_Next returns null both at the end and on an error, so the pending error decides. A
  // failure drops the elements gathered so far, and the context keeps its old set.
  if (PyErr_Occurred()) return py::err();
  return fresh;
}

// The copy is made before the borrow is taken: iterating the value runs Python code.
template <Owned PragmaSettings::*Field, Result<Owned> (*Copy)(PyObject*)>
int store_copy(PyObject* self, PyObject* value) {
  // Python calls a setter with a null value for `del`, which is refused because the collections
  // must never be null.
  if (!value) return PyErr_SetString(PyExc_AttributeError, "property has no deleter"), -1;
  auto fresh = Copy(value);
  if (!fresh) return -1;
  return py::with_borrow<PragmaContextClass, py::Borrow::Exclusive>(self, [&](Record& c) {
    // The swap moves the old collection into `fresh`, which outlives the borrow, so destructors it
    // triggers run when the record is free again. A saved state that shares the old object keeps
    // it unchanged.
    std::swap(c.*Field, *fresh);
    return 0;
  });
}

PyObject* get_pragmas(const Record& c, PyObject*) {
  Owned list = Owned::steal(PyList_New(static_cast<Py_ssize_t>(c.pragmas.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < c.pragmas.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), c.pragmas[i].new_ref());
  return list.release();
}

template <Owned PragmaSettings::*Field, Result<Owned> (*Copy)(PyObject*)>
PyGetSetDef collection(const char* name, const char* doc) {
  // The lambda captures nothing, since Field and Copy are template arguments, and can therefore
  // become the plain function pointer that PyGetSetDef needs.
  setter set = [](PyObject* self, PyObject* value, void*) noexcept {
    return py::as_entry([&] { return store_copy<Field, Copy>(self, value); });
  };
  return {name, &py::detail::get_field<PragmaContextClass, Field, py::kind::Object>, set, doc,
          const_cast<char*>(name)};
}

}  // namespace

PyMethodDef* PragmaContextClass::methods() {
  using py::Borrow;
  // The methods that change the record ask for an exclusive borrow; the queries take it as const
  // and leave the borrow at its default. A new method that writes a setting needs
  // Borrow::Exclusive too.
  static PyMethodDef defs[] = {
      py::method<PragmaContextClass, "add(pragma)", &ctx_add, Borrow::Exclusive>(
          "Add a pragma and apply its effects."),
      py::method<PragmaContextClass, "push_state()", &ctx_push_state, Borrow::Exclusive>(
          "Push current state onto stack."),
      py::method<PragmaContextClass, "pop_state()", &ctx_pop_state, Borrow::Exclusive>(
          "Restore state from stack."),
      py::method<PragmaContextClass, "is_warning_enabled(name)", &ctx_is_warning_enabled>(
          "Check if a warning is enabled."),
      py::method<PragmaContextClass, "should_inline(func_name)", &ctx_should_inline>(
          "Get inline hint for a function."),
      py::method<PragmaContextClass, "is_pure(func_name)", &ctx_is_pure>(
          "Check if function is marked as pure."),
      {}};
  return defs;
}

PyGetSetDef* PragmaContextClass::getset() {
  using namespace py;
  using C = PragmaContextClass;
  static PyGetSetDef defs[] = {
      py::computed<PragmaContextClass, &get_pragmas>("pragmas", "Get pragmas as Python list."),
      field<C, &Record::optimize_level, kind::I32, Writable>("optimize_level"),
      collection<&PragmaSettings::warnings, &copied_dict>("warnings",
                                                          "Set warnings dict (replaces entire dict)."),
      collection<&PragmaSettings::inline_hints, &copied_dict>(
          "inline_hints", "Set inline hints dict (replaces entire dict)."),
      collection<&PragmaSettings::pure_functions, &copied_set>(
          "pure_functions", "Set pure functions set (replaces entire set)."),
      field<C, &Record::cache_enabled, kind::Bool, Writable>("cache_enabled"),
      field<C, &Record::debug_mode, kind::Bool, Writable>("debug_mode"),
      field<C, &Record::tco_enabled, kind::Bool, Writable>("tco_enabled"),
      field<C, &Record::jit_enabled, kind::Bool, Writable>("jit_enabled"),
      field<C, &Record::jit_all, kind::Bool, Writable>("jit_all"),
      field<C, &Record::nd_mode, kind::Str, Writable>("nd_mode"),
      field<C, &Record::nd_workers, kind::I32, Writable>("nd_workers"),
      field<C, &Record::nd_memoize, kind::Bool, Writable>("nd_memoize"),
      field<C, &Record::nd_batch_size, kind::I32, Writable>("nd_batch_size"),
      {}};
  return defs;
}

namespace {

int context_traverse(PyObject* self, visitproc visit, void* arg) {
  if (PragmaContextBinding::flag(self).load() == py::EXCLUSIVE) return 0;
  const auto& r = PragmaContextBinding::record(self);
  auto visit_settings = [&](const PragmaSettings& s) {
    // Py_VISIT returns from the function around it, here the lambda, so a nonzero result has to be
    // passed on by the callers below.
    for (PyObject* o : {s.warnings.get(), s.inline_hints.get(), s.pure_functions.get()}) Py_VISIT(o);
    return 0;
  };
  if (int e = visit_settings(r)) return e;
  // A dict shared by the live settings and the saved states is visited once for each holder,
  // because each owns a reference: after two pushes the same dict is reported three times. Fewer
  // visits would make the collector believe something outside still holds it.
  for (const auto& s : r.saved)
    if (int e = visit_settings(s)) return e;
  for (const auto& p : r.pragmas) Py_VISIT(p.get());
  return 0;
}

// Only the accepted pragmas and the saved states are dropped: the live
// collections are dicts and sets, which the collector clears itself, and the
// context stays usable if anything still holds it.
int context_clear(PyObject* self) {
  if (!PragmaContextBinding::acquire_exclusive(self)) return -1;
  std::vector<py::Owned> pragmas;  // released after the guard
  std::vector<PragmaSettings> saved;
  {
    PragmaContextBinding::Guard<true, false> g(self);
    pragmas = std::move(g->pragmas);
    saved = std::move(g->saved);
    // Leaves both vectors empty for certain after the move, so a later pop_state raises its "No
    // state to pop" error instead of restoring a moved-from state.
    g->pragmas.clear();
    g->saved.clear();
  }
  return 0;
}

}  // namespace

void PragmaContextClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<PragmaContextClass, &make_context>));
  s.push_back(py::slot(Py_tp_traverse, &context_traverse));
  s.push_back(py::slot(Py_tp_clear, &context_clear));
}

}  // namespace ombrel
