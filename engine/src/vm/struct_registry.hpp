#pragma once
// The struct instances and struct types of one VM. A `Value` struct handle
// (tag 5) is a slot here; each slot counts the words that refer to it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/value/value.hpp"

namespace ombrel {

struct StructType {
  std::string name;
  uint32_t id;
};

struct StructInstance {
  std::vector<Value> fields;  // each holds a reference
  uint32_t type_id = 0;
  std::atomic<uint32_t> count{0};
  bool hashed = false;
  bool live = false;
};

class StructRegistry {
 public:
  // Adds one to a live slot's count; a freed slot or one out of range faults.
  void incref(uint32_t slot);
  // Removes one; at zero the fields are released and the slot freed.
  void release(uint32_t slot);
  // A new live instance with count 1, reusing the most recently freed slot.
  uint32_t alloc_instance(std::vector<Value> fields, uint32_t type_id, bool hashed);
  const StructInstance* instance(uint32_t slot) const;

  uint32_t define_type(std::string name);
  // The newest definition of that name.
  std::optional<uint32_t> find_type(std::string_view name) const;
  const StructType* type(uint32_t id) const { return id < types_.size() ? &types_[id] : nullptr; }

  // The same, on the thread's current registry. incref_tls is false (and
  // changes nothing) without a current registry or a live slot.
  static bool incref_tls(uint32_t slot, bool hashed);
  static std::optional<uint32_t> alloc_instance_tls(std::vector<Value> fields, uint32_t type_id, bool hashed);

 private:
  StructInstance& slot_at(uint32_t slot, const char* dead_text);

  std::deque<StructInstance> slots_;  // stable addresses: counts are atomic
  std::vector<uint32_t> free_;
  std::vector<StructType> types_;
};

}  // namespace ombrel
