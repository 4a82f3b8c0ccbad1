#pragma once
// Reading an exact dict's table in place, for a key whose hash and
// comparisons run no code: an exact str, or a small integer word (whose
// object need not be made). Python's own lookup pays for its generality
// (the kinds of tables, the error paths, a comparison that may run code)
// about a hundred instructions where the everyday `d["name"]` needs twenty.
//
// The table's layout is private to the interpreter: it is read only for
// the version it was written from, and only once a lookup of known dicts
// through it has agreed with Python's own (dict_probe_known); anything
// else, and any entry whose comparison Python would have to make itself,
// answers "unknown" and the caller asks Python.
#include <Python.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace ombrel {

namespace dict_layout {

// The keys object of a dict with its values in its entries (a combined
// table), as the interpreter's version below lays it out.
struct Keys {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;  // 0: any keys, 1: strs only, 2: split (values elsewhere)
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
  char indices[];
};
struct StrEntry {
  PyObject* key;
  PyObject* value;
};
struct AnyEntry {
  Py_hash_t hash;
  PyObject* key;
  PyObject* value;
};
constexpr uint8_t ANY_KEYS = 0, STR_KEYS = 1;
constexpr Py_ssize_t EMPTY = -1;  // a slot never used: the probe ends

inline Py_ssize_t index_at(const Keys* k, size_t i) {
  if (k->log2_size < 8) return reinterpret_cast<const int8_t*>(k->indices)[i];
  if (k->log2_size < 16) {
    int16_t v;
    std::memcpy(&v, k->indices + 2 * i, 2);
    return v;
  }
  if (k->log2_size >= 32) {
    int64_t v;
    std::memcpy(&v, k->indices + 8 * i, 8);
    return Py_ssize_t(v);
  }
  int32_t v;
  std::memcpy(&v, k->indices + 4 * i, 4);
  return v;
}
inline const char* entries(const Keys* k) { return k->indices + (size_t(1) << k->log2_index_bytes); }

// Python's strings are canonical: equal ones have one width.
inline bool same_text(PyObject* x, PyObject* y) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(x);
  return n == PyUnicode_GET_LENGTH(y) && PyUnicode_KIND(x) == PyUnicode_KIND(y) &&
         std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y), size_t(n) * PyUnicode_KIND(x)) == 0;
}

// The `n` bytes (1 to 16) at `a` and `b` alike, read as at most two
// overlapping words each, all inside the texts.
inline bool short_bytes_equal(const char* a, const char* b, size_t n) {
  auto word = [](const char* p, size_t at, auto zero) {
    decltype(zero) w;
    std::memcpy(&w, p + at, sizeof w);
    return w;
  };
  if (n >= 8)
    return word(a, 0, uint64_t{}) == word(b, 0, uint64_t{}) && word(a, n - 8, uint64_t{}) == word(b, n - 8, uint64_t{});
  if (n >= 4)
    return word(a, 0, uint32_t{}) == word(b, 0, uint32_t{}) && word(a, n - 4, uint32_t{}) == word(b, n - 4, uint32_t{});
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

// The state bits of a str that say its characters are ASCII right after
// its head, as the interpreter below lays them out (dict_probe_check
// checks them): both strs' read at once.
constexpr uint32_t COMPACT_ASCII = 0x60;
inline uint32_t str_state(PyObject* s) {
  uint32_t w;
  std::memcpy(&w, &reinterpret_cast<PyASCIIObject*>(s)->state, sizeof w);
  return w;
}
inline bool both_compact_ascii(PyObject* x, PyObject* y) {
  return (str_state(x) & str_state(y) & COMPACT_ASCII) == COMPACT_ASCII;
}

// Whether two strs of one hash are equal: 1 or 0, or -1 where the small
// form (`SMALL`, no calls nor loops of its own) leaves the texts of two
// objects to the full lookup. Keys equal in text but made apart (a node
// named by an f-string, a field split off a line) are everyday: short
// ASCII ones are compared without a call.
template <bool SMALL>
inline int text_equal(PyObject* x, PyObject* y) {
  if constexpr (SMALL) return (void)x, (void)y, -1;
  Py_ssize_t n = PyUnicode_GET_LENGTH(x);
  if (n == PyUnicode_GET_LENGTH(y) && size_t(n) - 1 < 16 && both_compact_ascii(x, y)) {
    constexpr size_t HEAD = sizeof(PyASCIIObject);  // the characters follow the head
    return short_bytes_equal(reinterpret_cast<const char*>(x) + HEAD, reinterpret_cast<const char*>(y) + HEAD,
                             size_t(n));
  }
  return same_text(x, y);
}

inline Py_hash_t str_hash(PyObject* s) { return reinterpret_cast<PyASCIIObject*>(s)->hash; }

// The small probe's answer where it stops at an entry of a table of strs
// whose key has the hash but is another object: -2 less the slot of the
// index that names the entry (the probe's own count, kept in a register
// where the entry's would take another), which dict_entry_str then reads;
// -1 past what an int holds.
inline int entry_answer(size_t slot) { return slot < size_t(INT_MAX) - 2 ? int(-2 - int64_t(slot)) : -1; }

// Walks the slots `hash` probes in `k`'s index, as the interpreter does:
// `at(ix, slot)` for each used entry (`slot` the index's slot naming it)
// answers 1 (found), -1 (unknown) or 0 (go on); a slot never used ends the
// walk, absent.
template <class At>
[[gnu::always_inline]] inline int probe(const Keys* k, Py_hash_t hash, At&& at) {
  size_t mask = (size_t(1) << k->log2_size) - 1, perturb = size_t(hash), i = size_t(hash) & mask;
  for (;;) {
    Py_ssize_t ix = index_at(k, i);
    if (ix >= 0) {
      if (int r = at(ix, i)) return r;
    } else if (ix == EMPTY) {
      return 0;
    }
    perturb >>= 5;
    i = mask & (i * 5 + perturb + 1);
  }
}
// An entry's value as a probe's answer: a deleted value is for Python to read.
inline int take(PyObject* value, PyObject*& found) {
  found = value;
  return value ? 1 : -1;
}

}  // namespace dict_layout

// Whether the layout above is this interpreter's (checked once, on first
// use, against Python's own lookups).
bool dict_probe_check();
inline int8_t dict_probe_state = 0;  // 0: not checked yet, 1: known, -1: not
inline bool dict_probe_known() {
  if (dict_probe_state == 0) [[unlikely]]
    dict_probe_state = dict_probe_check() ? 1 : -1;
  return dict_probe_state > 0;
}

// The probes below come in two forms: the full one, and a small one
// (`SMALL`) that calls nothing, for the front paths that take the
// everyday `d["name"]` and `k in d` in a few registers and no frame of
// their own; it answers "unknown" where the full one would call (a layout
// not checked yet, a str whose hash is not made yet, a long text to
// compare), which the full one then decides.

// The item exact dict `d` holds under exact str `key` (borrowed) in
// `found`: 1 found, 0 absent, -1 unknown (a split table, an entry Python
// would compare itself), nothing changed. The small form answers an entry
// of a table of strs whose text is left to compare as entry_answer does. `at`, when given, is set to one
// more than the index of the entry of a table of strs that holds `key`
// itself, where the probe meets it (see const_key_read).
template <bool SMALL = false>
[[gnu::always_inline]] inline int dict_probe_str(PyObject* d, PyObject* key, PyObject*& found,
                                                 uint32_t* at = nullptr) {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
  using namespace dict_layout;
  auto* mp = reinterpret_cast<PyDictObject*>(d);
  if (mp->ma_values || !(SMALL ? dict_probe_state > 0 : dict_probe_known())) [[unlikely]]
    return -1;
  Py_hash_t hash = str_hash(key);
  // A string made since (a field split off a line) has its hash made now
  // and kept, as Python's lookup would; a str's hash cannot fail.
  if (hash == -1) [[unlikely]] {
    if (SMALL) return -1;
    hash = PyUnicode_Type.tp_hash(key);
  }
  const Keys* k = reinterpret_cast<const Keys*>(mp->ma_keys);
  if (k->kind == STR_KEYS) [[likely]] {
    auto* e = reinterpret_cast<const StrEntry*>(entries(k));
    return probe(k, hash, [&](Py_ssize_t ix, [[maybe_unused]] size_t slot) {
      PyObject* ek = e[ix].key;
      if (ek == key) {
        if (at) *at = uint32_t(ix) + 1;
        return take(e[ix].value, found);
      }
      if (str_hash(ek) != hash) return 0;
      if constexpr (SMALL) return entry_answer(slot);
      int same = text_equal<false>(ek, key);
      return same > 0 ? take(e[ix].value, found) : same;
    });
  }
  if (k->kind != ANY_KEYS) return -1;
  auto* e = reinterpret_cast<const AnyEntry*>(entries(k));
  return probe(k, hash, [&](Py_ssize_t ix, [[maybe_unused]] size_t slot) {
    PyObject* ek = e[ix].key;
    if (ek == key) return take(e[ix].value, found);
    if (e[ix].hash != hash) return 0;
    // Another object of the same hash: only a str compares without code.
    if (Py_TYPE(ek) != &PyUnicode_Type) return -1;
    int same = text_equal<SMALL>(ek, key);
    return same > 0 ? take(e[ix].value, found) : same;
  });
#else
  (void)d, (void)key, (void)found, (void)at;
  return -1;
#endif
}

// The item exact dict `d` holds under exact str `key` where the small
// probe stopped at the entry its answer `r` (below -1, see entry_answer)
// names, nothing changed since: 1 with it in `found` when that entry's key
// has `key`'s text (the entry Python's lookup stops at too: the first of
// the probe's entries that holds the key itself or its hash), -1 else,
// which the full probe decides.
[[gnu::always_inline]] inline int dict_entry_str(PyObject* d, PyObject* key, int r, PyObject*& found) {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
  using namespace dict_layout;
  const Keys* k = reinterpret_cast<const Keys*>(reinterpret_cast<PyDictObject*>(d)->ma_keys);
  // The probe read this slot of this table of strs, which names a used
  // entry, since when nothing ran.
  const StrEntry& e = reinterpret_cast<const StrEntry*>(entries(k))[index_at(k, size_t(-2 - int64_t(r)))];
  return text_equal<false>(e.key, key) > 0 ? take(e.value, found) : -1;
#else
  (void)d, (void)key, (void)r, (void)found;
  return -1;
#endif
}

// The item of exact dict `d` under exact str `key` when entry `at - 1` of
// its table holds `key` itself (a guess dict_probe_str's `at` made): null
// for any other entry or table, and for `at` 0. A table of strs holds each
// key once, and only exact strs, so the entry holding the very object is
// the one Python's lookup finds; a deleted entry holds no key, and
// entries past the used ones are not read.
[[gnu::always_inline]] inline PyObject* dict_hinted_str(PyObject* d, PyObject* key, uint32_t at) {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
  using namespace dict_layout;
  auto* mp = reinterpret_cast<PyDictObject*>(d);
  const Keys* k = reinterpret_cast<const Keys*>(mp->ma_keys);
  const size_t ix = size_t(at) - 1;  // none: past any table
  if (mp->ma_values || k->kind != STR_KEYS || ix >= size_t(k->nentries)) return nullptr;
  const StrEntry& e = reinterpret_cast<const StrEntry*>(entries(k))[ix];
  return e.key == key ? e.value : nullptr;
#else
  (void)d, (void)key, (void)at;
  return nullptr;
#endif
}

// The same for the int of value `v` (|v| below 2**60), without its object:
// a table of strs holds no such key; in another, an entry of the same hash
// must be an exact int to be compared here.
template <bool SMALL = false>
[[gnu::always_inline]] inline int dict_probe_int(PyObject* d, int64_t v, PyObject*& found) {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
  using namespace dict_layout;
  auto* mp = reinterpret_cast<PyDictObject*>(d);
  if (mp->ma_values || !(SMALL ? dict_probe_state > 0 : dict_probe_known())) [[unlikely]]
    return -1;
  const Keys* k = reinterpret_cast<const Keys*>(mp->ma_keys);
  if (k->kind == STR_KEYS) return 0;  // no str equals an int, and comparing them runs no code
  if (k->kind != ANY_KEYS) return -1;
  Py_hash_t hash = v == -1 ? -2 : Py_hash_t(v);  // an int's hash is itself below the modulus
  auto* e = reinterpret_cast<const AnyEntry*>(entries(k));
  return probe(k, hash, [&](Py_ssize_t ix, [[maybe_unused]] size_t slot) {
    if (e[ix].hash != hash) return 0;
    auto* ek = reinterpret_cast<PyLongObject*>(e[ix].key);
    if (Py_TYPE(ek) != &PyLong_Type || !PyUnstable_Long_IsCompact(ek)) return -1;
    return PyUnstable_Long_CompactValue(ek) == v ? take(e[ix].value, found) : 0;
  });
#else
  (void)d, (void)v, (void)found;
  return -1;
#endif
}

}  // namespace ombrel
