#pragma once
// The vocabulary every cache shares: `CacheType` (four kinds of cached
// data), `CacheKey` (what identifies one item, with its key text) and
// `CacheEntry` (a cached value with its metadata).
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/binding/args.hpp"
#include "engine/src/binding/class.hpp"
#include "engine/src/binding/enum_class.hpp"

namespace ombrel {

enum class CacheKind : std::uint8_t { Source = 1, Ast, Bytecode, Result };

// "source", "ast", "bytecode", "result".
std::string_view cache_type_name(std::uint8_t number);

struct CacheTypeClass : py::SimpleEnum<CacheTypeClass> {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::CacheType);
  static constexpr py::EnumMember members[] = {{"SOURCE", 1}, {"AST", 2}, {"BYTECODE", 3}, {"RESULT", 4}};
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using CacheTypeType = py::Class<CacheTypeClass>;

struct CacheTypeIteratorRecord {
  std::uint64_t position = 0;
};
struct CacheTypeIteratorClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::CacheTypeIterator);
  using Record = CacheTypeIteratorRecord;
  static void slots(std::vector<PyType_Slot>& s);
};
using CacheTypeIteratorType = py::Class<CacheTypeIteratorClass>;

struct CacheKeyRecord {
  std::string content;
  std::uint8_t cache_type = 1;
  bool optimize = true;
  bool tco_enabled = true;
  std::string module_policy_hash;
};
struct CacheKeyClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::CacheKey);
  using Record = CacheKeyRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using CacheKeyType = py::Class<CacheKeyClass>;

struct CacheEntryRecord {
  std::string key;
  py::Owned value;
  std::uint8_t cache_type = 1;
  py::Owned metadata;  // a dict
};
struct CacheEntryClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::CacheEntry);
  using Record = CacheEntryRecord;
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using CacheEntryType = py::Class<CacheEntryClass>;

// The key text "ombrel:{type}:{signature}", computed anew from the package's
// version information and signature function; null-state error on failure.
py::Result<std::string> cache_key_text(const CacheKeyRecord& key);

// The key text of argument i (a `CacheKey` or subclass instance, read
// under a shared borrow); the argument error otherwise.
py::Result<std::string> key_text_argument(const py::Args& a, std::size_t i,
                                          std::uint8_t* cache_type = nullptr);

// A metadata argument i: None (or nothing) gives a new empty dict; a dict is kept.
py::Result<py::Owned> metadata_argument(const py::Args& a, std::size_t i);

// An optional non-negative 64-bit integer argument i.
py::Result<std::optional<std::uint64_t>> optional_u64_argument(const py::Args& a, std::size_t i);

// "{:.1f}%" of hits over lookups (ties to even), "0.0%" without lookups.
std::string hit_rate_text(std::uint64_t hits, std::uint64_t misses);

}  // namespace ombrel
