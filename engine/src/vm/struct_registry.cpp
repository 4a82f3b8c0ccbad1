/*
 * Keeps struct instances in numbered slots and counts the references to each. A slot goes live in
 * alloc_instance with a count of 1, changes count through incref and release, and returns to the
 * free list when the last reference goes. A slot number carries no generation, so a handle kept
 * past its last release may name a later instance. The _tls forms report failure in their result,
 * where incref and release fault.
 */
#include "engine/src/vm/struct_registry.hpp"

#include "vm/src/value/internal_fault.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

StructInstance& StructRegistry::slot_at(uint32_t slot, const char* dead_text) {
  if (slot >= slots_.size())
    internal_fault("StructRegistry: slot " + std::to_string(slot) + " out of range (" +
                   std::to_string(slots_.size()) + " slots)");
  StructInstance& s = slots_[slot];
  if (!s.live) internal_fault(dead_text);
  return s;
}

void StructRegistry::incref(uint32_t slot) {
  slot_at(slot, "StructRegistry: dead handle on incref").count.fetch_add(1, std::memory_order_relaxed);
}

void StructRegistry::release(uint32_t slot) {
  StructInstance& s = slot_at(slot, "StructRegistry: dead handle on decref");
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  if (s.count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The fields leave the slot before any of them is released, so code run by a release can reuse
  // the slot without disturbing this loop.
  std::vector<Value> fields = std::move(s.fields);
  s.fields.clear();
  s.live = false;
  s.hashed = false;
  free_.push_back(slot);
  for (Value v : fields) {
    if (v.is(ValueTag::Struct)) release(v.handle());
    else v.decref();
  }
}

uint32_t StructRegistry::alloc_instance(std::vector<Value> fields, uint32_t type_id, bool hashed) {
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = uint32_t(slots_.size());
    slots_.emplace_back();
  }
  StructInstance& s = slots_[slot];
  s.fields = std::move(fields);
  s.type_id = type_id;
  s.count.store(1, std::memory_order_relaxed);
  s.hashed = hashed;
  s.live = true;
  return slot;
}

const StructInstance* StructRegistry::instance(uint32_t slot) const {
  return slot < slots_.size() && slots_[slot].live ? &slots_[slot] : nullptr;
}

uint32_t StructRegistry::define_type(std::string name) {
  auto id = uint32_t(types_.size());
  types_.push_back({std::move(name), id});
  return id;
}

std::optional<uint32_t> StructRegistry::find_type(std::string_view name) const {
  for (size_t i = types_.size(); i-- > 0;)
    if (types_[i].name == name) return types_[i].id;
  return std::nullopt;
}

bool StructRegistry::incref_tls(uint32_t slot, bool hashed) {
  StructRegistry* r = current_tables().structs;
  if (!r || slot >= r->slots_.size() || !r->slots_[slot].live) return false;
  StructInstance& s = r->slots_[slot];
  s.count.fetch_add(1, std::memory_order_relaxed);
  // The mark is only ever added, so passing false keeps an earlier one.
  if (hashed) s.hashed = true;
  return true;
}

std::optional<uint32_t> StructRegistry::alloc_instance_tls(std::vector<Value> fields, uint32_t type_id,
                                                           bool hashed) {
  StructRegistry* r = current_tables().structs;
  if (!r) return std::nullopt;
  return r->alloc_instance(std::move(fields), type_id, hashed);
}

}  // namespace ombrel
