/*
 * Provides the Python-facing cache kinds, keys and entries, and turns a key into the text under
 * which a cache stores it. Constructors check their arguments one by one into a plain record;
 * getters, setters and slots then work on that record, and the kind travels as a number from 1 to
 * 4 that tables turn into names. cache_key_text joins the package's version data with the key's
 * fields, has the package's own Python function sign the result, and remembers answers per thread.
 * Failures come back as an error result or a null pointer with a Python exception set.
 */
#include "engine/src/cache/cache_types.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <unordered_map>

#include "core/src/loader/module_policy.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Args;
using py::Owned;

namespace {

// Rows follow the enum numbers 1 to 4. A new kind needs a row in each of the three tables, and the
// bounds in index_of and iter_next have to grow with them.
constexpr std::string_view TYPE_NAMES[] = {"source", "ast", "bytecode", "result"};
constexpr std::string_view SHORT_NAMES[] = {"Source", "Ast", "Bytecode", "Result"};
constexpr std::string_view REPRS[] = {"CacheType.SOURCE", "CacheType.AST", "CacheType.BYTECODE", "CacheType.RESULT"};

// Maps a kind number to its table row, so 3 gives row 2, "bytecode". A number outside 1 to 4 gives
// row 0, which keeps the look-up inside the tables.
std::size_t index_of(std::uint8_t n) { return n >= 1 && n <= 4 ? n - 1 : 0; }

// --- CacheType ----------------------------------------------------------------------

PyObject* type_value(const py::EnumRecord& r, PyObject*) {
  return py::new_str(TYPE_NAMES[index_of(r.value)]);
}

PyObject* type_str(const py::EnumRecord& r, PyObject*) { return py::new_str(TYPE_NAMES[index_of(r.value)]); }
PyObject* type_repr(const py::EnumRecord& r, PyObject*) { return py::new_str(REPRS[index_of(r.value)]); }
// Built from the same number that equality compares, so equal members hash alike. The values 1 to
// 4 also stay clear of -1, which Python reserves for a failed hash.
py::Result<Py_hash_t> type_hash(const py::EnumRecord& r, PyObject*) { return Py_hash_t(r.value); }

// Another type gets NotImplemented, which lets Python try the other operand. Between two members
// an ordering operator answers False instead of raising, so both AST < RESULT and AST > RESULT are
// False.
PyObject* type_richcompare(const py::EnumRecord& r, PyObject*, PyObject* other, int op) {
  if (!CacheTypeType::check(other)) return py::not_implemented();
  auto n = CacheTypeClass::number_of(other);
  if (!n) return nullptr;
  switch (op) {
    case Py_EQ: return PyBool_FromLong(r.value == *n);
    case Py_NE: return PyBool_FromLong(r.value != *n);
    default: return Py_NewRef(Py_False);
  }
}

PyObject* type_iter(const py::EnumRecord&, PyObject*) {
  auto it = CacheTypeIteratorType::create({});
  return it ? *it : nullptr;
}

// --- CacheTypeIterator --------------------------------------------------------------

PyObject* iter_self(PyObject* self) noexcept { return Py_NewRef(self); }

// Positions 0 to 3 give members 1 to 4, and position 4 and later raise StopIteration, so an
// exhausted iterator stays exhausted.
PyObject* iter_next(CacheTypeIteratorRecord& r, PyObject*) {
  std::uint64_t p = r.position;
  // The position stops at its maximum, because wrapping to 0 would start the members over.
  if (r.position != UINT64_MAX) ++r.position;
  if (p < 4) return CacheTypeClass::member(std::uint8_t(p + 1));
  PyErr_SetNone(PyExc_StopIteration);
  return nullptr;
}

// --- quoted prefixes ----------------------------------------------------------------

std::string quoted_prefix(std::string_view text) {
  std::size_t n = text.size();
  if (n > 30) {
    n = 30;
    // Cut before a character that the 30th byte would split.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::string out = "\"";
  escape_into(out, text.substr(0, n), false);
  return out + "\"";
}

const char* flag(bool b) { return b ? "true" : "false"; }

// --- CacheKey -----------------------------------------------------------------------

py::Result<CacheKeyRecord> make_key(const Args& a) {
  CacheKeyRecord r;
  auto content = a.as<std::string>(0);
  if (!content) return py::err();
  r.content = std::move(*content);
  auto type = a.as<py::MemberOf<CacheTypeClass>>(1);
  if (!type) return py::err();
  r.cache_type = *type;
  // The record's initial values serve as the fallbacks, so both flags are true when left out.
  for (auto [i, field] : {std::pair{2, &r.optimize}, std::pair{3, &r.tco_enabled}}) {
    auto b = a.as<bool>(i, *field);
    if (!b) return py::err();
    *field = *b;
  }
  // The fallback is moved out of the record, which is fine only because the field is assigned
  // again below.
  auto h = a.as<std::string>(4, std::move(r.module_policy_hash));
  if (!h) return py::err();
  r.module_policy_hash = std::move(*h);
  return r;
}

// The text is worked out at every call, so a change to a field of the key shows in the next one.
PyObject* key_to_string(const CacheKeyRecord& r, PyObject*) {
  auto text = cache_key_text(r);
  return text ? py::new_str(*text) : nullptr;
}

// Leaves out module_policy_hash, so two keys with the same repr can still have different key
// texts.
PyObject* key_repr(const CacheKeyRecord& r, PyObject*) {
  return py::new_str(fmt::format("CacheKey(content={}, cache_type={}, optimize={}, tco_enabled={})",
                                 quoted_prefix(r.content), SHORT_NAMES[index_of(r.cache_type)], flag(r.optimize),
                                 flag(r.tco_enabled)));
}

// --- CacheEntry ---------------------------------------------------------------------

py::Result<CacheEntryRecord> make_entry(const Args& a) {
  CacheEntryRecord r;
  auto key = a.as<std::string>(0);
  if (!key) return py::err();
  r.key = std::move(*key);
  // The entry takes its own reference to the caller's object and makes no copy.
  r.value = Owned::borrow(a[1]);
  auto type = a.as<py::MemberOf<CacheTypeClass>>(2);
  if (!type) return py::err();
  r.cache_type = *type;
  auto meta = metadata_argument(a, 3);
  if (!meta) return py::err();
  r.metadata = std::move(*meta);
  return r;
}

PyObject* entry_repr(const CacheEntryRecord& r, PyObject*) {
  return py::new_str(fmt::format("CacheEntry(key={}, cache_type={})", quoted_prefix(r.key),
                                 SHORT_NAMES[index_of(r.cache_type)]));
}

// A value held in a field through an owned reference, never None.
struct AnyObject {
  // A null reference is shown as None, so Python code never receives a null pointer from the
  // getter.
  static PyObject* read(const Owned& o) { return o ? o.new_ref() : py::none(); }
  static py::Result<Owned> write(PyObject* o) { return Owned::borrow(o); }
};

// The import machinery's own entry, whose fast path answers a module that
// is already in sys.modules without calling builtins.__import__: the key
// text asks for two modules at every lookup.
// With a non-empty from-list it returns the submodule itself.
Owned import_module(const char* name) {
  static PyObject* fromlist = Py_BuildValue("(s)", "__name__");  // kept for the process
  // With an empty from-list, asking for "ombrel.utils" would return the top package "ombrel".
  // Every module has __name__, so the entry in the list causes no further submodule import.
  return Owned::steal(PyImport_ImportModuleLevel(name, nullptr, nullptr, fromlist, 0));
}

// A module of the package as `import` would give it: the one in
// sys.modules when it is there (a plain dict look-up, which a key computed
// on every memoised call needs), else imported. Until the module has been
// seen whole once (`whole`), Python's own look-up is asked instead: it
// waits for a module another thread is still running, where the dict
// would hand it over half made.
Owned package_module(PyObject* name, bool& whole) {
  PyObject* found = nullptr;
  if (whole) {
    // PyDict_GetItemRef hands over a strong reference when it returns 1, which steal then takes
    // on. A None in sys.modules blocks an import, so it is not accepted as a module here and the
    // import below reports it.
    if (PyObject* modules = PyImport_GetModuleDict(); modules && PyDict_GetItemRef(modules, name, &found) > 0 &&
                                                      found != Py_None)
      return Owned::steal(found);
    Py_XDECREF(found);
    // A failed look-up is not final: its exception is cleared so that the import below starts
    // without one pending.
    PyErr_Clear();
  } else if ((found = PyImport_GetModule(name)) && found != Py_None) {
    whole = true;
    return Owned::steal(found);
  } else {
    Py_XDECREF(found);
    // A null result without an exception only means the module is not loaded yet; with one, the
    // look-up itself failed and the caller gets that error.
    if (PyErr_Occurred()) return Owned();
  }
  Owned m = import_module(PyUnicode_AsUTF8(name));
  // The flag is never set back to false. A failed import leaves it as it was, so the next call
  // tries again.
  whole = whole || bool(m);
  return m;
}

// The signature function of the package is deterministic, so its answers
// are kept per function object and dropped when that object, or the code
// it runs, is not the one they came from. Per thread: no lock.
struct SignatureMemo {
  // Holding references matters for the comparison by address: if the function were freed, a new
  // one could take its address and be mistaken for it.
  PyObject* function = nullptr;  // strong references, kept for the thread
  PyObject* code = nullptr;
  std::unordered_map<std::string, std::string> answers;
};
constexpr std::size_t SIGNATURE_MEMO_LIMIT = 4096;

py::Result<std::string> signature_of(PyObject* function, const std::string& input) {
  thread_local SignatureMemo memo;
  // A callable that is not a plain Python function has no code object to compare, so it is called
  // every time and its answers are not kept.
  PyObject* code = PyFunction_Check(function) ? PyFunction_GET_CODE(function) : nullptr;
  // The code is compared as well because assigning to __code__ changes what a function does while
  // the function object stays the same.
  bool same = code && memo.function == function && memo.code == code;
  if (same)
    if (auto it = memo.answers.find(input); it != memo.answers.end()) return it->second;
  Owned arg = Owned::steal(py::new_str(input));
  if (!arg) return py::err();
  Owned sig = Owned::steal(PyObject_CallOneArg(function, arg.get()));
  if (!sig) return py::err();
  auto s = py::to_string(sig.get());
  if (!s) return py::err();
  if (!code) return s;
  // The memo is switched over only after the call and the conversion have succeeded, so a failing
  // function leaves the earlier answers in place.
  if (!same) {
    Py_XSETREF(memo.function, Py_NewRef(function));
    Py_XSETREF(memo.code, Py_NewRef(code));
    memo.answers.clear();
  }
  // A full memo is emptied as a whole, which bounds its size without tracking which answers are in
  // use.
  if (memo.answers.size() >= SIGNATURE_MEMO_LIMIT) memo.answers.clear();
  memo.answers.emplace(input, *s);
  return s;
}

py::Result<std::string> str_attr(PyObject* module, PyObject* name) {
  Owned v = Owned::steal(PyObject_GetAttr(module, name));
  if (!v) return py::err();
  return py::to_string(v.get());
}

}  // namespace

std::string_view cache_type_name(std::uint8_t number) { return TYPE_NAMES[index_of(number)]; }

// Version data and the signature function are looked up at each call, so a replaced attribute
// takes effect at once; only the interned names and the two module flags persist between calls.
py::Result<std::string> cache_key_text(const CacheKeyRecord& key) {
  static PyObject *version_name, *utils_name, *signature_name, *date_name, *lang_name, *version_attr;
  if (!py::interned(version_name, "ombrel._version") || !py::interned(utils_name, "ombrel.utils") ||
      !py::interned(signature_name, "compute_signature") || !py::interned(date_name, "_get_build_date") ||
      !py::interned(lang_name, "__lang_id__") || !py::interned(version_attr, "__version__"))
    return py::err();
  static bool version_whole = false, utils_whole = false;
  Owned version = package_module(version_name, version_whole);
  if (!version) return py::err();
  auto lang = str_attr(version.get(), lang_name);
  if (!lang) return py::err();
  auto ver = str_attr(version.get(), version_attr);
  if (!ver) return py::err();
  Owned date = Owned::steal(PyObject_CallMethodNoArgs(version.get(), date_name));
  if (!date) return py::err();
  // Stands in when the package reports None as its build date, so the signed text keeps the same
  // layout.
  std::string build = "0000-00-00-00:00:00";
  if (date.get() != Py_None) {
    auto d = py::to_string(date.get());
    if (!d) return py::err();
    build = std::move(*d);
  }
  // Joined by hand: this runs on every memoised call.
  std::string input;
  // The 32 spare bytes cover the parts not counted here: 7 separators, a kind name of at most 8
  // bytes and two flags of at most 5 each, 25 in all.
  input.reserve(lang->size() + ver->size() + build.size() + key.content.size() + key.module_policy_hash.size() + 32);
  // The order and separators are part of every key: changing them changes all signatures, and
  // entries stored earlier are no longer found. The layout is
  // lang:version:build|content|type|optimize|tco|policy hash.
  for (std::string_view part : {std::string_view(*lang), std::string_view(":"), std::string_view(*ver),
                                std::string_view(":"), std::string_view(build), std::string_view("|"),
                                std::string_view(key.content), std::string_view("|"), cache_type_name(key.cache_type),
                                std::string_view("|"), std::string_view(flag(key.optimize)), std::string_view("|"),
                                std::string_view(flag(key.tco_enabled)), std::string_view("|"),
                                std::string_view(key.module_policy_hash)})
    input += part;
  Owned utils = package_module(utils_name, utils_whole);
  if (!utils) return py::err();
  Owned function = Owned::steal(PyObject_GetAttr(utils.get(), signature_name));
  if (!function) return py::err();
  auto s = signature_of(function.get(), input);
  if (!s) return py::err();
  std::string text = "ombrel:";
  text += cache_type_name(key.cache_type);
  text += ':';
  text += *s;
  return text;
}

py::Result<std::string> key_text_argument(const Args& a, std::size_t i, std::uint8_t* cache_type) {
  auto key = a.as<py::Of<CacheKeyClass>>(i);
  if (!key) return py::err();
  // The borrow guard lives until the function returns, because cache_key_text reads the record by
  // reference while it runs Python code.
  auto g = CacheKeyType::try_borrow(*key);
  if (!g) return py::err();
  // Written before the text is computed, so the caller may find it set even when the call then
  // fails.
  if (cache_type) *cache_type = (*g)->cache_type;
  return cache_key_text(**g);
}

// A dict passed in is held by reference, so later changes the caller makes to it show in whatever
// keeps it.
py::Result<Owned> metadata_argument(const Args& a, std::size_t i) {
  auto metadata = a.opt<py::DictArg>(i);
  if (!metadata) return py::err();
  if (*metadata) return Owned::borrow(**metadata);
  Owned d = Owned::steal(PyDict_New());
  if (!d) return py::err();
  return d;
}

// Tells three outcomes apart: an error, an absent argument (an empty optional) and a number. A
// Python bool is an int too, so True counts as 1.
py::Result<std::optional<std::uint64_t>> optional_u64_argument(const Args& a, std::size_t i) {
  PyObject* o = a[i];
  if (!a.given(i)) return std::optional<std::uint64_t>();
  if (PyLong_Check(o)) {
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // The conversion returns the all-ones value both on failure and for a genuine 2**64-1; only a
    // pending exception tells them apart.
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return std::optional<std::uint64_t>(v);
    // Only an overflow is reworded below. Another exception reaches the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return py::err();
    PyErr_Clear();
  }
  // A negative or oversized count is as wrong as a count of another type:
  // one TypeError naming the argument, not the conversion's bare overflow.
  std::string given;
  // An integer is shown by its value and anything else by its type, so -5 ends the message with
  // "not -5" and a string with "not 'str'".
  if (PyLong_Check(o)) {
    Owned text = Owned::steal(PyObject_Repr(o));
    const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // Python can refuse to print a huge integer; that exception then stands in place of the
    // TypeError.
    if (!s) return py::err();
    given = s;
  } else {
    given = fmt::format("'{}'", Py_TYPE(o)->tp_name);
  }
  PyErr_SetString(PyExc_TypeError,
                  fmt::format("{} argument '{}' must be None or an integer from 0 to 2**64-1, not {}",
                              py::converting_callable(*a.sig), a.sig->names[i], given)
                      .c_str());
  a.note(i);
  return py::err();
}

std::string hit_rate_text(std::uint64_t hits, std::uint64_t misses) {
  // Testing the sum first avoids dividing zero by zero. With 1 hit and 2 misses the rate is
  // 33.33..., printed as "33.3%".
  double rate = hits + misses == 0 ? 0.0 : double(hits) / double(hits + misses) * 100.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%%", rate);  // the C library rounds exact ties to even
  return buf;
}

// The table is static because the type keeps pointing at it after this call, and the empty element
// marks its end. The same holds for the other tables here.
PyGetSetDef* CacheTypeClass::getset() {
  static PyGetSetDef defs[] = {py::computed<CacheTypeClass, &type_value>("value"), {}};
  return defs;
}

void CacheTypeClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_repr, CacheTypeClass, &type_repr>());
  s.push_back(py::slot<Py_tp_str, CacheTypeClass, &type_str>());
  // Hash and comparison belong together: a type that defines tp_richcompare without tp_hash
  // becomes unhashable.
  s.push_back(py::slot<Py_tp_hash, CacheTypeClass, &type_hash>());
  s.push_back(py::slot<Py_nb_int, CacheTypeClass, &CacheTypeClass::as_int>());
  s.push_back(py::slot<Py_tp_richcompare, CacheTypeClass, &type_richcompare>());
  s.push_back(py::slot<Py_tp_iter, CacheTypeClass, &type_iter>());
}

void CacheTypeIteratorClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back({Py_tp_iter, reinterpret_cast<void*>(&iter_self)});
  // Advancing changes the position, hence the exclusive borrow; iter_self touches no record and is
  // installed directly.
  s.push_back(py::slot<Py_tp_iternext, CacheTypeIteratorClass, &iter_next, py::Borrow::Exclusive>());
}

PyMethodDef* CacheKeyClass::methods() {
  static PyMethodDef defs[] = {
      py::method<CacheKeyClass, "to_string()", &key_to_string>("Generate a unique cache key with xxhash."),
      {}};
  return defs;
}

PyGetSetDef* CacheKeyClass::getset() {
  using namespace py;
  static PyGetSetDef defs[] = {
      field<CacheKeyClass, &CacheKeyRecord::content, kind::Str, Writable>("content"),
      field<CacheKeyClass, &CacheKeyRecord::cache_type, kind::Member<CacheTypeClass>, Writable>("cache_type"),
      field<CacheKeyClass, &CacheKeyRecord::optimize, kind::Bool, Writable>("optimize"),
      field<CacheKeyClass, &CacheKeyRecord::tco_enabled, kind::Bool, Writable>("tco_enabled"),
      field<CacheKeyClass, &CacheKeyRecord::module_policy_hash, kind::Str, Writable>("module_policy_hash"),
      {}};
  return defs;
}

void CacheKeyClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<CacheKeyClass, &make_key>));
  s.push_back(py::slot<Py_tp_repr, CacheKeyClass, &key_repr>());
}

PyGetSetDef* CacheEntryClass::getset() {
  using namespace py;
  static PyGetSetDef defs[] = {
      field<CacheEntryClass, &CacheEntryRecord::key, kind::Str, Writable>("key"),
      field<CacheEntryClass, &CacheEntryRecord::value, AnyObject, Writable>("value"),
      field<CacheEntryClass, &CacheEntryRecord::cache_type, kind::Member<CacheTypeClass>, Writable>("cache_type"),
      field<CacheEntryClass, &CacheEntryRecord::metadata, kind::Dict, Writable>("metadata"),
      {}};
  return defs;
}

void CacheEntryClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<CacheEntryClass, &make_entry>));
  s.push_back(py::slot<Py_tp_repr, CacheEntryClass, &entry_repr>());
}

}  // namespace ombrel
