/*
 * Keeps cached Python values in an insertion-ordered hash map and exposes it as a Python class.
 * The record's own operations take finished key texts, so C++ code holding the record can call
 * them directly; the small functions below them turn Python arguments into key texts and then
 * forward. Look-ups update the hit and miss counters that the statistics report. References that
 * leave the map are released only after the map is consistent again, because releasing one can run
 * Python code.
 */
#include "engine/src/cache/memory_cache.hpp"

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Args;
using py::Owned;

// A hit gives a new CacheEntry, so a stored None can be told from a miss. It is counted before the
// entry is built and stays counted if building fails.
PyObject* MemoryCacheRecord::get(const std::string& text) {
  auto it = entries.find(text);
  if (it == entries.end()) {
    ++misses;
    return py::none();
  }
  ++hits;
  const StoredEntry& e = it->second;
  auto o = CacheEntryType::create({e.key, e.value, e.cache_type, e.metadata});
  return o ? *o : nullptr;
}

PyObject* MemoryCacheRecord::get_value(const std::string& text) {
  auto it = entries.find(text);
  if (it == entries.end()) {
    ++misses;
    return py::none();
  }
  ++hits;
  // An entry with a null value reference also reads as None.
  const Owned& v = it->second.value;
  return v ? v.new_ref() : py::none();
}

void MemoryCacheRecord::set(std::string text, Owned value, Owned metadata, std::uint8_t cache_type) {
  StoredEntry incoming{text, std::move(value), std::move(metadata), cache_type};
  auto it = entries.find(text);
  if (it != entries.end()) {
    // Replaced in place; the old references go after the swap.
    std::swap(it.value(), incoming);
    return;
  }
  // Reached only for a new key, so overwriting a key in a full cache evicts nothing. With max_size
  // 2 and entries a, b, setting c drops a and leaves b, c.
  if (max_size && entries.size() >= *max_size && !entries.empty()) {
    StoredEntry evicted = std::move(entries.begin().value());
    entries.erase(entries.begin());
  }
  entries.emplace(std::move(text), std::move(incoming));
}

bool MemoryCacheRecord::remove(const std::string& text) {
  auto it = entries.find(text);
  if (it == entries.end()) return false;
  // Moved out first, so that its references are dropped on return, after the map has finished
  // erasing.
  StoredEntry gone = std::move(it.value());
  entries.erase(it);
  return true;
}

void MemoryCacheRecord::clear() {
  // The old entries are destroyed last, on return, when the map is already empty and the counters
  // are zero.
  auto old = std::move(entries);
  entries.clear();
  hits = misses = 0;
}

PyObject* MemoryCacheRecord::stats() const {
  // The "O" format takes its own reference, so this one can be released on return. If making the
  // number fails, the null makes Py_BuildValue fail as well.
  Owned max = max_size ? Owned::steal(PyLong_FromUnsignedLongLong(*max_size)) : Owned::borrow(Py_None);
  return Py_BuildValue("{s:s,s:n,s:O,s:K,s:K,s:s}", "backend", "memory", "size", Py_ssize_t(entries.size()),
                       "max_size", max.get(), "hits", (unsigned long long)hits, "misses",
                       (unsigned long long)misses, "hit_rate", hit_rate_text(hits, misses).c_str());
}

namespace {

py::Result<MemoryCacheRecord> make(const Args& a) {
  // Two levels: the outer result says whether the argument could be read, the inner optional is
  // empty for a cache without a limit.
  auto max = optional_u64_argument(a, 0);
  if (!max) return py::err();
  MemoryCacheRecord r;
  r.max_size = *max;
  return r;
}

PyObject* get(MemoryCacheRecord& r, PyObject*, const Args& a) {
  auto text = key_text_argument(a, 0);
  return text ? r.get(*text) : nullptr;
}

PyObject* set(MemoryCacheRecord& r, PyObject*, const Args& a) {
  // Stays 1 unless key_text_argument writes another kind through the pointer.
  std::uint8_t type = 1;
  auto text = key_text_argument(a, 0, &type);
  if (!text) return nullptr;
  auto meta = metadata_argument(a, 2);
  if (!meta) return nullptr;
  r.set(std::move(*text), Owned::borrow(a[1]), std::move(*meta), type);
  return py::none();
}

PyObject* remove(MemoryCacheRecord& r, PyObject*, const Args& a) {
  auto text = key_text_argument(a, 0);
  return text ? PyBool_FromLong(r.remove(*text)) : nullptr;
}

// Leaves hits and misses alone, so a check does not shift the hit rate.
PyObject* exists(const MemoryCacheRecord& r, PyObject*, const Args& a) {
  auto text = key_text_argument(a, 0);
  return text ? PyBool_FromLong(r.entries.contains(*text)) : nullptr;
}

PyObject* clear(MemoryCacheRecord& r, PyObject*) {
  r.clear();
  return py::none();
}

PyObject* stats(const MemoryCacheRecord& r, PyObject*) { return r.stats(); }

struct OptU64 {
  static PyObject* read(const std::optional<std::uint64_t>& v) {
    return v ? PyLong_FromUnsignedLongLong(*v) : py::none();
  }
};
struct U64 {
  static PyObject* read(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
};

}  // namespace

PyMethodDef* MemoryCacheClass::methods() {
  using B = py::Borrow;
  // Static because Python keeps pointers into this table while the type lives; the empty last
  // element ends it. get asks for exclusive access too, since it changes the counters.
  static PyMethodDef defs[] = {
      py::method<MemoryCacheClass, "get(key)", &get, B::Exclusive>("Retrieve an entry from the cache."),
      py::method<MemoryCacheClass, "set(key, value, metadata=None)", &set, B::Exclusive>(
          "Store an entry in the cache."),
      py::method<MemoryCacheClass, "delete(key)", &remove, B::Exclusive>("Delete an entry from the cache."),
      py::method<MemoryCacheClass, "clear()", &clear, B::Exclusive>("Clear the entire cache."),
      py::method<MemoryCacheClass, "exists(key)", &exists>("Check if a key exists in the cache."),
      py::method<MemoryCacheClass, "stats()", &stats>("Return cache statistics."),
      {}};
  return defs;
}

PyGetSetDef* MemoryCacheClass::getset() {
  static PyGetSetDef defs[] = {py::field<MemoryCacheClass, &MemoryCacheRecord::max_size, OptU64>("max_size"),
                               py::field<MemoryCacheClass, &MemoryCacheRecord::hits, U64>("hits"),
                               py::field<MemoryCacheClass, &MemoryCacheRecord::misses, U64>("misses"),
                               {}};
  return defs;
}

void MemoryCacheClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<MemoryCacheClass, &make>));
}

}  // namespace ombrel
