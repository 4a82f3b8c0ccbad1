#include "engine/src/cache/memory_cache.hpp"

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Args;
using py::Owned;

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
  if (max_size && entries.size() >= *max_size && !entries.empty()) {
    StoredEntry evicted = std::move(entries.begin().value());
    entries.erase(entries.begin());
  }
  entries.emplace(std::move(text), std::move(incoming));
}

bool MemoryCacheRecord::remove(const std::string& text) {
  auto it = entries.find(text);
  if (it == entries.end()) return false;
  StoredEntry gone = std::move(it.value());
  entries.erase(it);
  return true;
}

void MemoryCacheRecord::clear() {
  auto old = std::move(entries);
  entries.clear();
  hits = misses = 0;
}

PyObject* MemoryCacheRecord::stats() const {
  Owned max = max_size ? Owned::steal(PyLong_FromUnsignedLongLong(*max_size)) : Owned::borrow(Py_None);
  return Py_BuildValue("{s:s,s:n,s:O,s:K,s:K,s:s}", "backend", "memory", "size", Py_ssize_t(entries.size()),
                       "max_size", max.get(), "hits", (unsigned long long)hits, "misses",
                       (unsigned long long)misses, "hit_rate", hit_rate_text(hits, misses).c_str());
}

namespace {

constexpr std::string_view new_params[] = {"max_size"};
constexpr py::Sig new_sig{"MemoryCache.__new__", new_params, 0};
py::Result<MemoryCacheRecord> make(const Args& a) {
  auto max = optional_u64_argument(a[0], "MemoryCache", "max_size");
  if (!max) return py::err();
  MemoryCacheRecord r;
  r.max_size = *max;
  return r;
}

constexpr std::string_view key_params[] = {"key"};
constexpr py::Sig get_sig{"MemoryCache.get", key_params, 1};
PyObject* get(MemoryCacheRecord& r, PyObject*, const Args& a) {
  auto text = key_text_argument(a[0]);
  return text ? r.get(*text) : nullptr;
}

constexpr std::string_view set_params[] = {"key", "value", "metadata"};
constexpr py::Sig set_sig{"MemoryCache.set", set_params, 2};
PyObject* set(MemoryCacheRecord& r, PyObject*, const Args& a) {
  std::uint8_t type = 1;
  auto text = key_text_argument(a[0], &type);
  if (!text) return nullptr;
  auto meta = py::noted(metadata_argument(a[2]), "metadata");
  if (!meta) return nullptr;
  r.set(std::move(*text), Owned::borrow(a[1]), std::move(*meta), type);
  return py::none();
}

constexpr py::Sig delete_sig{"MemoryCache.delete", key_params, 1};
PyObject* remove(MemoryCacheRecord& r, PyObject*, const Args& a) {
  auto text = key_text_argument(a[0]);
  return text ? PyBool_FromLong(r.remove(*text)) : nullptr;
}

constexpr py::Sig exists_sig{"MemoryCache.exists", key_params, 1};
PyObject* exists(const MemoryCacheRecord& r, PyObject*, const Args& a) {
  auto text = key_text_argument(a[0]);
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
  static PyMethodDef defs[] = {
      py::def<MemoryCacheClass, get_sig, &get, B::Exclusive>("get", "get($self, key)\n--\n\nRetrieve an entry from the cache."),
      py::def<MemoryCacheClass, set_sig, &set, B::Exclusive>(
          "set", "set($self, key, value, metadata=None)\n--\n\nStore an entry in the cache."),
      py::def<MemoryCacheClass, delete_sig, &remove, B::Exclusive>(
          "delete", "delete($self, key)\n--\n\nDelete an entry from the cache."),
      py::def_noargs<MemoryCacheClass, &clear, B::Exclusive>("clear", "clear($self)\n--\n\nClear the entire cache."),
      py::def<MemoryCacheClass, exists_sig, &exists>("exists",
                                                     "exists($self, key)\n--\n\nCheck if a key exists in the cache."),
      py::def_noargs<MemoryCacheClass, &stats>("stats", "stats($self)\n--\n\nReturn cache statistics."),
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
  s.push_back({Py_tp_new, reinterpret_cast<void*>(&py::constructor<MemoryCacheClass, new_sig, &make>)});
}

}  // namespace ombrel
