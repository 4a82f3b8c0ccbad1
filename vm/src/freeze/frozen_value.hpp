#pragma once
// The value tree of freezing and of the worker protocol: plain data, no
// references into any table, so it can cross threads and processes.
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ombrel {

struct FrozenValue;
// A key and its value; a plain struct completed below rather than a
// std::pair of an incomplete type, which clang refuses to instantiate here.
struct FrozenEntry;
struct FrozenList { std::vector<FrozenValue> items; };
struct FrozenTuple { std::vector<FrozenValue> items; };
struct FrozenSet { std::vector<FrozenValue> items; };
struct FrozenDict { std::vector<FrozenEntry> entries; };
struct FrozenBytes { std::vector<uint8_t> data; };
struct FrozenNone {};
// A program's own values, which cross to its worker processes as any other
// value does: an enum variant (or a union variant without fields) by its
// qualified name ("Color.Red"), a struct instance (or a union variant with
// fields) by its type's name and its fields, `items` holding each field's
// name (a String) followed by its value.
struct FrozenEnum { std::string name; };
struct FrozenStruct {
  std::string type_name;
  std::vector<FrozenValue> items;
};

struct FrozenValue {
  // In the order Int, Float, String, Bool, None, List, Tuple, Dict, Set, Bytes, Enum, Struct.
  using Variant = std::variant<int64_t, double, std::string, bool, FrozenNone, FrozenList, FrozenTuple, FrozenDict,
                               FrozenSet, FrozenBytes, FrozenEnum, FrozenStruct>;
  Variant v;

  FrozenValue() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, FrozenValue> && std::is_constructible_v<Variant, T>)
  FrozenValue(T&& value) : v(std::forward<T>(value)) {}
  FrozenValue(const FrozenValue&) = default;
  FrozenValue(FrozenValue&&) noexcept = default;
  FrozenValue& operator=(const FrozenValue&) = default;
  FrozenValue& operator=(FrozenValue&&) noexcept = default;
  // Takes nested containers apart without native recursion: a value read
  // from hostile input can be thousands of levels deep.
  ~FrozenValue();

  // "Int(5)", "Float(1.0)", "String(\"a\")", "None", "List([Int(1)])", ...
  std::string debug() const;
};

struct FrozenEntry {
  FrozenValue first, second;
};

}  // namespace ombrel
