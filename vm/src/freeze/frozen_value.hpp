#pragma once
// The value tree of freezing and of the worker protocol: plain data, no
// references into any table, so it can cross threads and processes.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ombrel {

struct FrozenValue;
struct FrozenList { std::vector<FrozenValue> items; };
struct FrozenTuple { std::vector<FrozenValue> items; };
struct FrozenSet { std::vector<FrozenValue> items; };
struct FrozenDict { std::vector<std::pair<FrozenValue, FrozenValue>> entries; };
struct FrozenBytes { std::vector<uint8_t> data; };
struct FrozenNone {};

struct FrozenValue {
  // In the order Int, Float, String, Bool, None, List, Tuple, Dict, Set, Bytes.
  std::variant<int64_t, double, std::string, bool, FrozenNone, FrozenList, FrozenTuple, FrozenDict, FrozenSet,
               FrozenBytes>
      v;

  // "Int(5)", "Float(1.0)", "String(\"a\")", "None", "List([Int(1)])", ...
  std::string debug() const;
};

}  // namespace ombrel
