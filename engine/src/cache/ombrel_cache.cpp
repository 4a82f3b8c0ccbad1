/*
 * Puts two caches in front of a key/value backend: one for ASTs and bytecode, keyed by source text
 * and compile flags, and one for function calls, keyed by a text of the call. The first reaches
 * its backend through Python method calls, so an object with matching methods will do. The second
 * requires a MemoryCache, borrows its record directly and keeps an index from function name to
 * stored calls, which lets it drop one function's entries together. Both create an unbounded
 * MemoryCache when given no backend.
 */
#include "engine/src/cache/ombrel_cache.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/cache/cache_types.hpp"
#include "engine/src/cache/memory_cache.hpp"

namespace ombrel {

using py::Args;
using py::Owned;

namespace {

// Lower-case words for the two reprs, unlike Python's own True and False.
const char* flag(bool b) { return b ? "true" : "false"; }

// Returns an empty Owned if creation fails; callers test for that and pass the failure on.
Owned new_unbounded_memory_cache() {
  auto o = MemoryCacheType::create(MemoryCacheRecord{});
  return o ? Owned::steal(*o) : Owned();
}

// --- OmbrelCache --------------------------------------------------------------------

py::Result<OmbrelCacheRecord> make(const Args& a) {
  // The flags are read before the backend is chosen, so a bad flag fails without creating a cache.
  // All three default to true.
  OmbrelCacheRecord r;
  auto s = a.as<bool>(1, true);
  if (!s) return py::err();
  auto t = a.as<bool>(2, true);
  if (!t) return py::err();
  auto b = a.as<bool>(3, true);
  if (!b) return py::err();
  r.cache_source = *s;
  r.cache_ast = *t;
  r.cache_bytecode = *b;
  // A given backend is not checked for its methods here; one that lacks get or set raises when
  // that method is first called.
  r.backend = a[0] && a[0] != Py_None ? Owned::borrow(a[0]) : new_unbounded_memory_cache();
  if (!r.backend) return py::err();
  return r;
}

// The key covers content, kind and both flags, so the same source compiled with different flags
// gets separate entries.
Owned make_key(std::string content, CacheKind kind, bool optimize, bool tco) {
  auto o = CacheKeyType::create({std::move(content), std::uint8_t(kind), optimize, tco, {}});
  return o ? Owned::steal(*o) : Owned();
}

// Checked arguments of a get: source, optimize, tco_enabled.
struct Request {
  std::string source;
  bool optimize = true, tco = true;
};
// The caller passes the argument positions because they differ: a get has the flags at 1 and 2,
// while a set has the value at 1 and the flags at 2 and 3.
py::Result<Request> request(const Args& a, std::size_t source, std::size_t optimize, std::size_t tco) {
  Request q;
  auto s = a.as<std::string>(source);
  if (!s) return py::err();
  q.source = std::move(*s);
  auto o = a.as<bool>(optimize, true);
  if (!o) return py::err();
  auto t = a.as<bool>(tco, true);
  if (!t) return py::err();
  q.optimize = *o;
  q.tco = *t;
  return q;
}

// Shared by the AST and bytecode getters; kind goes into the key and on is the matching cache
// flag.
PyObject* cached_get(const OmbrelCacheRecord& r, const Args& a, CacheKind kind, bool on) {
  auto q = request(a, 0, 1, 2);
  if (!q) return nullptr;
  // Tested after the arguments are read, so a wrong argument type raises even when this kind of
  // caching is off. The backend is not called in that case.
  if (!on) return py::none();
  Owned key = make_key(std::move(q->source), kind, q->optimize, q->tco);
  if (!key) return nullptr;
  Owned found = Owned::steal(PyObject_CallMethod(r.backend.get(), "get", "O", key.get()));
  if (!found) return nullptr;
  // A miss. Passing on the reference already held avoids taking a second one.
  if (found.get() == Py_None) return found.release();
  // The backend may be any Python object, so what it returns is checked before being treated as an
  // entry.
  if (!CacheEntryType::check(found.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'CacheEntry'", py::type_name(found.get()).c_str());
    return nullptr;
  }
  // The caller gets only the stored value, so a stored None looks the same as a miss.
  return PyObject_GetAttrString(found.get(), "value");
}

PyObject* cached_set(const OmbrelCacheRecord& r, const Args& a, CacheKind kind, bool on) {
  auto q = request(a, 0, 2, 3);
  if (!q) return nullptr;
  // Only checks that metadata, when given, is a dict; the object itself is taken from a[4] below.
  if (!a.opt<py::DictArg>(4)) return nullptr;
  if (!on) return py::none();
  Owned key = make_key(std::move(q->source), kind, q->optimize, q->tco);
  if (!key) return nullptr;
  // An omitted argument is a null pointer, which cannot be passed through the "O" format, so None
  // stands in for it.
  PyObject* meta = a[4] ? a[4] : Py_None;
  // The method's result is dropped; only a null, meaning an exception, matters.
  Owned done = Owned::steal(PyObject_CallMethod(r.backend.get(), "set", "OOO", key.get(), a[1], meta));
  return done ? py::none() : nullptr;
}

PyObject* get_parsed(const OmbrelCacheRecord& r, PyObject*, const Args& a) {
  return cached_get(r, a, CacheKind::Ast, r.cache_ast);
}
PyObject* get_bytecode(const OmbrelCacheRecord& r, PyObject*, const Args& a) {
  return cached_get(r, a, CacheKind::Bytecode, r.cache_bytecode);
}

PyObject* set_parsed(const OmbrelCacheRecord& r, PyObject*, const Args& a) {
  return cached_set(r, a, CacheKind::Ast, r.cache_ast);
}
PyObject* set_bytecode(const OmbrelCacheRecord& r, PyObject*, const Args& a) {
  return cached_set(r, a, CacheKind::Bytecode, r.cache_bytecode);
}

// The backend is not asked which entries belong to a source, so every key that could exist is
// deleted: 4 kinds times 4 flag pairs makes 16 delete calls. The first error ends the loop, and
// deletions already made are not undone.
PyObject* invalidate_all(const OmbrelCacheRecord& r, PyObject*, const Args& a) {
  auto source = a.as<std::string>(0);
  if (!source) return nullptr;
  for (CacheKind kind : {CacheKind::Source, CacheKind::Ast, CacheKind::Bytecode, CacheKind::Result})
    for (auto [opt, tco] : {std::pair{true, true}, {true, false}, {false, true}, {false, false}}) {
      // source is copied each time because make_key consumes its content and the next round needs
      // it again.
      Owned key = make_key(*source, kind, opt, tco);
      if (!key) return nullptr;
      Owned done = Owned::steal(PyObject_CallMethod(r.backend.get(), "delete", "O", key.get()));
      if (!done) return nullptr;
    }
  return py::none();
}

// Empties the whole backend, including entries that other users of the same backend object put
// there.
PyObject* clear(const OmbrelCacheRecord& r, PyObject*) {
  Owned done = Owned::steal(PyObject_CallMethod(r.backend.get(), "clear", nullptr));
  return done ? py::none() : nullptr;
}

PyObject* stats(const OmbrelCacheRecord& r, PyObject*) {
  Owned d = Owned::steal(PyObject_CallMethod(r.backend.get(), "stats", nullptr));
  if (!d) return nullptr;
  // PyDict_SetItemString below needs a real dict, and a custom backend could return something
  // else.
  if (!PyDict_Check(d.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'dict'", py::type_name(d.get()).c_str());
    return nullptr;
  }
  Owned config = Owned::steal(Py_BuildValue("{s:O,s:O,s:O}", "cache_source", r.cache_source ? Py_True : Py_False,
                                            "cache_ast", r.cache_ast ? Py_True : Py_False, "cache_bytecode",
                                            r.cache_bytecode ? Py_True : Py_False));
  // Adds the settings to the very dict the backend returned, beside its own statistics. The dict
  // takes its own reference to config.
  if (!config || PyDict_SetItemString(d.get(), "cache_config", config.get()) < 0) return nullptr;
  return d.release();
}

// Shows the backend's type name rather than its repr, so a backend's contents are never printed.
PyObject* repr(const OmbrelCacheRecord& r, PyObject*) {
  Owned name = Owned::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(r.backend.get())),
                                                   "__qualname__"));
  if (!name) return nullptr;
  auto text = py::to_string(name.get());
  if (!text) return nullptr;
  return py::new_str(fmt::format("OmbrelCache(backend={}, source={}, ast={}, bytecode={})", *text,
                                 flag(r.cache_source), flag(r.cache_ast), flag(r.cache_bytecode)));
}

// --- Memoization --------------------------------------------------------------------

// A fault replaces whatever Python error led to it.
[[noreturn]] void memo_fault(const char* what) {
  PyErr_Clear();
  py::fault(what);
}

// Does not return on failure, so callers use the text without a check.
std::string repr_text(PyObject* o) {
  Owned r = Owned::steal(PyObject_Repr(o));
  if (!r) memo_fault("repr() failed inside a memoisation call text");
  auto s = py::to_string(r.get());
  if (!s) memo_fault("repr() did not give a str inside a memoisation call text");
  return std::move(*s);
}

// "{name}({positional}{,}{keywords})", keywords sorted by name.
std::string call_text(std::string_view name, PyObject* args, PyObject* kwargs) {
  // Two calls share an entry when this text is the same. For name f, args (1, 'a') and kwargs
  // {'y': 2, 'x': 3} it is f(1,'a',x=3,y=2); with no arguments it is f().
  std::string pos;
  if (PyTuple_Check(args))
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
      Owned item = Owned::borrow(PyTuple_GET_ITEM(args, i));
      pos += (i ? "," : "") + repr_text(item.get());
    }
  std::string kw;
  if (PyDict_Check(kwargs)) {
    std::vector<std::pair<std::string, std::string>> items;
    Py_ssize_t n = PyDict_GET_SIZE(kwargs), p = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &p, &k, &v)) {
      if (!PyUnicode_Check(k)) memo_fault("a keyword name of a memoised call is not a str");
      // PyDict_Next lends its references, and the repr below can run Python code that changes the
      // dict, so both objects are held until this round ends.
      Owned key = Owned::borrow(k), value = Owned::borrow(v);
      auto name_text = py::to_string(key.get());
      if (!name_text) memo_fault("a keyword name of a memoised call cannot be read");
      items.emplace_back(std::move(*name_text), repr_text(value.get()));
      // Checked after repr has run and before the next PyDict_Next, whose position is not reliable
      // once the dict has been resized.
      if (PyDict_GET_SIZE(kwargs) != n) memo_fault("dictionary changed size during iteration");
    }
    // Sorting makes the order of keywords irrelevant: f(x=3, y=2) and f(y=2, x=3) find the same
    // entry.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < items.size(); ++i) kw += (i ? "," : "") + items[i].first + "=" + items[i].second;
  }
  std::string text(name);
  text += '(';
  text += pos;
  // The separating comma is needed only when both parts have text, as f(1) and f(x=3) show.
  if (!pos.empty() && !kw.empty()) text += ',';
  text += kw;
  text += ')';
  return text;
}

// Every memoised call uses the Result kind with both flags false. Storing, look-up and
// invalidation must all build their keys here, or they would miss each other's entries.
CacheKeyRecord memo_key(std::string call) {
  return {std::move(call), std::uint8_t(CacheKind::Result), false, false, {}};
}

// The backend's record, held exclusively for the guard's life; another use
// at that moment is a fault of the caller.
MemoryCacheType::Exclusive backend_mut(const MemoizationRecord& r) {
  // Callers build the call text before coming here, because repr can run Python code that uses the
  // same backend, which would then be found already borrowed.
  auto g = MemoryCacheType::try_borrow_mut(r.backend.get());
  if (!g) {
    PyErr_Clear();
    py::fault("Already borrowed");
  }
  return std::move(*g);
}

py::Result<MemoizationRecord> make_memo(const Args& a) {
  MemoizationRecord r;
  // Two levels again: a failed outer result is a wrong type, an empty inner one means no backend
  // was given. Only a MemoryCache is accepted, as the methods below work on its record.
  auto backend = a.opt<py::Of<MemoryCacheClass>>(0);
  if (!backend) return py::err();
  if (*backend) {
    r.backend = Owned::borrow(**backend);
  } else {
    r.backend = new_unbounded_memory_cache();
    if (!r.backend) return py::err();
  }
  return r;
}

// whole selects the full CacheEntry; otherwise only the stored value is returned, without building
// an entry object.
PyObject* lookup(MemoizationRecord& r, const Args& a, bool whole) {
  auto name = a.as<std::string>(0);
  if (!name) return nullptr;
  // Comes before the call text is built, so a disabled cache runs no repr and counts neither a hit
  // nor a miss.
  if (!r.enabled) return py::none();
  auto text = cache_key_text(memo_key(call_text(*name, a[1], a[2])));
  if (!text) return nullptr;
  // The temporary guard lasts until the end of the full expression, so the record stays borrowed
  // for the whole look-up.
  if (!whole) return backend_mut(r)->get_value(*text);
  return backend_mut(r)->get(*text);
}
PyObject* memo_get(MemoizationRecord& r, PyObject*, const Args& a) { return lookup(r, a, false); }
PyObject* memo_get_entry(MemoizationRecord& r, PyObject*, const Args& a) { return lookup(r, a, true); }

PyObject* memo_set(MemoizationRecord& r, PyObject*, const Args& a) {
  auto name = a.as<std::string>(0);
  if (!name) return nullptr;
  if (!r.enabled) return py::none();
  // Kept in a variable because it is needed twice: for the key text and for the index entry at the
  // end.
  std::string call = call_text(*name, a[1], a[2]);
  auto text = cache_key_text(memo_key(call));
  if (!text) return nullptr;
  Owned keys = Owned::steal(PyList_New(0));
  if (!keys) return nullptr;
  // Collects the keyword names for the metadata in the dict's own order; only the call text sorts
  // them.
  if (PyDict_Check(a[2])) {
    Py_ssize_t p = 0;
    PyObject *k, *v;
    while (PyDict_Next(a[2], &p, &k, &v))
      if (PyList_Append(keys.get(), k) < 0) return nullptr;
  }
  // For f(1, b=2) this gives func_name 'f', args_count 1 and kwargs_keys ['b']. The name is passed
  // with its length, so an embedded null character does not cut it short.
  Owned meta = Owned::steal(Py_BuildValue("{s:s#,s:n,s:O}", "func_name", name->data(), Py_ssize_t(name->size()),
                                          "args_count", PyTuple_Check(a[1]) ? PyTuple_GET_SIZE(a[1]) : Py_ssize_t(0),
                                          "kwargs_keys", keys.get()));
  if (!meta) return nullptr;
  // text is copied here because the index takes the original on the next line. The index is
  // written after the backend, so it never lists a call that was not stored.
  backend_mut(r)->set(*text, Owned::borrow(a[3]), std::move(meta), std::uint8_t(CacheKind::Result));
  r.func_index[*name].emplace_back(std::move(call), std::move(*text));
  return py::none();
}

// Works whether or not the cache is enabled. Without a name it empties the backend and returns how
// many entries that held, including any stored there by other users of the same MemoryCache;
// clearing also resets its hit and miss counters.
PyObject* memo_invalidate(MemoizationRecord& r, PyObject*, const Args& a) {
  if (!a[0] || a[0] == Py_None) {
    std::size_t count;
    {
      auto backend = backend_mut(r);
      // Must be read before clear, which leaves the size at 0.
      count = backend->entries.size();
      backend->clear();
    }
    r.func_index.clear();
    return PyLong_FromSize_t(count);
  }
  auto name = a.as<std::string>(0);
  if (!name) return nullptr;
  auto it = r.func_index.find(*name);
  // No call has been indexed under this name, so the backend need not be borrowed.
  if (it == r.func_index.end()) return PyLong_FromLong(0);
  std::size_t count = 0;
  {
    auto backend = backend_mut(r);
    for (const auto& [call, stored] : it->second) {
      auto text = cache_key_text(memo_key(call));
      if (!text) return nullptr;
      // Adds 1 only for an entry really removed. If f(1) was set twice and f(2) once, the index
      // holds three pairs, but the second f(1) finds nothing and the count is 2. Entries already
      // evicted add nothing either.
      count += backend->remove(*text);
    }
  }
  // Done last: if a key text fails above, the index keeps its list and the call can be repeated.
  r.func_index.erase(it);
  return PyLong_FromSize_t(count);
}

PyObject* memo_invalidate_key(MemoizationRecord& r, PyObject*, const Args& a) {
  auto name = a.as<std::string>(0);
  if (!name) return nullptr;
  std::string call = call_text(*name, a[1], a[2]);
  auto text = cache_key_text(memo_key(call));
  if (!text) return nullptr;
  auto again = cache_key_text(memo_key(call));
  if (!again) return nullptr;
  if (!backend_mut(r)->remove(*again)) Py_RETURN_FALSE;
  if (auto it = r.func_index.find(*name); it != r.func_index.end()) {
    // Removes every pair with this key text, since setting the same call repeatedly adds one pair
    // each time.
    std::erase_if(it->second, [&](const auto& pair) { return pair.second == *text; });
    // An empty list is not kept, so a name stays in the index only while it has calls.
    if (it->second.empty()) r.func_index.erase(it);
  }
  Py_RETURN_TRUE;
}

PyObject* memo_enable(MemoizationRecord& r, PyObject*) {
  r.enabled = true;
  return py::none();
}
// Stored entries and the index are kept, so earlier results are found again after enable.
PyObject* memo_disable(MemoizationRecord& r, PyObject*) {
  r.enabled = false;
  return py::none();
}

PyObject* memo_stats(const MemoizationRecord& r, PyObject*) {
  // Reading needs only a shared borrow, so it fails only while someone holds the record
  // exclusively.
  auto g = MemoryCacheType::try_borrow(r.backend.get());
  if (!g) {
    PyErr_Clear();
    py::fault("Already mutably borrowed");
  }
  Owned d = Owned::steal((*g)->stats());
  // stats builds a new dict for each call, so adding a key here changes nothing in the backend.
  if (!d || PyDict_SetItemString(d.get(), "enabled", r.enabled ? Py_True : Py_False) < 0) return nullptr;
  return d.release();
}

PyObject* memo_repr(const MemoizationRecord& r, PyObject*) {
  Owned name = Owned::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(r.backend.get())), "__name__"));
  // Printed when the type's name cannot be read or is not a str; the error from a failed read is
  // cleared below, so repr still gives a text.
  std::string text = "Unknown";
  if (name && PyUnicode_Check(name.get()))
    text = PyUnicode_AsUTF8(name.get());
  PyErr_Clear();
  return py::new_str(fmt::format("Memoization(backend={}, enabled={})", text, flag(r.enabled)));
}

}  // namespace

PyMethodDef* OmbrelCacheClass::methods() {
  using C = OmbrelCacheClass;
  // The parameter order in each signature fixes the positions the handlers read: source is 0 and,
  // for the setters, metadata is 4. Change both together.
  static PyMethodDef defs[] = {
      py::method<C, "get_parsed(source, optimize=True, tco_enabled=True)", &get_parsed>(
          "Retrieve AST from cache."),
      py::method<C, "set_parsed(source, ast, optimize=True, tco_enabled=True, metadata=None)", &set_parsed>(
          "Store AST in cache."),
      py::method<C, "get_bytecode(source, optimize=True, tco_enabled=True)", &get_bytecode>(
          "Retrieve bytecode from cache."),
      py::method<C, "set_bytecode(source, bytecode, optimize=True, tco_enabled=True, metadata=None)",
                 &set_bytecode>("Store bytecode in cache."),
      py::method<C, "invalidate_all(source)", &invalidate_all>(
          "Invalidate all cache entries for a given source."),
      py::method<C, "clear()", &clear>("Clear the entire cache."),
      py::method<C, "stats()", &stats>("Return cache statistics."),
      {}};
  return defs;
}

// Registers construction and repr; make runs for each new object and supplies its record.
void OmbrelCacheClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<OmbrelCacheClass, &make>));
  s.push_back(py::slot<Py_tp_repr, OmbrelCacheClass, &repr>());
}

PyMethodDef* MemoizationClass::methods() {
  using C = MemoizationClass;
  using B = py::Borrow;
  // Exclusive access goes to the methods whose handlers take the record as non-const; stats only
  // reads it.
  static PyMethodDef defs[] = {
      py::method<C, "get(func_name, args, kwargs)", &memo_get, B::Exclusive>(
          "Retrieve cached value (returns None on miss - cannot distinguish\na cached None from a miss; use "
          "`get_entry` for that)."),
      py::method<C, "get_entry(func_name, args, kwargs)", &memo_get_entry, B::Exclusive>(
          "Retrieve the full CacheEntry on hit, None on miss.\nUnlike `get`, this lets callers distinguish a "
          "cached None value\nfrom a cache miss."),
      py::method<C, "set(func_name, args, kwargs, result)", &memo_set, B::Exclusive>(
          "Store result in the cache."),
      py::method<C, "invalidate(func_name=None)", &memo_invalidate, B::Exclusive>(
          "Invalidate cache entries.\n\nIf func_name is None, invalidates entire cache.\nReturns number of "
          "entries invalidated."),
      py::method<C, "invalidate_key(func_name, args, kwargs)", &memo_invalidate_key, B::Exclusive>(
          "Invalidate a specific cache entry."),
      py::method<C, "enable()", &memo_enable, B::Exclusive>("Enable the cache."),
      py::method<C, "disable()", &memo_disable, B::Exclusive>("Disable the cache."),
      py::method<C, "stats()", &memo_stats>("Return cache statistics."),
      {}};
  return defs;
}

// make_memo builds the record, so a Memoization has a backend from the start and the methods need
// not test for one.
void MemoizationClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<MemoizationClass, &make_memo>));
  s.push_back(py::slot<Py_tp_repr, MemoizationClass, &memo_repr>());
}

}  // namespace ombrel
